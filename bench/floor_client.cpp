// The raw client: the hand-in protocol over a blocking socket with TCP_NODELAY, each batch
// one send, nothing else. It is the floor for hand-ins and, as a blocking hex decoder, for
// downloads; with many threads it is also the load on a server.
//
//   floor_client [--tls CAFILE] MODE ...   each mode through TLS, trusting CAFILE
//
//   floor_client handin PORT USER PASSWORD FILE...
//       logs in, hands in each FILE under its bare name; prints "handin" and the time of
//       each hand-in in ms, from reading the file to the verdict
//   floor_client handin-whole PORT USER PASSWORD FILE...
//       the same, each stream sent whole, with no "#SYNC": the PUT exchange and one exchange
//       for the stream
//   floor_client handin-ahead PORT USER PASSWORD FILE...
//       the same, PUT and the whole stream in one send: the least a hand-in can cost, one
//       exchange
//   floor_client download PORT USER PASSWORD NAME OUTFILE CAP_SECONDS
//       fetches NAME into OUTFILE; stops after CAP_SECONDS; prints "download", the bytes
//       decoded, the seconds, 1 when capped, the peak memory in KB
//   floor_client load PORT ROOT CLASS COUNT [siege]
//       COUNT clients at once, user loadNNN with password pw-loadNNN, each from an address
//       of its own (127.1.0.N), as students from their own machines, each hands in a
//       different 102400-byte file; meanwhile user "idle" asks SYNC in a loop. Then each
//       file under ROOT/CLASS/loadNNN is compared with what was sent. Prints "load", the
//       total seconds, login p50 p99, hand-in p50 p99 (ms), the longest SYNC round trip
//       (ms), the files stored intact, the clients that failed. With "siege", two attackers
//       run all along: user "hoard" tries to hold 1000 logged-in connections from
//       127.2.0.1, and 127.3.0.1 loops failed logins; the line then ends with the hoarder's
//       connections held, its logins tried, and the guesses.
//   floor_client rush PORT COUNT CLOSES_MS FIRST_MS LAST_MS
//       COUNT students at a deadline, user rushNNN with password pw-rushNNN, each from an
//       address of its own (127.4.0.N), student i pressing Connect FIRST_MS before the
//       closing time CLOSES_MS (Unix time in ms) for the first, LAST_MS before it for the
//       last, the rest evenly between; each logs in and hands in a 10 KB file whole. Prints
//       "rush", how many pressed Connect before the closing time, how many of those were
//       judged late (refused, the class closed), how many failed otherwise, and from Connect
//       to the verdict p50 and p99 (ms), and the login's p99 (ms).
#include "floor.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

using namespace floorbench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t HandinSize = 102400;

// Set by --tls: every connection speaks TLS, its handshake part of connecting.
SSL_CTX *g_tls = nullptr;

Link openLink(int port, uint32_t from = 0)
{
    Link link{connectLocal(port, from), nullptr};
    if (link.fd < 0 || !g_tls)
        return link;
    link.tls = SSL_new(g_tls);
    SSL_set_fd(link.tls, link.fd);
    SSL_set1_host(link.tls, "127.0.0.1");
    if (SSL_connect(link.tls) != 1) {
        SSL_free(link.tls);
        ::close(link.fd);
        return {};
    }
    return link;
}

struct Session
{
    Link link;
    int fd = -1;
    LineReader reader;
    explicit Session(const Link &opened) : link(opened), fd(opened.fd), reader(opened, 64 * 1024) {}
    ~Session()
    {
        if (link.tls)
            SSL_free(link.tls);
        if (fd >= 0)
            ::close(fd);
    }
};

// The greeting, then ".OK", the full name, the classes and ".OK".
bool login(Session &session, const std::string &user, const std::string &password)
{
    if (!sendAll(session.link, user + "\r\n" + password + "\r\n"))
        return false;
    std::string_view line;
    for (int step = 0; step < 5; ++step) {
        if (!session.reader.next(line))
            return false;
        if ((step == 1 || step == 4) && line.substr(0, 3) != ".OK")
            return false;
    }
    return true;
}

std::vector<unsigned char> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string bareName(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

enum class Pacing { Paced, Whole, Ahead };

bool handIn(Session &session, const std::string &name, const std::vector<unsigned char> &file,
            Pacing pacing = Pacing::Paced)
{
    const std::string stream = uploadStream(file);
    std::string_view line;
    if (pacing == Pacing::Ahead) {
        // The floor server answers ".OK" and then the verdict, whenever the stream came.
        if (!sendAll(session.link, "PUT " + name + "\r\n" + stream) || !session.reader.next(line) || line != ".OK"
            || !session.reader.next(line))
            return false;
        return line.substr(0, 3) == ".OK";
    }
    if (!sendAll(session.link, "PUT " + name + "\r\n") || !session.reader.next(line) || line != ".OK")
        return false;
    std::string verdict;
    const bool sent = pacing == Pacing::Whole ? sendWhole(session.link, session.reader, stream, verdict)
                                              : sendPaced(session.link, session.reader, stream, verdict);
    return sent && verdict.substr(0, 3) == ".OK";
}

int handinMain(int port, const std::string &user, const std::string &password, char **files, int count,
               Pacing pacing)
{
    Session session(openLink(port));
    if (session.fd < 0 || !login(session, user, password))
        fail("login");
    std::printf("handin");
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (!handIn(session, bareName(files[i]), readFile(files[i]), pacing))
            fail("hand-in refused");
        std::printf(" %.3f", secondsSince(start) * 1000);
    }
    std::printf("\n");
    sendAll(session.link, "CLOSE\r\n");
    return 0;
}

int downloadMain(int port, const std::string &user, const std::string &password, const std::string &name,
                 const std::string &target, double cap)
{
    Session session(openLink(port));
    if (session.fd < 0 || !login(session, user, password))
        fail("login");
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        fail("create");
    std::vector<unsigned char> buffer(64 * 1024);
    std::size_t filled = 0;
    unsigned long long size = 0;
    uint16_t sum = 0;
    bool capped = false;
    bool ended = false;
    auto flush = [&] {
        if (::write(out, buffer.data(), filled) != ssize_t(filled))
            fail("write");
        filled = 0;
    };
    const auto start = Clock::now();
    sendAll(session.link, "GET " + name + "\r\n");
    std::string_view line;
    while (!ended && session.reader.next(line)) {
        if (line.substr(0, 4) == ".END") {
            flush();
            sendAll(session.link, ".OK " + std::to_string(size) + ' ' + std::to_string(sum) + " \r\n");
            ended = true;
            break;
        }
        if (line.substr(0, 6) == ".ERROR")
            fail("the server refused the file");
        if (buffer.size() - filled < line.size() / 2)
            flush();
        if (!decodeHex(line, buffer.data() + filled, sum))
            fail("bad file data");
        filled += line.size() / 2;
        size += line.size() / 2;
        if ((size & 0xfffff) < line.size() / 2 && secondsSince(start) > cap) {
            capped = true;
            break;
        }
    }
    if (!ended && !capped)
        fail("the connection ended before the end line");
    flush();
    const double seconds = secondsSince(start);
    ::close(out);
    std::printf("download %llu %.6f %d %ld\n", size, seconds, capped ? 1 : 0, peakKilobytes());
    return 0;
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = std::size_t(std::max(0.0, share * double(values.size()) - 1e-9));
    return values[std::min(index, values.size() - 1)];
}

std::string loadUser(int index)
{
    char name[16];
    std::snprintf(name, sizeof name, "load%03d", index + 1);
    return name;
}

constexpr uint32_t honestAddress(int index)
{
    return (127u << 24) | (1u << 16) | uint32_t(index / 250) << 8 | uint32_t(index % 250 + 1);
}
constexpr uint32_t HoarderAddress = (127u << 24) | (2u << 16) | 1;
constexpr uint32_t GuesserAddress = (127u << 24) | (3u << 16) | 1;

// What the attackers of a siege did.
struct Siege
{
    std::atomic<bool> done{false};
    std::atomic<int> held{0};
    std::atomic<int> tried{0};
    std::atomic<int> guesses{0};
    std::vector<std::thread> threads;
    std::mutex keptLock;
    std::vector<std::unique_ptr<Session>> kept;

    void start(int port)
    {
        // The hoarder logs in again and again and keeps whatever it is given, up to 1000.
        for (int i = 0; i < 16; ++i) {
            threads.emplace_back([this, port] {
                while (!done && held < 1000) {
                    auto session = std::make_unique<Session>(openLink(port, HoarderAddress));
                    ++tried;
                    if (session->fd >= 0 && login(*session, "hoard", "pw-hoard")) {
                        ++held;
                        std::lock_guard lock(keptLock);
                        kept.push_back(std::move(session));
                    }
                }
            });
        }
        // The guesser tries one name's passwords as fast as the server answers.
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([this, port] {
                while (!done) {
                    Session session(openLink(port, GuesserAddress));
                    if (session.fd >= 0 && sendAll(session.link, "load001\r\nnot-the-password\r\n")) {
                        std::string_view line;
                        while (session.reader.next(line)) { }
                    }
                    ++guesses;
                }
            });
        }
    }
    void stop()
    {
        done = true;
        {
            std::lock_guard lock(keptLock);
            for (auto &session : kept)
                ::shutdown(session->fd, SHUT_RDWR); // wakes the threads waiting on them
        }
        for (std::thread &thread : threads)
            thread.join();
    }
};

int loadMain(int port, const std::string &root, const std::string &className, int count, bool siege)
{
    // One logged-in connection that does nothing but ask SYNC: how long it waits is how
    // long the server leaves an idle user stuck behind the others.
    std::atomic<bool> done{false};
    std::atomic<bool> idleReady{false};
    double longestStall = 0;
    std::thread idle([&] {
        Session session(openLink(port));
        if (session.fd < 0 || !login(session, "idle", "pw-idle"))
            fail("idle login");
        idleReady = true;
        std::string_view line;
        while (!done) {
            const auto start = Clock::now();
            if (!sendAll(session.link, "SYNC\r\n") || !session.reader.next(line) || line != ".SYNC")
                fail("idle SYNC");
            longestStall = std::max(longestStall, secondsSince(start) * 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    while (!idleReady)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    Siege attackers;
    if (siege)
        attackers.start(port);

    std::vector<double> logins(std::size_t(count), -1);
    std::vector<double> handins(std::size_t(count), -1);
    std::mutex gate;
    std::condition_variable opened;
    bool go = false;
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i) {
        clients.emplace_back([&, i] {
            const std::vector<unsigned char> file = patternFile(HandinSize, uint64_t(i) + 1);
            {
                std::unique_lock lock(gate);
                opened.wait(lock, [&] { return go; });
            }
            const auto start = Clock::now();
            Session session(openLink(port, honestAddress(i)));
            if (session.fd < 0 || !login(session, loadUser(i), "pw-" + loadUser(i)))
                return;
            logins[std::size_t(i)] = secondsSince(start) * 1000;
            const auto put = Clock::now();
            if (!handIn(session, "handin.bin", file))
                return;
            handins[std::size_t(i)] = secondsSince(put) * 1000;
            sendAll(session.link, "CLOSE\r\n");
        });
    }
    const auto start = Clock::now();
    {
        std::lock_guard lock(gate);
        go = true;
    }
    opened.notify_all();
    for (std::thread &client : clients)
        client.join();
    const double total = secondsSince(start);
    done = true;
    idle.join();
    const int held = attackers.held; // while the honest clients ran; more may log in as the attack stops
    if (siege)
        attackers.stop();

    int intact = 0;
    int failed = 0;
    std::vector<double> loginTimes;
    std::vector<double> handinTimes;
    for (int i = 0; i < count; ++i) {
        if (handins[std::size_t(i)] < 0) {
            ++failed;
            continue;
        }
        loginTimes.push_back(logins[std::size_t(i)]);
        handinTimes.push_back(handins[std::size_t(i)]);
        if (readFile(root + '/' + className + '/' + loadUser(i) + "/handin.bin") == patternFile(HandinSize, uint64_t(i) + 1))
            ++intact;
    }
    std::printf("load %.3f %.1f %.1f %.1f %.1f %.1f %d %d", total, percentile(loginTimes, 0.5),
                percentile(loginTimes, 0.99), percentile(handinTimes, 0.5), percentile(handinTimes, 0.99),
                longestStall, intact, failed);
    if (siege)
        std::printf(" %d %d %d", held, attackers.tried.load(), attackers.guesses.load());
    std::printf("\n");
    return 0;
}

std::string rushUser(int index)
{
    char name[16];
    std::snprintf(name, sizeof name, "rush%03d", index + 1);
    return name;
}

// A hand-in of `file`, the stream whole behind the PUT's ".OK"; the verdict, or the refusal
// of the PUT, or nothing when the connection failed.
std::string handInVerdict(Session &session, const std::string &name, const std::vector<unsigned char> &file)
{
    std::string_view line;
    if (!sendAll(session.link, "PUT " + name + "\r\n") || !session.reader.next(line))
        return {};
    if (line != ".OK")
        return std::string(line);
    std::string verdict;
    return sendWhole(session.link, session.reader, uploadStream(file), verdict) ? verdict : std::string();
}

int rushMain(int port, int count, int64_t closesMs, int64_t firstMs, int64_t lastMs)
{
    using SystemClock = std::chrono::system_clock;
    constexpr std::size_t RushFileSize = 10 * 1024;
    std::vector<double> toVerdict(std::size_t(count), -1);
    std::vector<double> logins(std::size_t(count), -1);
    std::vector<int> outcome(std::size_t(count), 0); // 1 stored, 2 judged late, 3 failed
    std::vector<char> inTime(std::size_t(count), 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i) {
        clients.emplace_back([&, i] {
            const std::vector<unsigned char> file = patternFile(RushFileSize, uint64_t(i) + 1);
            const int64_t before = count > 1 ? firstMs + (lastMs - firstMs) * i / (count - 1) : firstMs;
            std::this_thread::sleep_until(SystemClock::time_point(std::chrono::milliseconds(closesMs - before)));
            const int64_t pressed = std::chrono::duration_cast<std::chrono::milliseconds>(
                SystemClock::now().time_since_epoch()).count();
            inTime[std::size_t(i)] = pressed < closesMs;
            const auto start = Clock::now();
            Session session(openLink(port, (127u << 24) | (4u << 16) | uint32_t(i / 250) << 8 | uint32_t(i % 250 + 1)));
            if (session.fd < 0 || !login(session, rushUser(i), "pw-" + rushUser(i))) {
                outcome[std::size_t(i)] = 3;
                return;
            }
            logins[std::size_t(i)] = secondsSince(start) * 1000;
            const std::string verdict = handInVerdict(session, "essay.txt", file);
            toVerdict[std::size_t(i)] = secondsSince(start) * 1000;
            outcome[std::size_t(i)] = verdict.substr(0, 3) == ".OK" ? 1
                : verdict.find(" closed at ") != std::string::npos ? 2 : 3;
            sendAll(session.link, "CLOSE\r\n");
        });
    }
    for (std::thread &client : clients)
        client.join();
    int started = 0;
    int late = 0;
    int failed = 0;
    std::vector<double> times;
    std::vector<double> loginTimes;
    for (int i = 0; i < count; ++i) {
        started += inTime[std::size_t(i)];
        late += inTime[std::size_t(i)] && outcome[std::size_t(i)] == 2;
        failed += outcome[std::size_t(i)] == 3;
        if (toVerdict[std::size_t(i)] >= 0)
            times.push_back(toVerdict[std::size_t(i)]);
        if (logins[std::size_t(i)] >= 0)
            loginTimes.push_back(logins[std::size_t(i)]);
    }
    std::printf("rush %d %d %d %.1f %.1f %.1f\n", started, late, failed, percentile(times, 0.5), percentile(times, 0.99),
                percentile(loginTimes, 0.99));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 2 && std::string(argv[1]) == "--tls") {
        g_tls = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(g_tls, TLS1_2_VERSION);
        SSL_CTX_set_verify(g_tls, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_locations(g_tls, argv[2], nullptr) != 1)
            fail("--tls: the file of certificates to trust");
        argv += 2;
        argc -= 2;
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "handin" || mode == "handin-whole" || mode == "handin-ahead") && argc >= 6) {
        const Pacing pacing = mode == "handin-whole" ? Pacing::Whole : mode == "handin-ahead" ? Pacing::Ahead : Pacing::Paced;
        return handinMain(std::atoi(argv[2]), argv[3], argv[4], argv + 5, argc - 5, pacing);
    }
    if (mode == "download" && argc == 8)
        return downloadMain(std::atoi(argv[2]), argv[3], argv[4], argv[5], argv[6], std::atof(argv[7]));
    if (mode == "load" && (argc == 6 || (argc == 7 && std::string(argv[6]) == "siege")))
        return loadMain(std::atoi(argv[2]), argv[3], argv[4], std::atoi(argv[5]), argc == 7);
    if (mode == "rush" && argc == 7)
        return rushMain(std::atoi(argv[2]), std::atoi(argv[3]), std::atoll(argv[4]), std::atoll(argv[5]),
                        std::atoll(argv[6]));
    std::fprintf(stderr, "usage: see the top of floor_client.cpp\n");
    return 2;
}
