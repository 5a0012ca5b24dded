/*
 * Reduces an address to its key, trying IPv4 first: a mapped address also reports IPv6, and
 * clearing its low half would merge all such clients.
 */
#include "server/common/addresskey.h"

#include <cstring>

namespace server {

QHostAddress addressKey(const QHostAddress &address)
{
    bool isV4 = false;
    if (const quint32 v4 = address.toIPv4Address(&isV4); isV4)
        return QHostAddress(v4);
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return address;
    Q_IPV6ADDR network = address.toIPv6Address();
    std::memset(&network[8], 0, 8);
    return QHostAddress(network);
}

} // namespace server
