// What every limit and count kept per address goes by: an IPv4 address whole, an IPv6
// address by its /64, the network one machine is given (a host can take any address of its
// /64, and rotate through them faster than any bound per address could count). An IPv4
// address written in IPv6's form (::ffff:a.b.c.d) is that IPv4 address.
#pragma once

#include <QHostAddress>

namespace server {

QHostAddress addressKey(const QHostAddress &address);

} // namespace server
