// Reading a server's reply lines in a test that runs the server in its own event loop.
#pragma once

#include "wire/linesplitter.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>

// The next line `socket` brings, through `splitter`; "<none>" when none came within `waitMs`
// or the connection ended first. Waits in an event loop woken by the socket (QTest::qWaitFor
// sleeps 10 ms a round, too slow for paced uploads).
inline QByteArray nextLineOf(QTcpSocket &socket, wire::LineSplitter &splitter, int waitMs)
{
    const QDeadlineTimer deadline(waitMs);
    QByteArray line;
    for (;;) {
        splitter.append(socket.readAll());
        if (splitter.takeLine(line))
            return line;
        if (deadline.hasExpired() || socket.state() == QAbstractSocket::UnconnectedState)
            return "<none>";
        QEventLoop loop;
        QObject::connect(&socket, &QTcpSocket::readyRead, &loop, &QEventLoop::quit);
        QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
        QTimer::singleShot(int(deadline.remainingTime()) + 1, &loop, &QEventLoop::quit);
        loop.exec();
    }
}
