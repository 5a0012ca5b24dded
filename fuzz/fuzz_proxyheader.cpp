// The PROXY protocol header: whatever the first bytes of a connection are, the reader keeps
// to its bound, never claims a byte past the header, and says the same of the bytes however
// they were cut on their way in.
//
// Input: the first bytes of a connection.
#include "fuzzsupport.h"
#include "server/net/proxyheader.h"

using server::ProxyHeader;
using server::ProxyHeaderMaxSize;

namespace {

enum class Outcome { More, Whole, Refused };

Outcome outcomeOf(const server::Result<std::optional<ProxyHeader>> &read)
{
    return !read ? Outcome::Refused : *read ? Outcome::Whole : Outcome::More;
}

// Reads as the server's connection does: it looks at what has come (from `input`, in pieces
// of the sizes `cuts` gives), takes all of it while the header is not whole, and takes only
// the header's bytes once it is. Returns what it read and how many bytes it took.
std::pair<server::Result<std::optional<ProxyHeader>>, qsizetype> readInPieces(QByteArrayView input, Cuts &cuts)
{
    qsizetype taken = 0;
    qsizetype arrived = 0;
    for (;;) {
        arrived = std::min(input.size(), arrived + std::max<qsizetype>(1, cuts.next()));
        const qsizetype looked = std::min(arrived, ProxyHeaderMaxSize);
        server::Result<std::optional<ProxyHeader>> read = server::parseProxyHeader(input.first(looked));
        if (!read || *read || looked == input.size() || looked == ProxyHeaderMaxSize)
            return {std::move(read), read && *read ? (*read)->size : taken};
        taken = looked;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    std::optional<Cuts> cuts = Cuts::takeFrom(input);
    if (!cuts)
        return 0;

    const server::Result<std::optional<ProxyHeader>> whole = server::parseProxyHeader(input);
    const Outcome outcome = outcomeOf(whole);
    // Still incomplete only below the bound.
    FUZZ_CHECK(outcome != Outcome::More || input.size() < ProxyHeaderMaxSize);

    if (outcome == Outcome::Whole) {
        const ProxyHeader &header = **whole;
        FUZZ_CHECK(header.size > 0 && header.size <= input.size() && header.size <= ProxyHeaderMaxSize);
        // Nothing behind the header changes it, and no shorter part of it is whole.
        const auto alone = server::parseProxyHeader(input.first(header.size));
        FUZZ_CHECK(alone && *alone && (*alone)->size == header.size && (*alone)->client == header.client
                   && (*alone)->clientPort == header.clientPort && (*alone)->local == header.local);
        for (const qsizetype cut : {header.size - 1, header.size / 2, qsizetype(cuts->next(header.size - 1))})
            FUZZ_CHECK(outcomeOf(server::parseProxyHeader(input.first(cut))) == Outcome::More);
        FUZZ_CHECK(header.client.isNull() || header.client.protocol() == QAbstractSocket::IPv4Protocol
                   || header.client.protocol() == QAbstractSocket::IPv6Protocol);
        FUZZ_CHECK(!header.local || header.client.isNull());
    }
    // A refusal is final: no more bytes turn a refused start into a header.
    if (outcome != Outcome::Refused) {
        for (qsizetype cut = input.size(); cut > 0; cut = cut / 2)
            FUZZ_CHECK(outcomeOf(server::parseProxyHeader(input.first(cut))) != Outcome::Refused);
    }

    // Read in pieces, the connection's way: the same outcome, the header's bytes taken and
    // none behind them.
    auto [pieced, taken] = readInPieces(input, *cuts);
    const Outcome piecedOutcome = outcomeOf(pieced);
    FUZZ_CHECK(piecedOutcome == outcome);
    if (piecedOutcome == Outcome::Whole)
        FUZZ_CHECK(taken == (*pieced)->size && (outcome != Outcome::Whole || taken == (*whole)->size));
    else
        FUZZ_CHECK(taken <= input.size() && taken < ProxyHeaderMaxSize);
    return 0;
}
