// A peer that resets its connection instead of closing it: with a zero linger time, closing
// the socket sends RST where an orderly close sends FIN.
#pragma once

#include <QTcpSocket>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <sys/socket.h>
#endif

// The descriptor of `socket`'s connection. Qt's TLS socket does not show it: it is then the
// one of this process whose ends are the socket's.
inline int socketDescriptorOf(const QTcpSocket *socket)
{
    if (socket->socketDescriptor() >= 0)
        return int(socket->socketDescriptor());
#ifdef Q_OS_LINUX
    for (int descriptor = 0; descriptor < 4096; ++descriptor) {
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t size = sizeof local;
        socklen_t peerSize = sizeof peer;
        if (getsockname(descriptor, reinterpret_cast<sockaddr *>(&local), &size) == 0 && local.sin_family == AF_INET
            && ntohs(local.sin_port) == socket->localPort()
            && getpeername(descriptor, reinterpret_cast<sockaddr *>(&peer), &peerSize) == 0
            && ntohs(peer.sin_port) == socket->peerPort())
            return descriptor;
    }
#endif
    return -1;
}

inline void resetConnection(QTcpSocket *socket)
{
#ifdef Q_OS_LINUX
    const linger abortive{1, 0};
    setsockopt(socketDescriptorOf(socket), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
#endif
    socket->abort();
}
