#include "server/net/sessionslots.h"

namespace server {

namespace {

template<typename Key>
void decrement(QHash<Key, int> &counts, const Key &key)
{
    const auto it = counts.find(key);
    if (it != counts.end() && --*it <= 0)
        counts.erase(it);
}

} // namespace

SessionSlots::SessionSlots(int maxSessionsPerUser, int maxPendingPerAddress)
    : m_maxSessionsPerUser(maxSessionsPerUser), m_maxPendingPerAddress(maxPendingPerAddress)
{
}

bool SessionSlots::takePending(const QHostAddress &address)
{
    int &pending = m_pending[address];
    if (pending >= m_maxPendingPerAddress) {
        if (pending == 0)
            m_pending.remove(address);
        return false;
    }
    ++pending;
    return true;
}

bool SessionSlots::logIn(const QHostAddress &address, const QByteArray &user)
{
    int &sessions = m_sessions[user];
    if (sessions >= m_maxSessionsPerUser) {
        if (sessions == 0)
            m_sessions.remove(user);
        return false;
    }
    ++sessions;
    decrement(m_pending, address);
    return true;
}

void SessionSlots::release(const QHostAddress &address, const QByteArray &user)
{
    if (user.isEmpty())
        decrement(m_pending, address);
    else
        decrement(m_sessions, user);
}

} // namespace server
