/*
 * Four tallies for each address key share one hash: the calls during a window raise them, and
 * endWindow() turns the unlogged ones into lines and empties the hash, which nothing else shrinks.
 */
#include "server/net/connectlog.h"

#include "server/common/addresskey.h"

namespace server {

bool ConnectLog::logConnect(const QHostAddress &address)
{
    // An address not seen in this window starts at zero, so with a limit of 3 the first three
    // calls return true and the fourth false.
    return ++m_counts[addressKey(address)].connects <= m_loggedPerWindow;
}

void ConnectLog::countUnlogged(const QHostAddress &address)
{
    ++m_counts[addressKey(address)].unlogged;
}

bool ConnectLog::logTurnedAway(const QHostAddress &address)
{
    Counts &counts = m_counts[addressKey(address)];
    if (++counts.turnedAway <= m_loggedPerWindow)
        return true;
    ++counts.turnedAwayUnlogged;
    return false;
}

QList<QByteArray> ConnectLog::endWindow()
{
    QList<QByteArray> lines;
    for (auto it = m_counts.cbegin(); it != m_counts.cend(); ++it) {
        const QByteArray address = addressKeyText(it.key());
        if (it->unlogged > 0) {
            lines.append("server: " + address + ": " + QByteArray::number(it->unlogged)
                         + " more connections closed without logging in, not logged one by one");
        }
        if (it->turnedAwayUnlogged > 0) {
            lines.append("server: " + address + ": " + QByteArray::number(it->turnedAwayUnlogged)
                         + " more connections turned away while as many were logging in, not logged one by one");
        }
    }
    // This restarts the logging allowance too; an unlogged connection that ends after this counts
    // in the next window.
    m_counts.clear();
    return lines;
}

QByteArray addressKeyText(const QHostAddress &address)
{
    // endWindow() passes in keys already reduced, so addressKey() must map a key to itself for the
    // line to name what was counted.
    const QHostAddress key = addressKey(address);
    const QByteArray text = key.toString().toLatin1();
    return key.protocol() == QAbstractSocket::IPv6Protocol ? text + "/64" : text;
}

} // namespace server
