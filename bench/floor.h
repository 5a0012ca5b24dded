// What the floor programs share: plain blocking sockets, a line reader that keeps its read
// position, the hex text of the hand-in protocol and its byte sum. No Qt: the floor is what
// the same job costs with nothing but the system calls it needs. The floor client can speak
// TLS (OpenSSL, blocking) as the load on a server of TLS.
#pragma once

#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace floorbench {

inline constexpr std::size_t BytesPerLine = 32;
inline constexpr int LinesPerBatch = 5;

[[noreturn]] inline void fail(const char *what)
{
    std::fprintf(stderr, "floor: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// A listener on 127.0.0.1 at a port the system picks, printed as "port N" for whoever
// started the program.
inline int listenOnLoopback(int backlog)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(listener, backlog) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        fail("listen");
    std::printf("port %d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    return listener;
}

inline double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline long peakKilobytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

inline void noDelay(int fd)
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A connection: its descriptor, and its TLS when it speaks TLS.
struct Link
{
    int fd = -1;
    SSL *tls = nullptr;
};

inline ssize_t receiveSome(const Link &link, char *into, std::size_t size)
{
    if (!link.tls)
        return ::recv(link.fd, into, size, 0);
    std::size_t got = 0;
    return SSL_read_ex(link.tls, into, size, &got) == 1 ? ssize_t(got) : 0;
}

inline bool sendAll(const Link &link, std::string_view text)
{
    if (link.tls) {
        std::size_t sent = 0;
        return text.empty() || SSL_write_ex(link.tls, text.data(), text.size(), &sent) == 1;
    }
    while (!text.empty()) {
        const ssize_t sent = ::send(link.fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        text.remove_prefix(std::size_t(sent));
    }
    return true;
}

inline bool sendAll(int fd, std::string_view text)
{
    return sendAll(Link{fd, nullptr}, text);
}

// To 127.0.0.1; from `from` (host byte order) when it is not 0, any address of 127/8, so
// that clients look to the server as coming from machines of their own.
inline int connectLocal(int port, uint32_t from = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        fail("socket");
    if (from != 0) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(from);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0)
            fail("bind");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    noDelay(fd);
    return fd;
}

// Lines ended by CR LF from a blocking socket. A line is a view into the buffer, valid until
// the next call; the buffer is compacted only when it must take more input.
class LineReader
{
public:
    explicit LineReader(int fd, std::size_t capacity = 256 * 1024)
        : m_link{fd, nullptr}, m_buffer(capacity) {}
    explicit LineReader(const Link &link, std::size_t capacity = 256 * 1024)
        : m_link(link), m_buffer(capacity) {}

    // Before each read, waits in poll() on the socket and on `other` as well, as a program
    // that serves many connections from one event loop must; -1 (the default): each read
    // blocks on the socket alone.
    void pollBeforeEachRead(int other) { m_pollWith = other; }

    bool next(std::string_view &line)
    {
        for (;;) {
            const char *start = m_buffer.data() + m_pos;
            const std::size_t pending = m_end - m_pos;
            if (pending >= 2) {
                if (const void *lf = std::memchr(start + 1, '\n', pending - 1)) {
                    const auto length = std::size_t(static_cast<const char *>(lf) - start);
                    if (start[length - 1] == '\r') {
                        line = std::string_view(start, length - 1);
                        m_pos += length + 1;
                        return true;
                    }
                }
            }
            if (m_pos > 0 && (m_pos == m_end || m_end == m_buffer.size())) {
                std::memmove(m_buffer.data(), start, pending);
                m_end = pending;
                m_pos = 0;
            }
            if (m_end == m_buffer.size())
                m_buffer.resize(m_buffer.size() * 2);
            if (m_pollWith >= 0) {
                pollfd waits[2] = {{m_link.fd, POLLIN, 0}, {m_pollWith, POLLIN, 0}};
                if (::poll(waits, 2, -1) < 0 && errno != EINTR)
                    return false;
            }
            const ssize_t got = receiveSome(m_link, m_buffer.data() + m_end, m_buffer.size() - m_end);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            m_end += std::size_t(got);
        }
    }

private:
    Link m_link;
    int m_pollWith = -1;
    std::vector<char> m_buffer;
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
};

inline constexpr char HexDigits[] = "0123456789ABCDEF";

// The value of each character as a hexadecimal digit, -1 for a character that is none.
struct DigitTable
{
    signed char value[256];
    constexpr DigitTable() : value()
    {
        for (int c = 0; c < 256; ++c)
            value[c] = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10
                     : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    }
};
inline constexpr DigitTable Digits;

// Decodes the pairs of `digits` into `out`, adding to `sum`; false at a pair that is no
// two digits.
inline bool decodeHex(std::string_view digits, unsigned char *out, uint16_t &sum)
{
    const std::size_t count = digits.size() / 2;
    const auto *in = reinterpret_cast<const unsigned char *>(digits.data());
    for (std::size_t i = 0; i < count; ++i) {
        const int high = Digits.value[in[2 * i]];
        const int low = Digits.value[in[2 * i + 1]];
        if ((high | low) < 0)
            return false;
        out[i] = static_cast<unsigned char>(high << 4 | low);
        sum = uint16_t(sum + out[i]);
    }
    return true;
}

// Appends the data lines of `bytes` (32 bytes to a line, each ended by CR LF).
inline void appendHexLines(std::string &out, const unsigned char *bytes, std::size_t count, uint16_t &sum)
{
    const std::size_t at = out.size();
    out.resize(at + count * 2 + (count + BytesPerLine - 1) / BytesPerLine * 2);
    char *p = out.data() + at;
    for (std::size_t i = 0; i < count; ++i) {
        *p++ = HexDigits[bytes[i] >> 4];
        *p++ = HexDigits[bytes[i] & 15];
        sum = uint16_t(sum + bytes[i]);
        if (i % BytesPerLine == BytesPerLine - 1 || i + 1 == count) {
            *p++ = '\r';
            *p++ = '\n';
        }
    }
}

// The upload stream of a file: its data lines, the line with the rest (empty when the size
// is a multiple of 32), and the trailer, each ended by CR LF.
inline std::string uploadStream(const std::vector<unsigned char> &file)
{
    std::string text;
    text.reserve(file.size() * 2 + file.size() / 16 + 32);
    uint16_t sum = 0;
    appendHexLines(text, file.data(), file.size(), sum);
    if (file.size() % BytesPerLine == 0)
        text += "\r\n";
    text += ".END " + std::to_string(file.size()) + ' ' + std::to_string(sum) + "\r\n";
    return text;
}

// The hand-in after the server's ".OK" to PUT: five lines a batch, "#SYNC" behind every
// batch but the last, each batch one send, the next one after ".SYNC". Returns the verdict.
inline bool sendPaced(const Link &link, LineReader &reader, const std::string &stream, std::string &verdict)
{
    std::size_t pos = 0;
    std::string batch;
    std::string_view line;
    while (pos < stream.size()) {
        std::size_t end = pos;
        for (int i = 0; i < LinesPerBatch && end < stream.size(); ++i)
            end = stream.find("\r\n", end) + 2;
        batch.assign(stream, pos, end - pos);
        pos = end;
        const bool more = pos < stream.size();
        if (more)
            batch += "#SYNC\r\n";
        if (!sendAll(link, batch))
            return false;
        if (more && !(reader.next(line) && line == ".SYNC"))
            return false;
    }
    if (!reader.next(line))
        return false;
    verdict = line;
    return true;
}

// The hand-in after the server's ".OK" to PUT when the server needs no "#SYNC": the whole
// stream in one send. Returns the verdict.
inline bool sendWhole(const Link &link, LineReader &reader, const std::string &stream, std::string &verdict)
{
    std::string_view line;
    if (!sendAll(link, stream) || !reader.next(line))
        return false;
    verdict = line;
    return true;
}

// A reproducible file of `size` bytes that differs for every `seed`.
inline std::vector<unsigned char> patternFile(std::size_t size, uint64_t seed)
{
    std::vector<unsigned char> bytes(size);
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (unsigned char &b : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        b = static_cast<unsigned char>(state >> 24);
    }
    return bytes;
}

} // namespace floorbench
