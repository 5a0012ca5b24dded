// The listener: every accepted connection becomes a Session of its own, all of them on the
// one event loop of the thread that owns the server.
//
// The users file is read again when it changes (the system's notice, or a look every
// ServerConfig::filesCheckInterval, which is all there is on a shared file system), and
// every session hears of it: a student removed is logged out, a class removed is refused
// from the next command. The classes file is looked at the same way, besides at each hand-in
// and delete, so that the log tells of its new version, or of why it is not taken, soon
// after it was written.
//
// Nobody waits in a queue for a place: a connection beyond ServerConfig::maxConnections is
// told at once that the server is busy and closed, and so is every connection waiting to be
// accepted while the process has no file descriptor left (a spare one, kept for this, is
// given up to take each). Whoever connects when there is room again gets in, rather than
// whatever piled up while there was none. Accepting is then tried again after
// ServerConfig::acceptRetryDelay, or as soon as a connection closes.
//
// With ServerConfig::tls the listener speaks TLS only, and the certificate and key are read
// again, when either file has changed, before connections are taken. A listener of plain
// text may stand beside it (listenPlain()), for clients that cannot speak TLS; the two share
// the cap, the password checks and their slowing down. A connection turned away from the
// TLS listener gets its busy reply once its handshake is through (a reply in plain text
// would read to its client as a server that does not speak TLS), at most a few such at
// once and for a few seconds each; beyond them it is closed without a word.
//
// The busy replies' greeting announces the extension as the sessions' does, so that our
// client shows the reason.
//
// Behind a load balancer (ServerConfig::proxyProtocol, plainProxyProtocol), a connection
// is a session only once its PROXY header has been read: the limit of connections logging
// in from one address, the connect line and the session itself then see the client the
// header names. Meanwhile it counts against the cap. A connection whose header does not
// come whole within the login deadline, or cannot be one, is closed and logged under the
// balancer's address, as few lines a window as ConnectLog allows. The balancer's own
// connections (the LOCAL header of its health checks) are sessions of the balancer's
// address like any other, logged only if they log in.
#pragma once

#include "server/accounts/passwordchecker.h"
#include "server/common/backgroundwork.h"
#include "server/net/connectlog.h"
#include "server/net/serverconfig.h"
#include "server/net/sessionslots.h"

#include <QByteArray>
#include <QFileSystemWatcher>
#include <QTcpServer>
#include <QTimer>

class QSocketNotifier;

namespace server {

class Accounts;
class Connection;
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
    // The listener of plain text beside the TLS one; it expects a PROXY header with
    // ServerConfig::plainProxyProtocol.
    Result<> listenPlain(const QHostAddress &address, quint16 port);
    QHostAddress plainAddress() const;
    quint16 plainPort() const;
    // Stops listening and ends every connection; uploads in progress are dropped, and the
    // files they would have replaced stay.
    void stop();

signals:
    // Every session's log lines, each without a line end.
    void logLine(const QByteArray &line);

private:
    struct Listener
    {
        int descriptor = -1;
        QSocketNotifier *notifier = nullptr;
        bool tls = false;
        bool proxyHeader = false;
    };

    void watch(int descriptor, bool tls, bool proxyHeader);
    QByteArray turnAwayReply(const char *reason) const;
    void turnAway(int socketDescriptor, const Listener &listener);
    void turnAwayThroughTls(Connection *connection, const QByteArray &reply);
    void acceptWaiting(const Listener &listener);
    void reloadCertificate();
    void takeConnection(int socketDescriptor, const Listener &listener);
    void awaitProxyHeader(Connection *connection, bool tls);
    void refuseUnproxied(Connection *connection, const QString &reason);
    void startSession(Connection *connection, bool tls);
    void acceptFailed(int error);
    void retryAccepting();
    void turnAwayWaiting();
    void connectionEnded();
    void checkFiles();
    void checkUsersFile();
    void checkClassesFile();

    Accounts &m_accounts;
    const Storage &m_storage;
    const ServerConfig m_config;
    PasswordChecker m_passwords;
    BackgroundWork m_storageWork;
    SessionSlots m_slots;
    quint64 m_accountsGeneration = 0; // the users file the sessions have heard of
    quint64 m_classesGeneration = 0;  // the classes file the log has told of
    ConnectLog m_connectLog;
    QTimer m_connectLogWindow;
    QFileSystemWatcher m_watcher;
    QTimer m_filesCheck;
    QList<Listener> m_listeners;
    QTcpServer *m_plain = nullptr;
    int m_sessions = 0;
    int m_awaitingHeader = 0; // connections whose PROXY header has not come yet
    qint64 m_turnedAway = 0; // since the cap was reached
    int m_turningAwayThroughTls = 0; // their handshakes under way
    bool m_acceptFailing = false;
    int m_spareDescriptor = -1;
    QTimer m_acceptRetry;
};

} // namespace server
