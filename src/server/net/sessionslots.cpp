/*
 * Keeps two tallies: connections not logged in, by address key, and sessions, by user.
 * takePending() enters a connection in the first, logIn() moves it to the second, and release()
 * takes it out of the one that `user` selects. Counts that fall to zero lose their entry.
 */
#include "server/net/sessionslots.h"

#include "server/common/addresskey.h"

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
    const QHostAddress key = addressKey(address);
    int &pending = m_pending[key];
    if (pending >= m_maxPendingPerAddress) {
        // With a limit of 0, the entry operator[] just inserted would otherwise stay behind.
        if (pending == 0)
            m_pending.remove(key);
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
        // A refused login keeps its pending count, so its release() must pass an empty user.
        return false;
    }
    ++sessions;
    decrement(m_pending, addressKey(address));
    return true;
}

int SessionSlots::pendingFrom(const QHostAddress &address) const
{
    return m_pending.value(addressKey(address));
}

void SessionSlots::release(const QHostAddress &address, const QByteArray &user)
{
    if (user.isEmpty())
        decrement(m_pending, addressKey(address));
    else
        decrement(m_sessions, user);
}

} // namespace server
