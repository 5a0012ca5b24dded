#include "server/net/connectlog.h"

namespace server {

bool ConnectLog::logConnect(const QHostAddress &address)
{
    return ++m_connects[address] <= m_loggedPerWindow;
}

QList<QByteArray> ConnectLog::endWindow()
{
    QList<QByteArray> lines;
    for (auto it = m_unlogged.cbegin(); it != m_unlogged.cend(); ++it) {
        lines.append("server: " + it.key().toString().toLatin1() + ": " + QByteArray::number(it.value())
                     + " more connections closed without logging in, not logged one by one");
    }
    m_connects.clear();
    m_unlogged.clear();
    return lines;
}

} // namespace server
