/*
 * Wraps each accepted descriptor in a socket and hands it to a new Session, which works with the
 * server's own accounts, storage, configuration and password checker and logs through the server's
 * signal.
 */
#include "server/handinserver.h"

#include "server/session.h"

#include <QTcpSocket>

namespace server {

HandinServer::HandinServer(Accounts &accounts, const Storage &storage, const ServerConfig &config,
                           QObject *parent)
    : QTcpServer(parent), m_accounts(accounts), m_storage(storage), m_config(config), m_passwords(accounts, config)
{
}

void HandinServer::incomingConnection(qintptr socketDescriptor)
{
    // Has no parent, so the failure path must delete it, after its error text has been read.
    auto *socket = new QTcpSocket;
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        emit logLine("cannot take a connection: " + socket->errorString().toUtf8());
        delete socket;
        return;
    }
    auto *session = new Session(socket, m_accounts, m_passwords, m_storage, m_config, this);
    // Connected before start(), so that a line logged while starting is not lost.
    connect(session, &Session::logLine, this, &HandinServer::logLine);
    session->start();
}

} // namespace server
