// The listener: every accepted connection becomes a Session of its own, all of them on the
// one event loop of the thread that owns the server.
#pragma once

#include "server/passwordchecker.h"
#include "server/serverconfig.h"

#include <QByteArray>
#include <QTcpServer>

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

signals:
    // Every session's log lines, each without a line end.
    void logLine(const QByteArray &line);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    Accounts &m_accounts;
    const Storage &m_storage;
    const ServerConfig m_config;
    PasswordChecker m_passwords;
};

} // namespace server
