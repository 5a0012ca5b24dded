// The listener: every accepted connection becomes a Session of its own, all of them on the
// one event loop of the thread that owns the server.
//
// Nobody waits in a queue for a place: a connection beyond ServerConfig::maxConnections is
// told at once that the server is busy and closed, and so is every connection waiting to be
// accepted while the process has no file descriptor left (a spare one, kept for this, is
// given up to take each). Whoever connects when there is room again gets in, rather than
// whatever piled up while there was none. Accepting is then tried again after
// ServerConfig::acceptRetryDelay, or as soon as a connection closes.
#pragma once

#include "server/accounts/passwordchecker.h"
#include "server/net/serverconfig.h"

#include <QByteArray>
#include <QTcpServer>
#include <QTimer>

class QSocketNotifier;

namespace server {

class Accounts;
class Storage;

class HandinServer final : public QTcpServer
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HandinServer)

public:
    // `accounts` and `storage` must outlive the server and its sessions.
    explicit HandinServer(Accounts &accounts, const Storage &storage, const ServerConfig &config,
                 QObject *parent = nullptr);
    ~HandinServer() override;

    // Hides QTcpServer::listen: the server accepts connections itself. QTcpServer, once out
    // of file descriptors, calls accept() in a busy loop without ever telling.
    bool listen(const QHostAddress &address, quint16 port);
    // Stops listening and ends every connection; uploads in progress are dropped, and the
    // files they would have replaced stay.
    void stop();

signals:
    // Every session's log lines, each without a line end.
    void logLine(const QByteArray &line);

private:
    void acceptWaiting();
    void takeConnection(int socketDescriptor);
    void acceptFailed(int error);
    void retryAccepting();
    void turnAwayWaiting();
    void onSessionEnded();

    Accounts &m_accounts;
    const Storage &m_storage;
    const ServerConfig m_config;
    PasswordChecker m_passwords;
    QSocketNotifier *m_acceptNotifier = nullptr;
    int m_sessions = 0;
    qint64 m_turnedAway = 0; // since the cap was reached
    bool m_acceptFailing = false;
    int m_spareDescriptor = -1;
    QTimer m_acceptRetry;
};

} // namespace server
