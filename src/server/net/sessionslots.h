// Who holds the server's connections, so that no one student and no one address takes more
// than a small share of them: at most ServerConfig::maxSessionsPerUser logged-in sessions of
// one student, and at most ServerConfig::maxPendingPerAddress connections from one address
// that have not logged in yet (a script that reopens connections as the login deadline
// frees them holds that many, not the server's every slot). Addresses are counted by
// addressKey() (an IPv6 client by its /64).
#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>

namespace server {

class SessionSlots
{
public:
    SessionSlots(int maxSessionsPerUser, int maxPendingPerAddress);

    // A new connection from `address`, not logged in; false when the address has as many as
    // it may, and nothing was counted.
    bool takePending(const QHostAddress &address);
    // The connection from `address` logs in as `user`; false when the student has as many
    // sessions as he may, and the connection stays pending.
    bool logIn(const QHostAddress &address, const QByteArray &user);
    // A connection ends, logged in as `user` or (empty) not.
    void release(const QHostAddress &address, const QByteArray &user);

    int sessionsOf(const QByteArray &user) const { return m_sessions.value(user); }
    int pendingFrom(const QHostAddress &address) const;

private:
    int m_maxSessionsPerUser;
    int m_maxPendingPerAddress;
    QHash<QByteArray, int> m_sessions;
    QHash<QHostAddress, int> m_pending;
};

} // namespace server
