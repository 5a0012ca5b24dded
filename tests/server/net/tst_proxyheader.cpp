// The PROXY protocol header, as a table of what a balancer (or anyone else) may send first.
#include "server/net/proxyheader.h"
#include "proxyheaders.h"

#include <QTest>

using namespace server;

namespace {

// A version 2 header with `block`, or with the length `length` when one is given.
QByteArray v2(quint8 versionCommand, quint8 family, const QByteArray &block, int length = -1)
{
    // The default is -1 and not 0 because 0 is a length a header can really carry.
    if (length < 0)
        return proxyheaders::v2(versionCommand, family, block);
    // Bytes 14 and 15 hold the length, high byte first, and are overwritten without a look at
    // `block`, so a header can claim bytes that are not there: 2049 is written as 08 01 over an
    // empty block.
    QByteArray header = proxyheaders::v2(versionCommand, family, {});
    header[14] = char(length >> 8);
    header[15] = char(length & 0xff);
    return header + block;
}

// Lays out 12 bytes in network order: client address, server address, client port, server port.
// Port 56324 is 0xDC04, so it goes out as DC 04.
QByteArray v4Block(const char *client, quint16 clientPort)
{
    QHostAddress address(QString::fromLatin1(client));
    const quint32 ip = address.toIPv4Address();
    QByteArray block;
    for (int shift = 24; shift >= 0; shift -= 8)
        block += char(ip >> shift);
    block += QByteArray::fromHex("c6336401"); // 198.51.100.1, the balancer's end
    block += char(clientPort >> 8);
    block += char(clientPort & 0xff);
    block += QByteArray::fromHex("142e"); // 5166
    return block;
}

// The same order as v4Block(), with 16-byte addresses: 16 + 16 + 2 + 2 = 36 bytes. A v4 client in
// v6 form keeps its ::ffff: prefix here, so taking it off is left to the parser.
QByteArray v6Block(const char *client, quint16 clientPort)
{
    const Q_IPV6ADDR ip = QHostAddress(QString::fromLatin1(client)).toIPv6Address();
    QByteArray block(reinterpret_cast<const char *>(ip.c), 16);
    block += QByteArray::fromHex("20010db8000000000000000000000001");
    block += char(clientPort >> 8);
    block += char(clientPort & 0xff);
    block += QByteArray::fromHex("142e");
    return block;
}

// 39 characters, the longest an address of eight full groups gets; the rows for the longest v1
// headers depend on that length.
const QByteArray Ffff = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
// What the client sends behind the header, which the header must not take.
const QByteArray Behind = "alice\r\nalice pw\r\n";

} // namespace

// headers() runs once for each row headers_data() adds, so a new case is a new row and needs no
// new method.
class TestProxyHeader final : public QObject
{
    Q_OBJECT

private slots:
    void headers_data();
    void headers();
};

void TestProxyHeader::headers_data()
{
    // The three lambdas below stream their values in the order of these columns; a column added or
    // moved here must change in all of them.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("outcome"); // "header", "more" or a part of the reason it is refused
    QTest::addColumn<QString>("client");  // empty: none named
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("local");
    QTest::addColumn<int>("size");

    // `size` counts `head` without Behind, so a parser that runs on into the client's own bytes
    // fails the row.
    const auto header = [](const char *name, const QByteArray &head, const char *client, int port, bool local = false) {
        QTest::newRow(name) << head + Behind << "header" << QString::fromLatin1(client) << port << local
                            << int(head.size());
    };
    // The values after "more" are fillers: headers() returns before it looks at them.
    const auto more = [](const char *name, const QByteArray &bytes) {
        QTest::newRow(name) << bytes << "more" << QString() << 0 << false << 0;
    };
    // The reason travels in the outcome column, so it must not be exactly "header" or "more". A
    // longer text that starts with "more" is fine, for headers() compares the whole string.
    const auto refused = [](const char *name, const QByteArray &bytes, const char *reason) {
        QTest::newRow(name) << bytes << QString::fromLatin1(reason) << QString() << 0 << false << 0;
    };

    header("v1 TCP4", "PROXY TCP4 192.0.2.7 198.51.100.1 56324 5166\r\n", "192.0.2.7", 56324);
    header("v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 56324 5166\r\n", "2001:db8::7", 56324);
    header("v1 TCP6, a v4 client in v6 form", "PROXY TCP6 ::ffff:192.0.2.7 2001:db8::1 0 5166\r\n", "192.0.2.7", 0);
    header("v1 TCP6, the longest", "PROXY TCP6 " + Ffff + ' ' + Ffff + " 65535 65535\r\n", Ffff.constData(), 65535);
    header("v1 UNKNOWN", "PROXY UNKNOWN\r\n", "", 0);
    // 14 for "PROXY UNKNOWN ", 39 + 1 + 39 for the addresses, 14 for the ports and CR LF: 107, the
    // last length that is taken.
    header("v1 UNKNOWN, the longest: 107 bytes", "PROXY UNKNOWN " + Ffff + ' ' + Ffff + " 65535 65535\r\n", "", 0);
    more("nothing yet", "");
    more("v1, its first bytes", "PROX");
    more("v1 cut in an address", "PROXY TCP4 192.0.2.7 198.51");
    more("v1 cut before its LF", "PROXY TCP4 192.0.2.7 198.51.100.1 56324 5166\r");
    // 14 + 93 = 107 bytes with no line end: refused now, not answered with a wait for more.
    refused("v1 without an end in 107 bytes", "PROXY UNKNOWN " + QByteArray(93, 'x'), "longer than 107 bytes");
    // 14 + 92 = 106, so the CR is byte 107 and the LF byte 108, one too far.
    refused("v1 ending at byte 108", "PROXY UNKNOWN " + QByteArray(92, 'x') + "\r\n", "longer than 107 bytes");
    // Behind holds a CR LF of its own, which must not be taken for the end of this header.
    refused("v1 with LF alone", "PROXY TCP4 192.0.2.7 198.51.100.1 56324 5166\n" + Behind, "CR LF");
    refused("v1 with CR LF inside", "PROXY TCP4 192.0.2.7\r\n198.51.100.1 56324 5166\r\n", "two addresses");
    refused("v1 address out of range", "PROXY TCP4 256.0.2.7 198.51.100.1 56324 5166\r\n", "not one of TCP4");
    refused("v1 octet with a leading zero", "PROXY TCP4 192.0.02.7 198.51.100.1 56324 5166\r\n", "not one of TCP4");
    refused("v1 server address out of range", "PROXY TCP4 192.0.2.7 198.51.100.300 56324 5166\r\n", "not one of TCP4");
    refused("v1 TCP4 with a v6 address", "PROXY TCP4 2001:db8::7 198.51.100.1 56324 5166\r\n", "not one of TCP4");
    refused("v1 TCP6 with a v4 address", "PROXY TCP6 192.0.2.7 2001:db8::1 56324 5166\r\n", "not one of TCP6");
    // The NUL is added as a single char, since a C string would end at it. A parser that stopped
    // there would see a valid 192.0.2.7.
    refused("v1 address with a NUL", QByteArray("PROXY TCP4 192.0.2.7") + '\0' + "x 198.51.100.1 1 2\r\n", "not one of TCP4");
    refused("v1 port out of range", "PROXY TCP4 192.0.2.7 198.51.100.1 65536 5166\r\n", "port");
    refused("v1 port with a leading zero", "PROXY TCP4 192.0.2.7 198.51.100.1 05632 5166\r\n", "port");
    refused("v1 port with a sign", "PROXY TCP4 192.0.2.7 198.51.100.1 +5632 5166\r\n", "port");
    refused("v1 two blanks", "PROXY TCP4  192.0.2.7 198.51.100.1 56324 5166\r\n", "two addresses");
    refused("v1 a field short", "PROXY TCP4 192.0.2.7 198.51.100.1 56324\r\n", "two addresses");
    refused("v1 in lower case", "PROXY tcp4 192.0.2.7 198.51.100.1 56324 5166\r\n", "two addresses");
    refused("v1 UNKNOWN run on", "PROXY UNKNOWNX\r\n", "two addresses");

    // In 0x21 the high half is the version and the low half the command, 1 for PROXY; 0x11 is TCP
    // over IPv4.
    header("v2 PROXY over IPv4", v2(0x21, 0x11, v4Block("192.0.2.7", 56324)), "192.0.2.7", 56324);
    header("v2 PROXY over IPv6", v2(0x21, 0x21, v6Block("2001:db8::7", 56324)), "2001:db8::7", 56324);
    header("v2 PROXY over IPv6, a v4 client in v6 form", v2(0x21, 0x21, v6Block("::ffff:192.0.2.7", 1)), "192.0.2.7", 1);
    header("v2 PROXY with TLVs after the addresses",
           v2(0x21, 0x11, v4Block("192.0.2.7", 56324) + QByteArray::fromHex("0500047061727601000000")), "192.0.2.7", 56324);
    // The 12 taken off are the IPv4 address block, so the length field says exactly
    // ProxyV2MaxLength.
    header("v2 PROXY with the most TLVs allowed",
           v2(0x21, 0x11, v4Block("192.0.2.7", 56324) + QByteArray(ProxyV2MaxLength - 12, '\0')), "192.0.2.7", 56324);
    header("v2 PROXY, family unspecified", v2(0x21, 0x00, {}), "", 0);
    header("v2 PROXY over a Unix stream", v2(0x21, 0x31, QByteArray(216, 'u')), "", 0);
    header("v2 LOCAL", v2(0x20, 0x00, {}), "", 0, true);
    header("v2 LOCAL with addresses, which it does not name", v2(0x20, 0x11, v4Block("192.0.2.7", 56324)), "", 0, true);
    // The same 0x12 is refused further down under the PROXY command; under LOCAL the family does
    // not matter.
    header("v2 LOCAL of a family that is ignored", v2(0x20, 0x12, v4Block("192.0.2.7", 56324)), "", 0, true);
    more("v2, part of its signature", v2(0x21, 0x11, {}).first(7));
    more("v2, its signature", v2(0x21, 0x11, {}).first(12));
    more("v2 cut before its length", v2(0x21, 0x11, {}).first(15));
    // 16 bytes of fixed header and 6 of the 12 address bytes.
    more("v2 cut in its addresses", v2(0x21, 0x11, v4Block("192.0.2.7", 56324)).first(22));
    more("v2 cut in its TLVs", v2(0x21, 0x11, v4Block("192.0.2.7", 56324) + QByteArray(100, '\0')).first(120));
    // Just the 16 fixed bytes are there: the length alone must bring the refusal, before any of
    // the block has arrived.
    refused("v2 one byte longer than allowed", v2(0x21, 0x11, {}, ProxyV2MaxLength + 1), "more than the 2048 allowed");
    refused("v2 longest it can say", v2(0x21, 0x11, {}, 0xffff), "more than the 2048 allowed");
    refused("v2 version 1", v2(0x11, 0x11, v4Block("192.0.2.7", 1)), "version 1 where 2");
    refused("v2 version 3", v2(0x31, 0x11, v4Block("192.0.2.7", 1)), "version 3 where 2");
    refused("v2 command 2", v2(0x22, 0x11, v4Block("192.0.2.7", 1)), "command 2");
    refused("v2 datagrams over IPv4", v2(0x21, 0x12, v4Block("192.0.2.7", 1)), "0x12, not a TCP");
    refused("v2 family 4", v2(0x21, 0x41, v4Block("192.0.2.7", 1)), "0x41");
    refused("v2 too short for IPv4", v2(0x21, 0x11, v4Block("192.0.2.7", 1).first(8)), "too few for its addresses");
    // A v4 block has 12 bytes where two IPv6 addresses and their ports need 36.
    refused("v2 too short for IPv6", v2(0x21, 0x21, v4Block("192.0.2.7", 1)), "too few for its addresses");

    refused("no header: the login", Behind, "begins with something else");
    refused("no header: a TLS hello", QByteArray::fromHex("160301020001"), "begins with something else");
    refused("no header: HTTP", "GET / HTTP/1.1\r\n", "begins with something else");
    refused("v1 signature misspelt", "PROXI TCP4 192.0.2.7 198.51.100.1 1 2\r\n", "begins with something else");
    // The length 16 is given because the signature contains a NUL; the bytes differ from a real
    // signature in the X alone.
    refused("v2 signature misspelt", QByteArray::fromRawData("\r\n\r\n\0\r\nQUIX\n\x21\x11\x00\x00", 16),
            "begins with something else");
}

void TestProxyHeader::headers()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, outcome);
    QFETCH(QString, client);
    QFETCH(int, port);
    QFETCH(bool, local);
    QFETCH(int, size);

    // Three answers are possible: an error, a value holding no header (more bytes are needed), or
    // a value holding one. `read` must be checked before `*read`.
    const Result<std::optional<ProxyHeader>> read = parseProxyHeader(bytes);
    if (outcome == "more") {
        QVERIFY2(read, qPrintable(read.error()));
        QVERIFY(!*read);
        return;
    }
    if (outcome != "header") {
        QVERIFY(!read);
        QVERIFY2(read.error().startsWith("no valid PROXY protocol header: "), qPrintable(read.error()));
        QVERIFY2(read.error().contains(outcome), qPrintable(read.error()));
        return;
    }
    QVERIFY2(read, qPrintable(read.error()));
    QVERIFY(*read);
    const ProxyHeader &header = **read;
    // Checked both ways: a row without a client must give a null address, not just some other one.
    QCOMPARE(header.client.isNull(), client.isEmpty());
    if (!client.isEmpty())
        QCOMPARE(header.client, QHostAddress(client));
    if (header.client.protocol() == QAbstractSocket::IPv6Protocol)
        QVERIFY(!header.client.toString().startsWith("::ffff:")); // one address, one form
    QCOMPARE(header.clientPort, quint16(port));
    QCOMPARE(header.local, local);
    QCOMPARE(header.size, qsizetype(size));
    // A reader takes every byte while the header is not whole: none of them may be the
    // client's.
    for (qsizetype cut = 0; cut < size; ++cut) {
        // For a v2 header over IPv4 this tries 0 to 27 of its 28 bytes. For the 107-byte v1 header
        // it includes 106 bytes ending in CR, which must still ask for more and not be called too
        // long.
        const Result<std::optional<ProxyHeader>> part = parseProxyHeader(bytes.first(cut));
        QVERIFY2(part && !*part, qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(part.error())));
    }
}

QTEST_GUILESS_MAIN(TestProxyHeader)
#include "tst_proxyheader.moc"
