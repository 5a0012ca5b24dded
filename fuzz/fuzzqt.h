// What the targets that drive Qt objects share: the application object and the harness made
// once, waiting in the event loop, and telling when the bytes written over loopback have all
// reached the other side.
#pragma once

#include "fuzzsupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTcpSocket>

#include <cstdlib>
#include <functional>
#include <memory>

#include <linux/sockios.h>
#include <sys/ioctl.h>

// The application object and the harness, made before the run and gone before the leak
// check at exit: a harness is slow to make, Qt allows one application object, and what Qt's
// caches keep is let go only with it.
template<typename Application, typename Harness>
class QtTarget
{
public:
    static void make(int *argc, char ***argv)
    {
        s_application = std::make_unique<Application>(*argc, *argv);
        s_harness = std::make_unique<Harness>();
        // Registered after Qt has made its own globals, so this runs before they go.
        std::atexit([] {
            s_harness.reset();
            s_application.reset();
        });
    }
    static Harness &harness() { return *s_harness; }

private:
    static inline std::unique_ptr<Application> s_application;
    static inline std::unique_ptr<Harness> s_harness;
};

// Runs the event loop until `done` holds, then once more for the read events queued for what
// was taken last. A hang is a finding.
inline void runUntil(const std::function<bool()> &done)
{
    const QDeadlineTimer deadline(10000);
    while (!done()) {
        FUZZ_CHECK(!deadline.hasExpired());
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Whatever was written has left the socket and been sent by the system, which over loopback
// puts it in the peer's receive buffer at once. Needs the socket's low-delay option, or the
// system may hold a small piece back until the last one is acknowledged. (Sent, not yet
// acknowledged: acknowledgements may be delayed.)
template<typename Socket> // QTcpSocket, or the server's own connection
bool sentInFull(const Socket &socket)
{
    int unsent = 0;
    return socket.bytesToWrite() == 0 && ioctl(int(socket.socketDescriptor()), SIOCOUTQNSD, &unsent) == 0
           && unsent == 0;
}

// Nothing received waits unread, neither in the socket nor in the system's buffer.
template<typename Socket>
bool nothingToRead(const Socket &socket)
{
    int waiting = 0;
    return socket.bytesAvailable() == 0 && ioctl(int(socket.socketDescriptor()), FIONREAD, &waiting) == 0
           && waiting == 0;
}
