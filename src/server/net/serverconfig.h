// What one running server is told at start. The delays are settings rather than constants
// so that tests can run them in milliseconds.
#pragma once

#include "server/accounts/passwordchecker.h"
#include "server/storage/quota.h"
#include "wire/uploadstream.h"

#include <QHostAddress>
#include <QtGlobal>

#include <chrono>

namespace server {

class ClassesFile;

struct Endpoint
{
    QHostAddress address;
    quint16 port = 0; // 0 picks a free one
};

struct ServerConfig
{
    // Only this machine can reach the default; the port is the client's default one.
    Endpoint listen{QHostAddress(QHostAddress::LocalHost), 5166};
    // Largest file a PUT may store, in bytes; the client refuses larger files itself.
    qint64 maxUpload = wire::MaxUploadSize;
    // What each student may keep in each class: 100 files, 10 MiB (binary, as the client's
    // 100 KB upload limit is 102400 bytes).
    Quota quota{100, 10 * 1024 * 1024};
    // A connection that sends nothing for this long is closed; zero keeps it open for ever.
    // Longer than the client's own six-minute idle logout, so an idle client leaves first.
    std::chrono::milliseconds idleTimeout = std::chrono::minutes(10);
    // At most this many connections are open at once; more are told the server is busy.
    int maxConnections = 1000;
    // A connection that has not logged in this long after it was made is closed.
    std::chrono::milliseconds loginTimeout = std::chrono::seconds(30);
    // When connections cannot be accepted (no file descriptors left), the server tries again
    // after this long, or as soon as a connection closes.
    std::chrono::milliseconds acceptRetryDelay = std::chrono::seconds(1);
    // A failed login is answered only after this delay, to slow down guessing.
    std::chrono::milliseconds failedLoginDelay = std::chrono::seconds(1);
    // The pool that checks passwords, and how failed logins slow an address down.
    PasswordCheckConfig passwords;
    // The longest line the protocol needs is "PUT " with a 255-byte name; anything far
    // beyond that is not a client of ours, and its connection is ended.
    qsizetype maxLineLength = 4096;
    // A connection's input is read only while less than this waits to be sent to it, and a
    // download is read from disk on the same terms: a client that does not read its replies
    // cannot make the server hold more than about this much for it.
    qint64 outputHighWater = 64 * 1024;
    // A connection has this many of its lines handled in one turn of the event loop, then
    // waits for the next, so that a client that sends many at once cannot hold up the others.
    // More than a paced upload batch (five data lines and "#SYNC"), which never has to wait.
    int linesPerTurn = 32;
    // The deadlines of the classes, read again as the file changes; none when null.
    ClassesFile *classes = nullptr;
};

} // namespace server
