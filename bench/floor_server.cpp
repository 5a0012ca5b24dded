// The floor server: the hand-in server's lines at the least cost that still does the job.
// One thread per connection, blocking sockets, any user name and password accepted.
//
//   floor_server --root DIR [--listing FILE] [--poll yes]
//
// With --poll yes every read of a connection first waits in poll() on the connection and on a
// wake-up descriptor, as a server that serves all its connections from one event loop must:
// a reference for what that way of waiting costs, not a floor.
//
// Prints "port N" on standard output once it listens on 127.0.0.1. PUT keeps the file in
// memory and stores it as parvel-server does, durably (temporary file, fsync, rename,
// fsync of the folder); GET streams DIR/name as download lines, 64 KiB of file a send. DIR
// answers with the lines of the listing file as they stand (the bench writes them in the
// order it wants to measure), then ".OK".
#include "floor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/eventfd.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace floorbench;

namespace {

std::string g_root;
std::string g_listing;
int g_wakeUp = -1; // with --poll yes; never written, as no other thread needs to wake a reader

bool syncFolder(const std::string &folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool store(const std::string &name, const std::vector<unsigned char> &bytes)
{
    std::string temp = g_root + "/.upload-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) && ::fsync(fd) == 0;
    ::close(fd);
    ok = ok && ::rename(temp.c_str(), (g_root + '/' + name).c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok && syncFolder(g_root);
}

// The lines after ".OK" to PUT, up to and including the end line; answers "#SYNC" on the way.
std::string receive(int fd, LineReader &reader, const std::string &name)
{
    std::vector<unsigned char> file;
    uint16_t sum = 0;
    std::string_view line;
    while (reader.next(line)) {
        if (line == "#SYNC") {
            sendAll(fd, ".SYNC\r\n");
            continue;
        }
        if (line.substr(0, 5) == ".END ") {
            unsigned long long size = 0;
            unsigned sent = 0;
            if (std::sscanf(std::string(line).c_str(), ".END %llu %u", &size, &sent) != 2
                || size != file.size() || sent != sum)
                return ".ERROR the size or byte sum does not match the data received";
            return store(name, file) ? ".OK" : ".ERROR the server could not store the file";
        }
        const std::size_t at = file.size();
        file.resize(at + line.size() / 2);
        if (!decodeHex(line, file.data() + at, sum))
            return ".ERROR bad data";
    }
    return {};
}

void download(int fd, const std::string &name)
{
    const int file = ::open((g_root + '/' + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        sendAll(fd, ".ERROR no such file\r\n");
        return;
    }
    std::vector<unsigned char> block(64 * 1024);
    std::string text;
    uint16_t sum = 0;
    unsigned long long size = 0;
    for (;;) {
        const ssize_t got = ::read(file, block.data(), block.size());
        if (got <= 0)
            break;
        text.clear();
        appendHexLines(text, block.data(), std::size_t(got), sum);
        size += std::size_t(got);
        if (!sendAll(fd, text))
            break;
    }
    ::close(file);
    sendAll(fd, ".END " + std::to_string(size) + ' ' + std::to_string(sum) + "\r\n");
}

void serve(int fd)
{
    noDelay(fd);
    LineReader reader(fd);
    reader.pollBeforeEachRead(g_wakeUp);
    std::string_view line;
    sendAll(fd, "Floor server ready\r\n");
    if (!reader.next(line) || !reader.next(line)) {
        ::close(fd);
        return;
    }
    sendAll(fd, ".OK\r\nFloor Student\r\nBENCH\r\n.OK\r\n");
    while (reader.next(line)) {
        const std::size_t blank = line.find(' ');
        const std::string_view word = line.substr(0, blank);
        const std::string argument(blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1));
        if (line == "SYNC" || line == "#SYNC") {
            sendAll(fd, ".SYNC\r\n");
        } else if (line == "DIR") {
            sendAll(fd, g_listing + ".OK\r\n");
        } else if (word == "CLASS") {
            sendAll(fd, ".OK\r\n");
        } else if (word == "PUT") {
            sendAll(fd, ".OK\r\n");
            const std::string verdict = receive(fd, reader, argument);
            if (verdict.empty() || !sendAll(fd, verdict + "\r\n"))
                break;
        } else if (word == "GET") {
            download(fd, argument);
        } else if (line == "CLOSE") {
            break;
        } else if (line.substr(0, 3) != ".OK") { // a download's receipt gets no answer
            sendAll(fd, ".ERROR unknown command\r\n");
        }
    }
    ::close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--root") {
            g_root = argv[i + 1];
        } else if (option == "--poll" && std::string_view(argv[i + 1]) == "yes") {
            g_wakeUp = eventfd(0, EFD_CLOEXEC);
        } else if (option == "--listing") {
            std::ifstream in(argv[i + 1], std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            g_listing = text.str();
        }
    }
    if (g_root.empty()) {
        std::fprintf(stderr, "usage: floor_server --root DIR [--listing FILE] [--poll yes]\n");
        return 2;
    }
    const int listener = listenOnLoopback(512);
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd >= 0)
            std::thread(serve, fd).detach();
    }
}
