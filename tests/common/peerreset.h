// A peer that resets its connection instead of closing it: with a zero linger time, closing
// the socket sends RST where an orderly close sends FIN.
#pragma once

#include <QTcpSocket>

#ifdef Q_OS_LINUX
#include <sys/socket.h>
#endif

inline void resetConnection(QTcpSocket *socket)
{
#ifdef Q_OS_LINUX
    const linger abortive{1, 0};
    setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
#endif
    socket->abort();
}
