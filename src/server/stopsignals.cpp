/*
 * Turns SIGTERM and SIGINT into the Qt signal received(). The handler writes the signal's number
 * as one byte into a socket pair; a notifier on the other end wakes the event loop, where ordinary
 * code may run. The write end is a global, so one StopSignals may exist at a time.
 */
#include "server/stopsignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <sys/socket.h>
#include <unistd.h>

namespace server {

namespace {

constexpr int Handled[] = {SIGTERM, SIGINT};

int g_writeEnd = -1;

extern "C" void onStopSignal(int signalNumber)
{
    // write() may change errno under the code that was interrupted.
    const int savedErrno = errno;
    const char byte = char(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(g_writeEnd, &byte, 1);
    errno = savedErrno;
}

} // namespace

StopSignals::StopSignals(QObject *parent) : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, m_pair) != 0)
        return; // the signals keep their default action: the server dies, as it did before
    // Set before the handlers are installed, which write to it.
    g_writeEnd = m_pair[0];
    m_notifier = new QSocketNotifier(m_pair[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &StopSignals::onReadable);
    struct sigaction action{};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : Handled)
        ::sigaction(signalNumber, &action, nullptr);
}

StopSignals::~StopSignals()
{
    // Default actions return first, so no handler writes to a closed descriptor.
    for (int signalNumber : Handled)
        ::signal(signalNumber, SIG_DFL);
    delete m_notifier;
    for (int end : m_pair) {
        if (end >= 0)
            ::close(end);
    }
    g_writeEnd = -1;
}

const char *StopSignals::name(int signalNumber)
{
    switch (signalNumber) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    default:
        return "a signal";
    }
}

void StopSignals::onReadable()
{
    char byte = 0;
    // Non-blocking, so the loop ends once the bytes are drained.
    while (::read(m_pair[1], &byte, 1) == 1)
        emit received(int(byte));
}

} // namespace server
