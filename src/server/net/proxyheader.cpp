// What the balancer sends before the client's first byte, in one of two forms:
//
//   v1        = "PROXY" SP ( tcp4 / tcp6 / unknown ) CR LF      at most 107 bytes in all
//   tcp4      = "TCP4" SP ipv4 SP ipv4 SP port SP port          the client, then the server
//   tcp6      = "TCP6" SP ipv6 SP ipv6 SP port SP port
//   unknown   = "UNKNOWN" [ SP *( any byte but LF ) ]           no address: the connection's own
//   ipv4, ipv6: as inet_pton(3) reads them (a dotted quad without leading zeros; RFC 4291 text)
//   port      = "0" / %x31-39 0*4DIGIT                          at most 65535
//
//   v2        = signature version-command family length block
//   signature = %x0D.0A.0D.0A.00.0D.0A.51.55.49.54.0A
//   version-command = %x20 LOCAL / %x21 PROXY
//   family    = %x00 unspecified / %x11 TCP over IPv4 / %x21 TCP over IPv6 / %x31 Unix stream
//   length    = 2 bytes in network order: the size of the block, at most ProxyV2MaxLength
//   block     = addresses *tlv                                  the TLVs are skipped unread
//     addresses of TCP over IPv4: client 4 bytes, server 4, client port 2, server port 2
//     of TCP over IPv6: 16, 16, 2, 2; of a Unix stream: 108, 108; of unspecified: none
//
// LOCAL is the balancer speaking for itself: its block is skipped, whatever its family
// says. PROXY with no IP address (unspecified, Unix) leaves the connection's own ends, as
// UNKNOWN does. Datagram families (%x12 %x22 %x32) cannot be a TCP connection, and are
// refused with every other value.
#include "server/net/proxyheader.h"

#include <QByteArray>

#include <algorithm>
#include <array>

#include <arpa/inet.h>

namespace server {

namespace {

constexpr QByteArrayView V1Start = "PROXY ";
constexpr std::array<char, 12> V2Signature{'\r', '\n', '\r', '\n', '\0', '\r', '\n', 'Q', 'U', 'I', 'T', '\n'};
constexpr qsizetype V2FixedSize = 16;

Failure refused(const QString &why)
{
    return Failure{QStringLiteral("no valid PROXY protocol header: ") + why};
}

// Whether `bytes` is as much of `start` as it holds.
bool beginsLike(QByteArrayView bytes, QByteArrayView start)
{
    const qsizetype n = std::min(bytes.size(), start.size());
    return bytes.first(n) == start.first(n);
}

QHostAddress fromV6(const quint8 *bytes)
{
    const QHostAddress address(bytes);
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

std::optional<QHostAddress> textAddress(QByteArrayView field, int family)
{
    // inet_pton reads up to a NUL: nothing but the characters of an address may come in.
    const bool plain = !field.isEmpty() && std::ranges::all_of(field, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
    });
    if (!plain || field.size() > INET6_ADDRSTRLEN)
        return std::nullopt;
    const QByteArray text = field.toByteArray();
    std::array<quint8, 16> bytes{};
    if (::inet_pton(family, text.constData(), bytes.data()) != 1)
        return std::nullopt;
    if (family == AF_INET)
        return QHostAddress(quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16 | quint32(bytes[2]) << 8 | bytes[3]);
    return fromV6(bytes.data());
}

std::optional<quint16> textPort(QByteArrayView field)
{
    if (field.isEmpty() || field.size() > 5 || (field.size() > 1 && field[0] == '0')
        || !std::ranges::all_of(field, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const int value = QByteArrayView(field).toInt();
    if (value > 65535)
        return std::nullopt;
    return quint16(value);
}

Result<std::optional<ProxyHeader>> parseV1(QByteArrayView bytes)
{
    const qsizetype end = bytes.first(std::min(bytes.size(), ProxyV1MaxSize)).indexOf('\n');
    if (end < 0) {
        if (bytes.size() >= ProxyV1MaxSize)
            return refused(QStringLiteral("its line is longer than %1 bytes").arg(ProxyV1MaxSize));
        return std::optional<ProxyHeader>();
    }
    if (bytes[end - 1] != '\r')
        return refused(QStringLiteral("its line does not end with CR LF"));
    ProxyHeader header;
    header.size = end + 1;
    const QByteArrayView content = bytes.sliced(V1Start.size(), end - 1 - V1Start.size());
    if (content == "UNKNOWN" || content.startsWith("UNKNOWN "))
        return std::optional(header);
    const QList<QByteArray> fields = content.toByteArray().split(' ');
    if (fields.size() != 5 || (fields[0] != "TCP4" && fields[0] != "TCP6"))
        return refused(QStringLiteral("its line is not TCP4, TCP6 or UNKNOWN with two addresses and two ports"));
    const int family = fields[0] == "TCP4" ? AF_INET : AF_INET6;
    const std::optional<QHostAddress> client = textAddress(fields[1], family);
    const std::optional<QHostAddress> server = textAddress(fields[2], family);
    if (!client || !server)
        return refused(QStringLiteral("an address is not one of %1").arg(QLatin1String(fields[0])));
    const std::optional<quint16> clientPort = textPort(fields[3]);
    if (!clientPort || !textPort(fields[4]))
        return refused(QStringLiteral("a port is not a number from 0 to 65535"));
    header.client = *client;
    header.clientPort = *clientPort;
    return std::optional(header);
}

Result<std::optional<ProxyHeader>> parseV2(QByteArrayView bytes)
{
    if (bytes.size() < V2FixedSize)
        return std::optional<ProxyHeader>();
    const auto byte = [&](qsizetype i) { return quint8(bytes[i]); };
    const int version = byte(12) >> 4;
    const int command = byte(12) & 0xf;
    if (version != 2)
        return refused(QStringLiteral("version %1 where 2 was expected").arg(version));
    if (command > 1)
        return refused(QStringLiteral("command %1, neither LOCAL nor PROXY").arg(command));
    const bool local = command == 0;
    const quint8 family = byte(13);
    const qsizetype length = qsizetype(byte(14)) << 8 | byte(15);
    if (length > ProxyV2MaxLength)
        return refused(QStringLiteral("%1 bytes of addresses and extensions, more than the %2 allowed")
                           .arg(length).arg(ProxyV2MaxLength));
    qsizetype addresses = 0;
    if (!local) {
        switch (family) {
        case 0x00:
            break;
        case 0x11:
            addresses = 12;
            break;
        case 0x21:
            addresses = 36;
            break;
        case 0x31:
            addresses = 216;
            break;
        default:
            return refused(QStringLiteral("address family and transport 0x%1, not a TCP or Unix stream")
                               .arg(family, 2, 16, QLatin1Char('0')));
        }
        if (length < addresses)
            return refused(QStringLiteral("%1 bytes after the first 16, too few for its addresses").arg(length));
    }
    if (bytes.size() < V2FixedSize + length)
        return std::optional<ProxyHeader>();
    ProxyHeader header;
    header.local = local;
    header.size = V2FixedSize + length;
    const auto *block = reinterpret_cast<const quint8 *>(bytes.data()) + V2FixedSize;
    if (!local && family == 0x11) {
        header.client = QHostAddress(quint32(block[0]) << 24 | quint32(block[1]) << 16 | quint32(block[2]) << 8 | block[3]);
        header.clientPort = quint16(block[8] << 8 | block[9]);
    } else if (!local && family == 0x21) {
        header.client = fromV6(block);
        header.clientPort = quint16(block[32] << 8 | block[33]);
    }
    return std::optional(header);
}

} // namespace

Result<std::optional<ProxyHeader>> parseProxyHeader(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return std::optional<ProxyHeader>();
    // Neither reader finds an end before the whole of its fixed start has come.
    if (beginsLike(bytes, V1Start))
        return parseV1(bytes);
    if (beginsLike(bytes, QByteArrayView(V2Signature.data(), qsizetype(V2Signature.size()))))
        return parseV2(bytes);
    return refused(QStringLiteral("the connection begins with something else"));
}

} // namespace server
