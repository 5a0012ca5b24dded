#include "server/net/handinserver.h"

#include "server/common/logtext.h"
#include "server/course/classesfile.h"
#include "server/net/session.h"
#include "server/net/tlscertificate.h"
#include "wire/announcement.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace server {

namespace {

// The client skips the first line and takes any other than ".OK" for a failed login; ours
// shows the reason when the greeting announces that the server means its words to be read.
constexpr char BusyReason[] = ".ERROR the server is busy; try again in a few minutes";
constexpr char CrowdedReason[] = ".ERROR too many connections from your address are logging in; try again in a minute";
// Connections taken in one turn of the event loop; more wait for the next, after the
// sessions have had theirs.
constexpr int MostAcceptedAtOnce = 64;
// Connections turned away through TLS, whose handshake comes before their reply, at once:
// beyond these, or past the wait, a connection is closed without a word, so that a crowd
// beyond the cap costs the server no more than a few handshakes.
constexpr int MostTurnedAwayThroughTls = 16;
constexpr std::chrono::seconds TurnAwayWait{5};

int openSpareDescriptor()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

} // namespace

QByteArray HandinServer::turnAwayReply(const char *reason) const
{
    constexpr char Greeting[] = "Parvel hand-in server busy";
    const QByteArray greeting = m_config.announceExtensions
        ? wire::announcedGreeting(Greeting, m_config.announcement())
        : QByteArray(Greeting);
    return greeting + "\r\n" + reason + "\r\n";
}

// A few bytes into an empty socket buffer: the send cannot block, and should it fail the
// client learns it from the close alone. Through TLS they wait for the handshake.
void HandinServer::turnAway(int socketDescriptor, const Listener &listener)
{
    if (!listener.tls) {
        const QByteArray reply = turnAwayReply(BusyReason);
        [[maybe_unused]] const ssize_t sent =
            ::send(socketDescriptor, reply.constData(), size_t(reply.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(socketDescriptor);
        return;
    }
    if (m_turningAwayThroughTls >= MostTurnedAwayThroughTls) {
        ::close(socketDescriptor);
        return;
    }
    turnAwayThroughTls(new Connection(socketDescriptor, m_config.tls->context(),
                                      listener.proxyHeader ? Connection::Opening::ProxyHeader
                                                           : Connection::Opening::ClientBytes),
                       turnAwayReply(BusyReason));
}

void HandinServer::turnAwayThroughTls(Connection *connection, const QByteArray &reply)
{
    ++m_turningAwayThroughTls;
    connection->setParent(this);
    connection->write(reply);
    QTimer::singleShot(TurnAwayWait, connection, &Connection::abort);
    connect(connection, &Connection::disconnected, this, [this, connection] {
        --m_turningAwayThroughTls;
        connection->deleteLater(); // this is inside one of its signals
    });
    connection->disconnectWhenSent();
}

HandinServer::HandinServer(Accounts &accounts, const Storage &storage, const ServerConfig &config,
                           QObject *parent)
    : QTcpServer(parent),
      m_accounts(accounts),
      m_storage(storage),
      m_config(config),
      m_passwords(accounts, config.passwords, this),
      m_storageWork(config.storageThreads),
      m_slots(config.maxSessionsPerUser, config.maxPendingPerAddress),
      m_accountsGeneration(accounts.generation()),
      m_connectLog(config.connectsLoggedPerWindow),
      m_spareDescriptor(openSpareDescriptor())
{
    m_acceptRetry.setSingleShot(true);
    m_acceptRetry.setInterval(config.acceptRetryDelay);
    connect(&m_acceptRetry, &QTimer::timeout, this, &HandinServer::retryAccepting);
    m_connectLogWindow.setInterval(config.connectLogWindow);
    connect(&m_connectLogWindow, &QTimer::timeout, this, [this] {
        for (const QByteArray &line : m_connectLog.endWindow())
            emit logLine(line);
    });
    m_connectLogWindow.start();
    if (config.classes)
        m_classesGeneration = config.classes->generation();
    if (config.watchFiles) {
        connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &HandinServer::checkFiles);
        for (const QString &path : {accounts.path(), config.classes ? config.classes->path() : QString()}) {
            if (!path.isEmpty())
                m_watcher.addPath(path);
        }
    }
    m_filesCheck.setInterval(config.filesCheckInterval);
    connect(&m_filesCheck, &QTimer::timeout, this, &HandinServer::checkFiles);
    m_filesCheck.start();
}

HandinServer::~HandinServer()
{
    if (m_spareDescriptor >= 0)
        ::close(m_spareDescriptor);
}

bool HandinServer::listen(const QHostAddress &address, quint16 port)
{
    if (!QTcpServer::listen(address, port))
        return false;
    pauseAccepting();
    watch(int(socketDescriptor()), m_config.tls != nullptr, m_config.proxyProtocol);
    return true;
}

Result<> HandinServer::listenPlain(const QHostAddress &address, quint16 port)
{
    m_plain = new QTcpServer(this);
    if (!m_plain->listen(address, port))
        return Failure{m_plain->errorString()};
    m_plain->pauseAccepting();
    watch(int(m_plain->socketDescriptor()), false, m_config.plainProxyProtocol);
    return {};
}

QHostAddress HandinServer::plainAddress() const
{
    return m_plain ? m_plain->serverAddress() : QHostAddress();
}

quint16 HandinServer::plainPort() const
{
    return m_plain ? m_plain->serverPort() : 0;
}

void HandinServer::watch(int descriptor, bool tls, bool proxyHeader)
{
    auto *notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    const Listener listener{descriptor, notifier, tls, proxyHeader};
    m_listeners.append(listener);
    connect(notifier, &QSocketNotifier::activated, this, [this, listener] { acceptWaiting(listener); });
}

void HandinServer::stop()
{
    for (const Listener &listener : std::as_const(m_listeners))
        delete listener.notifier; // before its descriptor is closed
    m_listeners.clear();
    m_acceptRetry.stop();
    close();
    if (m_plain)
        m_plain->close();
    for (Connection *waiting : findChildren<Connection *>(Qt::FindDirectChildrenOnly)) {
        disconnect(waiting, nullptr, this, nullptr);
        delete waiting;
    }
    m_awaitingHeader = 0;
    for (Session *session : findChildren<Session *>(Qt::FindDirectChildrenOnly))
        session->abort("the server is stopping");
}

// Before the connections it is for: the check is two stat() calls, and a renewed pair is
// in use from the first connection after the files changed.
void HandinServer::reloadCertificate()
{
    bool reloaded = false;
    if (const Result<> checked = m_config.tls->reloadIfChanged(&reloaded); !checked)
        emit logLine("server: TLS certificate and key not read again, the old ones stay: " + checked.error().toUtf8());
    else if (reloaded)
        emit logLine("server: TLS certificate read again: " + m_config.tls->description().toUtf8());
}

void HandinServer::acceptWaiting(const Listener &listener)
{
    if (listener.tls)
        reloadCertificate();
    for (int i = 0; i < MostAcceptedAtOnce; ++i) {
        const int descriptor = ::accept4(listener.descriptor, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor >= 0) {
            takeConnection(descriptor, listener);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        } else if (errno != EINTR && errno != ECONNABORTED) { // those two concern one connection only
            acceptFailed(errno);
            return;
        }
    }
}

void HandinServer::takeConnection(int socketDescriptor, const Listener &listener)
{
    if (m_acceptFailing) {
        m_acceptFailing = false;
        emit logLine("server: accepting connections again");
        if (m_spareDescriptor < 0) // taken by someone else when it was given up last time
            m_spareDescriptor = openSpareDescriptor();
    }
    if (m_sessions + m_awaitingHeader >= m_config.maxConnections) {
        if (m_turnedAway++ == 0)
            emit logLine("server: " + QByteArray::number(m_sessions + m_awaitingHeader)
                         + " connections, the most allowed: turning new ones away");
        turnAway(socketDescriptor, listener);
        return;
    }
    auto *connection = new Connection(socketDescriptor, listener.tls ? m_config.tls->context() : tls::Context(),
                                      listener.proxyHeader ? Connection::Opening::ProxyHeader
                                                           : Connection::Opening::ClientBytes);
    if (listener.proxyHeader)
        awaitProxyHeader(connection, listener.tls);
    else
        startSession(connection, listener.tls);
}

void HandinServer::awaitProxyHeader(Connection *connection, bool tls)
{
    ++m_awaitingHeader;
    connection->setParent(this);
    auto *deadline = new QTimer(connection);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this, connection] {
        refuseUnproxied(connection, "no PROXY protocol header within "
                                        + QString::number(m_config.loginTimeout.count() / 1000.0) + " s");
    });
    connect(connection, &Connection::proxyHeaderRead, this, [this, connection, deadline, tls] {
        disconnect(connection, nullptr, this, nullptr);
        delete deadline;
        --m_awaitingHeader;
        startSession(connection, tls);
    });
    connect(connection, &Connection::disconnected, this, [this, connection] {
        refuseUnproxied(connection, connection->errorString());
    });
    deadline->start(m_config.loginTimeout);
}

// Its address is still the balancer's: no header said otherwise.
void HandinServer::refuseUnproxied(Connection *connection, const QString &reason)
{
    disconnect(connection, nullptr, this, nullptr);
    --m_awaitingHeader;
    if (m_connectLog.logConnect(connection->peerAddress())) {
        const QString why = reason.isEmpty() ? QStringLiteral("closed before its PROXY protocol header") : reason;
        emit logLine(connection->peerName() + " - refused: " + why.toUtf8());
    } else {
        m_connectLog.countUnlogged(connection->peerAddress());
    }
    connection->abort();
    connection->deleteLater(); // this may be inside one of its signals
    connectionEnded();
}

void HandinServer::startSession(Connection *connection, bool tls)
{
    if (!m_slots.takePending(connection->peerAddress())) {
        if (m_connectLog.logTurnedAway(connection->peerAddress())) {
            emit logLine(connection->peerName() + " - turned away: "
                         + QByteArray::number(m_slots.pendingFrom(connection->peerAddress()))
                         + " connections from this address are logging in");
        }
        if (tls && m_turningAwayThroughTls < MostTurnedAwayThroughTls) {
            disconnect(connection, nullptr, this, nullptr);
            turnAwayThroughTls(connection, turnAwayReply(CrowdedReason));
            connectionEnded();
            return;
        }
        if (!tls) {
            connection->write(turnAwayReply(CrowdedReason));
            connection->flush(); // into an empty socket buffer: it cannot block
        }
        connection->abort();
        connection->setParent(this); // gone with the server, should it go first
        connection->deleteLater();   // this may be inside one of its signals
        connectionEnded();
        return;
    }
    auto *session = new Session(connection, m_accounts, m_passwords, m_slots, m_storage, m_storageWork, m_config, this);
    ++m_sessions;
    connect(session, &QObject::destroyed, this, [this] {
        --m_sessions;
        connectionEnded();
    });
    connect(session, &Session::logLine, this, &HandinServer::logLine);
    // The balancer looking in on us every few seconds is no news.
    const bool balancers = connection->isBalancersOwn();
    if (!balancers) {
        connect(session, &Session::closedUnlogged, this,
                [this](const QHostAddress &address) { m_connectLog.countUnlogged(address); });
    }
    session->start(!balancers && m_connectLog.logConnect(connection->peerAddress()));
}

void HandinServer::connectionEnded()
{
    if (m_turnedAway > 0 && m_sessions + m_awaitingHeader < m_config.maxConnections) {
        emit logLine("server: room for connections again; " + QByteArray::number(m_turnedAway)
                     + " were turned away");
        m_turnedAway = 0;
    }
    if (m_acceptFailing)
        retryAccepting(); // a descriptor has been freed
}

void HandinServer::checkFiles()
{
    // A file replaced by a rename is no longer the one watched: the new one is watched again.
    if (m_config.watchFiles) {
        for (const QString &path : {m_accounts.path(), m_config.classes ? m_config.classes->path() : QString()}) {
            if (!path.isEmpty() && !m_watcher.files().contains(path))
                m_watcher.addPath(path);
        }
    }
    checkUsersFile();
    checkClassesFile();
}

void HandinServer::checkUsersFile()
{
    if (const Result<> reloaded = m_accounts.reloadIfChanged(); !reloaded)
        emit logLine("server: users file not read again, the old accounts stay: " + logText(reloaded.error().toUtf8(), -1));
    // A login may have read it first: what counts is whether the sessions have heard of it.
    if (m_accounts.generation() == m_accountsGeneration)
        return;
    m_accountsGeneration = m_accounts.generation();
    emit logLine("server: users file read again, " + QByteArray::number(m_accounts.size()) + " users");
    for (Session *session : findChildren<Session *>(Qt::FindDirectChildrenOnly))
        session->accountsChanged();
}

void HandinServer::checkClassesFile()
{
    ClassesFile *classes = m_config.classes;
    if (!classes)
        return;
    if (const Result<> reloaded = classes->reloadIfChanged(); !reloaded)
        emit logLine("server: classes file not read again, the old deadlines stay: " + logText(reloaded.error().toUtf8(), -1));
    // A hand-in may have read it first, which logs nothing when it reads well.
    if (classes->generation() == m_classesGeneration)
        return;
    m_classesGeneration = classes->generation();
    emit logLine("server: classes file read again, " + QByteArray::number(classes->classCount()) + " classes");
}

void HandinServer::acceptFailed(int error)
{
    for (const Listener &listener : std::as_const(m_listeners))
        listener.notifier->setEnabled(false);
    if (!m_acceptFailing) {
        m_acceptFailing = true;
        emit logLine("server: cannot accept connections (" + QByteArray(std::strerror(error))
                     + "), turning them away until there is room");
    }
    turnAwayWaiting();
    m_acceptRetry.start();
}

void HandinServer::retryAccepting()
{
    for (const Listener &listener : std::as_const(m_listeners))
        listener.notifier->setEnabled(true);
}

void HandinServer::turnAwayWaiting()
{
    if (m_spareDescriptor < 0)
        return;
    ::close(m_spareDescriptor);
    for (const Listener &listener : std::as_const(m_listeners)) {
        for (int i = 0; i < MostAcceptedAtOnce; ++i) {
            const int descriptor = ::accept4(listener.descriptor, nullptr, nullptr, SOCK_CLOEXEC);
            if (descriptor < 0)
                break; // none waiting, or the spare place was taken meanwhile
            // Out of descriptors, a TLS handshake to tell it is one kept open too many.
            if (listener.tls)
                ::close(descriptor);
            else
                turnAway(descriptor, listener);
        }
    }
    m_spareDescriptor = openSpareDescriptor();
}

} // namespace server
