// What a load balancer sends ahead of a client's bytes (the PROXY protocol), written for
// tests: the server end is always 127.0.0.1 (or ::1) port 5166.
#pragma once

#include <QByteArray>
#include <QHostAddress>

namespace proxyheaders {

// Version 1's line naming `client` (v4 or v6) and its port.
inline QByteArray v1(const QHostAddress &client, quint16 port)
{
    const bool v4 = client.protocol() == QAbstractSocket::IPv4Protocol;
    return QByteArray(v4 ? "PROXY TCP4 " : "PROXY TCP6 ") + client.toString().toLatin1() + (v4 ? " 127.0.0.1 " : " ::1 ")
        + QByteArray::number(port) + " 5166\r\n";
}

// Version 2: the signature, `versionCommand`, `family`, then `block` with its length.
inline QByteArray v2(quint8 versionCommand, quint8 family, const QByteArray &block)
{
    QByteArray header = QByteArray::fromRawData("\r\n\r\n\0\r\nQUIT\n", 12);
    header += char(versionCommand);
    header += char(family);
    header += char(block.size() >> 8);
    header += char(block.size() & 0xff);
    return header + block;
}

// Version 2's PROXY command naming `client` (v4 or v6) and its port.
inline QByteArray v2(const QHostAddress &client, quint16 port)
{
    QByteArray block;
    if (client.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 ip = client.toIPv4Address();
        for (int shift = 24; shift >= 0; shift -= 8)
            block += char(ip >> shift);
        block += QByteArray::fromHex("7f000001");
    } else {
        const Q_IPV6ADDR ip = client.toIPv6Address();
        block += QByteArray(reinterpret_cast<const char *>(ip.c), 16);
        block += QByteArray::fromHex("00000000000000000000000000000001");
    }
    block += char(port >> 8);
    block += char(port & 0xff);
    block += QByteArray::fromHex("142e");
    return v2(0x21, client.protocol() == QAbstractSocket::IPv4Protocol ? 0x11 : 0x21, block);
}

// Version 2's LOCAL command: the balancer's own connection, its health check.
inline QByteArray v2Local()
{
    return v2(0x20, 0x00, {});
}

} // namespace proxyheaders
