// The header a load balancer such as HAProxy puts in front of each connection it relays
// (the PROXY protocol, in its text form, version 1, and its binary form, version 2), so
// that the server sees the student's address rather than the balancer's. Its grammar is at
// the top of proxyheader.cpp.
//
// Whoever sends the header can claim any address: it is read only on a listener that only
// the balancer can reach, and nowhere else.
#pragma once

#include "server/common/result.h"

#include <QByteArrayView>
#include <QHostAddress>

#include <optional>

namespace server {

struct ProxyHeader
{
    // The client's address and port as the balancer saw them. Null when the header names
    // none (the balancer's own connection, version 1's UNKNOWN, a client without an IP
    // address): the connection's own ends stand then. A v4 address in v6 form is given as v4.
    QHostAddress client;
    quint16 clientPort = 0;
    // Version 2's LOCAL command: the balancer's own connection, such as its health check,
    // not a client's.
    bool local = false;
    // The bytes the header takes at the start of the stream; what follows is the client's.
    qsizetype size = 0;
};

// Version 1 is a line of at most 107 bytes, its CR LF included.
inline constexpr qsizetype ProxyV1MaxSize = 107;
// Version 2 is 16 bytes and as many more as they say, addresses and extensions (TLVs)
// together: at most this many here. The addresses take 216 bytes at most, and what HAProxy
// adds when asked (the TLS version and cipher, the client certificate's name, a unique id)
// fits in the rest many times over.
inline constexpr qsizetype ProxyV2MaxLength = 2048;
inline constexpr qsizetype ProxyHeaderMaxSize = 16 + ProxyV2MaxLength;

// Reads the header at the start of `bytes`. The header, once `bytes` holds all of it; what
// follows it is not looked at. Nothing yet while `bytes` may still grow into a header, which
// is only while every byte of `bytes` would belong to it, so that a reader who takes all
// such bytes never takes one of the client's; it is never so from ProxyHeaderMaxSize bytes
// on. Otherwise the reason `bytes` cannot begin with a header.
Result<std::optional<ProxyHeader>> parseProxyHeader(QByteArrayView bytes);

} // namespace server
