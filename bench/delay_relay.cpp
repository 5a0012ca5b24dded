// The delay relay: a network's round trip between a client and a server on this machine.
// Every connection it accepts is connected on to the server, and the bytes of each direction
// are passed on a fixed time after they arrived, as a link with that latency and no limit on
// its rate would: nothing else holds them back, and the relay reads as fast as they come.
//
//   delay_relay TARGET_PORT DELAY_MS
//
// Listens on a free port of 127.0.0.1 and prints "port N" on standard output; connects on to
// 127.0.0.1:TARGET_PORT. A round trip through it takes twice DELAY_MS. The end of one side's
// stream reaches the other side after the same delay, and a connection is let go once both
// directions have ended. Two threads a direction, blocking sockets, TCP_NODELAY both ways.
#include "floor.h"

#include <arpa/inet.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

using namespace floorbench;
using Clock = std::chrono::steady_clock;

namespace {

std::chrono::microseconds g_delay;
int g_target = 0;

// What arrived from one side, with when it arrived; an empty piece is the end of the stream.
struct Piece
{
    Clock::time_point arrived;
    std::string bytes;
};

class Direction
{
public:
    // Reads `from` until its end, each piece stamped.
    void readFrom(int from)
    {
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR)
                continue;
            push(got > 0 ? std::string(buffer.data(), std::size_t(got)) : std::string());
            if (got <= 0)
                return;
        }
    }

    // Writes each piece to `to` once its time has come; then ends `to`'s stream.
    void writeTo(int to)
    {
        for (;;) {
            Piece piece;
            {
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, [this] { return !m_pieces.empty(); });
                piece = std::move(m_pieces.front());
                m_pieces.pop_front();
            }
            std::this_thread::sleep_until(piece.arrived + g_delay);
            if (piece.bytes.empty() || !sendAll(to, piece.bytes)) {
                ::shutdown(to, SHUT_WR);
                return;
            }
        }
    }

private:
    void push(std::string bytes)
    {
        {
            std::lock_guard lock(m_mutex);
            m_pieces.push_back({Clock::now(), std::move(bytes)});
        }
        m_ready.notify_one();
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Piece> m_pieces;
};

// Both sockets of one relayed connection, closed when the last of its four threads is done.
struct Link
{
    int client = -1;
    int server = -1;
    Direction up;   // client to server
    Direction down; // server to client
    std::atomic<int> running{4};

    void done()
    {
        if (--running == 0) {
            ::close(client);
            ::close(server);
        }
    }
};

int connectTarget()
{
    const int fd = connectLocal(g_target);
    if (fd < 0)
        std::fprintf(stderr, "delay_relay: cannot connect to port %d: %s\n", g_target, std::strerror(errno));
    return fd;
}

void relay(int client)
{
    const int server = connectTarget();
    if (server < 0) {
        ::close(client);
        return;
    }
    noDelay(client);
    auto link = std::make_shared<Link>();
    link->client = client;
    link->server = server;
    std::thread([link] { link->up.readFrom(link->client); link->done(); }).detach();
    std::thread([link] { link->up.writeTo(link->server); link->done(); }).detach();
    std::thread([link] { link->down.readFrom(link->server); link->done(); }).detach();
    std::thread([link] { link->down.writeTo(link->client); link->done(); }).detach();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: delay_relay TARGET_PORT DELAY_MS\n");
        return 2;
    }
    g_target = std::atoi(argv[1]);
    g_delay = std::chrono::microseconds(std::llround(std::atof(argv[2]) * 1000));
    const int listener = listenOnLoopback(64);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            relay(fd);
    }
}
