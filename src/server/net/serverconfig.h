// What one running server is told at start. The delays are settings rather than constants
// so that tests can run them in milliseconds.
#pragma once

#include "server/accounts/passwordchecker.h"
#include "server/course/sandbox.h"
#include "server/storage/quota.h"
#include "server/storage/storage.h"
#include "wire/announcement.h"
#include "wire/uploadstream.h"

#include <QHostAddress>
#include <QtGlobal>

#include <chrono>

namespace server {

class CheckRunner;
class ClassesFile;
class ReceiptSigner;
class TlsCertificate;

struct Endpoint
{
    QHostAddress address;
    quint16 port = 0; // 0 picks a free one
};

// What one connection can make the server hold in memory, input and output together,
// whatever its client sends or leaves unread:
//
//   read ahead from the socket, not yet taken          ReadAhead                 16 KiB
//   taken to be cut into lines                         InputPiece + 2 lines      16 KiB + 2 maxLineLength
//   replies the client has not taken                   outputHighWater + a reply 32 KiB + a reply
//   a file being received: a block not yet written      UploadBlock               16 KiB
//   a file being sent: a block read from disk           DownloadBlock             16 KiB
//   and its text before it joins the replies            2 digits a byte, CR LF    33 KiB
//   a hand-in's check: the start of its output          CheckOutput                1 KiB
//
//   through TLS, in the TLS library: a record coming    Tls                       64 KiB
//     in and one going out (16 KiB of text each, with
//     header and tag), the connection's state and keys
//
//   through TLS, idle: the state and keys alone         TlsIdle                   24 KiB
//
//   behind a balancer, before its header is whole:     ProxyHeaderMaxSize        2064 bytes
//     the header so far, and no buffer else
//
// The TLS library lets a connection's record buffers go while they are empty, so that a
// thousand idle connections do not hold 32 KiB more each there (with OpenSSL 3.0 the state
// of one is about 14 KiB; tests/server/net/tst_tlsmemory.cpp counts what the library
// allocates).
//
// A check's output is read on a worker, where all but its start is counted and dropped
// (sandbox.h); the verdict made of it is a line of at most 200 characters.
//
// Each buffer is allocated in steps of 4 KiB (wire/bytebuffer.h), which a bound may round
// up to. A reply beyond the high-water mark is the answer to the one line handled before the
// mark was looked at again: a few dozen bytes, but for a listing (about 300 bytes a file
// at most, for quota.maxFiles files). A download's block is read only as far as its text
// fits under the mark.
struct ConnectionMemory
{
    static constexpr qint64 ReadAhead = 16 * 1024;
    static constexpr qint64 InputPiece = 16 * 1024;
    static constexpr qint64 UploadBlock = UploadWriteBlock;
    static constexpr qint64 DownloadBlock = 16 * 1024;
    static constexpr qint64 Tls = 64 * 1024;
    static constexpr qint64 TlsIdle = 24 * 1024;
    static constexpr qint64 CheckOutput = SandboxOutputKept;
};

struct ServerConfig
{
    // Only this machine can reach the default; the port is the client's default one.
    Endpoint listen{QHostAddress(QHostAddress::LocalHost), 5166};
    // Largest file a PUT may store, in bytes; the client refuses larger files itself.
    qint64 maxUpload = wire::MaxUploadSize;
    // The greeting announces what our clients may use beyond the plain protocol (the whole
    // upload stream without "#SYNC", maxUpload, verdicts meant to be read: see
    // wire/announcement.h). Off, every client speaks the plain protocol.
    bool announceExtensions = true;
    // What each student may keep in each class: 100 files, 10 MiB (binary, as the client's
    // 100 KB upload limit is 102400 bytes).
    Quota quota{100, 10 * 1024 * 1024};
    // A connection that sends nothing for this long is closed; zero keeps it open for ever.
    // Longer than the client's own six-minute idle logout, so an idle client leaves first.
    std::chrono::milliseconds idleTimeout = std::chrono::minutes(10);
    // At most this many connections are open at once; more are told the server is busy.
    int maxConnections = 1000;
    // Of those, one student may have this many logged in at once (a window at home, one in
    // the lab, a retry after a lost connection not yet noticed by the server)...
    int maxSessionsPerUser = 4;
    // ...and one address this many that have not logged in yet: enough for a lab behind one
    // address logging in at once, a small share of maxConnections.
    int maxPendingPerAddress = 32;
    // A connection that has not logged in this long after it was made is closed.
    std::chrono::milliseconds loginTimeout = std::chrono::seconds(30);
    // An upload must end this long after its PUT at the latest: one kept open past the late
    // window would otherwise be stored as though handed in when it began. Its verdict is a
    // refusal; the earlier hand-in stays.
    std::chrono::milliseconds maxUploadTime = std::chrono::seconds(120);
    // Of the connections of one address that never log in, this many a window are logged
    // connect and close; the rest are counted in one line at the end of the window.
    int connectsLoggedPerWindow = 5;
    std::chrono::milliseconds connectLogWindow = std::chrono::minutes(1);
    // The users and classes files are looked at this often (filestamp.h) besides when the
    // system says they changed, which it does not for a change made on another machine to
    // a file on a shared file system.
    std::chrono::milliseconds filesCheckInterval = std::chrono::seconds(5);
    // Whether the system is asked to tell of those changes (inotify); off, only the periodic
    // look finds them, as on a shared file system. For tests.
    bool watchFiles = true;
    // When connections cannot be accepted (no file descriptors left), the server tries again
    // after this long, or as soon as a connection closes.
    std::chrono::milliseconds acceptRetryDelay = std::chrono::seconds(1);
    // A failed login is answered only after this delay, to slow down guessing.
    std::chrono::milliseconds failedLoginDelay = std::chrono::seconds(1);
    // The pool that checks passwords, and how failed logins slow an address down.
    PasswordCheckConfig passwords;
    // Threads that store hand-ins and delete files (their flushes, renames and waits for a
    // folder's lock), beside the sessions' event loop: a commit that waits for another
    // server's lock, or for a slow shared file system, holds up only its own session and at
    // most the commits queued behind this many.
    int storageThreads = 16;
    // The longest line the protocol needs is "PUT " with a 255-byte name; anything far
    // beyond that is not a client of ours, and its connection is ended.
    qsizetype maxLineLength = 4096;
    // A connection's input is read only while less than this waits to be sent to it, and a
    // download is read from disk on the same terms (see ConnectionMemory).
    qint64 outputHighWater = 32 * 1024;
    // A connection has this many of its lines handled in one turn of the event loop, then
    // waits for the next, so that a client that sends many at once cannot hold up the others.
    // More than a paced upload batch (five data lines and "#SYNC"), which never has to wait;
    // a whole upload stream sent at once is taken this many lines a turn.
    int linesPerTurn = 32;
    // The deadlines of the classes, read again as the file changes; none when null.
    ClassesFile *classes = nullptr;
    // The listener's certificate and key, read again as they change; plain text when null.
    TlsCertificate *tls = nullptr;
    // Where the classes' checks run; a class with a check takes no hand-in when null.
    CheckRunner *checks = nullptr;
    // Signs a receipt of each verdict on a hand-in, which a client that asks gets with
    // RECEIPT (wire/signedreceipt.h); no receipts when null.
    const ReceiptSigner *receipts = nullptr;
    // Behind a load balancer: every connection to the listener begins with the balancer's
    // PROXY protocol header (proxyheader.h), read before the TLS handshake and the greeting,
    // and the client it names is the one the log, the limits per address and the failed
    // logins' slowing down see. A connection without a valid header within loginTimeout is
    // refused. Only the balancer may be able to reach such a listener: the header is taken
    // at its word. The plain listener beside a TLS one (HandinServer::listenPlain) expects
    // the header only with plainProxyProtocol, so that each can be behind the balancer or not.
    bool proxyProtocol = false;
    bool plainProxyProtocol = false;

    // What the greeting announces, when it announces anything (wire/announcement.h).
    wire::Announcement announcement() const
    {
        return {wire::WholeStream, maxUpload, true, true, receipts != nullptr};
    }

    // The most one connection holds in its buffers (see ConnectionMemory), with
    // `longestReply` the longest answer to one line; through TLS, ConnectionMemory::Tls
    // more in the library.
    qint64 connectionMemoryBound(qint64 longestReply) const
    {
        constexpr qint64 BlockText = ConnectionMemory::DownloadBlock / 32 * 66 + 66;
        constexpr qint64 Steps = 4 * 4096; // a step of rounding for each buffer that grows
        return ConnectionMemory::ReadAhead + ConnectionMemory::InputPiece + 2 * maxLineLength + outputHighWater
            + longestReply + ConnectionMemory::UploadBlock + ConnectionMemory::DownloadBlock + BlockText
            + ConnectionMemory::CheckOutput + Steps;
    }
};

} // namespace server
