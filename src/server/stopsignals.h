// SIGTERM and SIGINT as a Qt signal on the event loop, so that the server can stop cleanly
// (see HandinServer::stop) instead of dying wherever the signal finds it. The handler only
// writes the signal's number into a socket pair, which a QSocketNotifier watches.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace server {

class StopSignals final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StopSignals)

public:
    // One at a time: the handlers are the process's.
    explicit StopSignals(QObject *parent = nullptr);
    // Puts the default handlers back.
    ~StopSignals() override;

    // "SIGTERM" for SIGTERM and so on.
    static const char *name(int signalNumber);

signals:
    void received(int signalNumber);

private:
    void onReadable();

    int m_pair[2] = {-1, -1};
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace server
