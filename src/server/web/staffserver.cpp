/*
 * Routes a browser's request to a page, a CSV file or an archive, and keeps the sign-ins that
 * decide who gets one. handleRequest answers the style sheet, sign-in and sign-out before it asks
 * for a session; for the rest memberOf turns the cookie into a staff account. Two answers outlive
 * the call: signIn waits for the password checker and sendArchive for a worker, so both share
 * ownership of the responder and check that the socket still exists before they write. The
 * sign-ins are shared through m_sessions: newSession adds, memberOf looks up and drops expired
 * ones, signOut removes.
 */
#include "server/web/staffserver.h"

#include "server/common/wipe.h"
#include "server/course/classesfile.h"
#include "server/storage/storage.h"
#include "server/web/classarchive.h"
#include "server/web/staffpages.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>

#include <unistd.h>

namespace server::web {

namespace {

constexpr char CookieName[] = "parvel_staff";
// A download is read from disk only as far as this much waits to be sent.
constexpr qint64 DownloadWindow = 256 * 1024;

using Status = QHttpServerResponder::StatusCode;

// The session token the browser sent, or empty when there is no such cookie; memberOf takes empty
// as not signed in.
QByteArray tokenOf(const QHttpServerRequest &request)
{
    for (const auto &[key, value] : request.headers()) {
        if (key.compare("Cookie", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray &pair : value.split(';')) {
            const QByteArray trimmed = pair.trimmed();
            // The '=' is part of the comparison, so that a cookie whose name merely begins the
            // same, "parvel_staff2=x", does not match.
            if (trimmed.startsWith(CookieName + QByteArray("=")))
                return trimmed.sliced(qstrlen(CookieName) + 1);
        }
    }
    return {};
}

// The value of `name` in a form as browsers send it (application/x-www-form-urlencoded),
// where a blank is '+'.
QByteArray formField(const QByteArray &body, QByteArrayView name)
{
    for (const QByteArray &pair : body.split('&')) {
        const qsizetype equals = pair.indexOf('=');
        // The first pair of that name wins, and a pair without '=' is passed over. A missing field
        // and an empty one both come out as an empty value.
        if (equals >= 0 && QByteArrayView(pair).first(equals) == name) {
            QByteArray value = pair.sliced(equals + 1);
            // Must come before the percent-decoding, or a real plus would turn into a blank:
            // "a+b%2B" becomes "a b%2B" and then "a b+".
            value.replace('+', ' ');
            return QByteArray::fromPercentEncoding(value);
        }
    }
    return {};
}

// The decoded segments of the path. Empty ones are dropped, so "/class//C/" is the same as
// "/class/C", and "/" gives an empty list, which handleRequest takes as the index page.
QList<QByteArray> pathOf(const QHttpServerRequest &request)
{
    QList<QByteArray> segments;
    // Split while still encoded, then decode each segment: "/class/a%2Fb" gives "class" and "a/b",
    // where decoding first would make three segments of it.
    for (const QString &segment : request.url().path(QUrl::FullyEncoded).split(u'/', Qt::SkipEmptyParts))
        segments.append(QByteArray::fromPercentEncoding(segment.toLatin1()));
    return segments;
}

} // namespace

// What one answer is: its status, its body and the headers it has beyond the ones every
// answer has.
struct StaffServer::Reply
{
    Status status = Status::Ok;
    QByteArray contentType = "text/html; charset=utf-8";
    QByteArray body;
    QList<std::pair<QByteArray, QByteArray>> headers;

    static Reply redirect(const QByteArray &to)
    {
        // See Other makes the browser fetch the target with GET, also after the POST of a sign-in
        // or sign-out.
        return {Status::SeeOther, "text/plain; charset=utf-8", {}, {{"Location", to}}};
    }
    // One answer for an unknown path, another member's class and an unknown student, so that it
    // does not tell which of them it was.
    static Reply notFound()
    {
        return {Status::NotFound, "text/html; charset=utf-8", messagePage("Not found", "There is no such page among yours."), {}};
    }
};

// Accounts, storage and classes are held by reference or pointer, not copied. The password checker
// is given the staff accounts alone; m_users serves the reports and the archive.
StaffServer::StaffServer(Accounts &staff, const Accounts *users, const Storage &storage, ClassesFile *classes,
                         const CheckRunner *checks, TlsCertificate *certificate, const StaffConfig &config,
                         QObject *parent)
    : QAbstractHttpServer(parent),
      m_staff(staff),
      m_users(users),
      m_storage(storage),
      m_classes(classes),
      m_checks(checks),
      m_config(config),
      m_listener(new StaffListener(config.limits, certificate, this)),
      m_checker(staff, config.passwords),
      m_journal(storage)
{
    // Session expiry is measured on this clock, so it has to run before the first sign-in.
    m_clock.start();
    connect(m_listener, &StaffListener::logLine, this, &StaffServer::logLine);
}

StaffServer::~StaffServer() = default;

Result<> StaffServer::listen(const QHostAddress &address, quint16 port)
{
    // Checked before anything is opened, so a refused address never has a listening socket.
    if (!m_listener->usesTls() && !address.isLoopback())
        return Failure{QStringLiteral("the staff page speaks plain text only on a loopback address, for a reverse "
                                      "proxy; give the server --tls-cert and --tls-key")};
    // The certificate is loaded before the port opens, so that a bad one is reported as a failure
    // here and not at the first connection.
    if (QString why; m_listener->usesTls() && !m_listener->loadCertificate(&why))
        return Failure{why};
    if (!m_listener->listen(address, port))
        return Failure{m_listener->errorString()};
    // Comes after listen(), since QAbstractHttpServer takes over only a TCP server that is already
    // listening.
    bind(m_listener);
    return {};
}

// The time the class reports are made for. Sessions and the sign-in delay use elapsed timers
// instead and do not depend on it.
QDateTime StaffServer::now() const
{
    return courseNow(m_classes);
}

// What the reports read from, put together anew for a request. The classes file is reloaded first
// if it changed, so an edit shows on the next page without a restart.
CourseView StaffServer::view()
{
    if (m_classes)
        (void)m_classes->reloadIfChanged(); // the hand-in sessions log what is wrong with it
    return {&m_storage, m_users, m_classes, m_checks, &m_journal};
}

void StaffServer::send(QHttpServerResponder &responder, const Reply &reply) const
{
    writeHead(responder, reply, reply.body.size());
    responder.writeBody(reply.body);
}

// The length is given apart from reply.body because sendArchive sends a body that is never held in
// a Reply. Headers particular to one answer, such as Location or Set-Cookie, come last.
void StaffServer::writeHead(QHttpServerResponder &responder, const Reply &reply, qint64 length) const
{
    responder.writeStatusLine(reply.status);
    responder.writeHeader("Content-Type", reply.contentType);
    responder.writeHeader("Content-Length", QByteArray::number(length));
    responder.writeHeader("Content-Security-Policy",
                          "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
                          "frame-ancestors 'none'; base-uri 'none'");
    responder.writeHeader("X-Frame-Options", "DENY");
    responder.writeHeader("X-Content-Type-Options", "nosniff");
    responder.writeHeader("Referrer-Policy", "no-referrer");
    responder.writeHeader("Cross-Origin-Opener-Policy", "same-origin");
    responder.writeHeader("Cross-Origin-Resource-Policy", "same-origin");
    responder.writeHeader("Cache-Control", "no-store");
    // Left out on plain text, where browsers ignore it. The age is in seconds: 31536000 / 86400 =
    // 365 days.
    if (m_listener->usesTls())
        responder.writeHeader("Strict-Transport-Security", "max-age=31536000");
    for (const auto &[key, value] : reply.headers)
        responder.writeHeader(key, value);
}

// Null means not signed in: no cookie, an unknown or expired token, or a user no longer in the
// staff file. The account belongs to m_staff, which a later request may reload, so use it within
// the current request and do not store it.
const Account *StaffServer::memberOf(const QHttpServerRequest &request)
{
    const QByteArray token = tokenOf(request);
    const auto session = m_sessions.find(token);
    if (token.isEmpty() || session == m_sessions.end())
        return nullptr;
    // An expired session is removed when it is next used; those that are never used again stay
    // until newSession needs room. With the default 8 hours, a sign-in at 1000 ms ends at 28801000
    // ms, that millisecond included.
    if (session->expiresAt <= m_clock.elapsed()) {
        m_sessions.erase(session);
        return nullptr;
    }
    (void)m_staff.reloadIfChanged();
    return m_staff.find(session->user); // a member taken out of the file is out at once
}

// Stores a session for `user` and returns its token, making room first when the table is full.
// Call it only after the password check has succeeded, since the token alone admits its holder.
QByteArray StaffServer::newSession(const QByteArray &user)
{
    const qint64 now = m_clock.elapsed();
    if (m_sessions.size() >= m_config.maxSessions) {
        // Expired sessions go first, so that a live one is signed out only if that freed no place.
        m_sessions.removeIf([now](const auto &session) { return session.value().expiresAt <= now; });
        while (m_sessions.size() >= m_config.maxSessions) {
            // Sessions share one lifetime and are not extended by use, so the earliest expiry is
            // the earliest sign-in. With the default limit, 10000 live sessions lose one and the
            // new one makes 10000 again.
            auto oldest = std::min_element(m_sessions.begin(), m_sessions.end(),
                                           [](const Session &a, const Session &b) { return a.expiresAt < b.expiresAt; });
            m_sessions.erase(oldest);
        }
    }
    // Left uninitialised because the next statement fills it whole, as eight 32-bit numbers from
    // the system's generator.
    QByteArray random(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(random.data()),
                                         reinterpret_cast<quint32 *>(random.data() + random.size()));
    // The URL alphabet without padding gives 43 characters, none of them '=' or ';', so the token
    // stands in a cookie unquoted and tokenOf gets it back unchanged.
    const QByteArray token = random.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    m_sessions.insert(token, {user, now + m_config.sessionLifetime.count()});
    return token;
}

// The order of the tests is the access rule: what comes before memberOf is open to anyone, what
// follows needs a session. Each branch answers, or hands the responder on to be answered later,
// and returns true, so Qt does not go on to missingHandler.
bool StaffServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    // Shared, because signIn and sendArchive answer after this call has returned.
    auto responder = std::make_shared<QHttpServerResponder>(makeResponder(request, socket));
    const QList<QByteArray> path = pathOf(request);
    const bool get = request.method() == QHttpServerRequest::Method::Get;
    const bool post = request.method() == QHttpServerRequest::Method::Post;
    if (path == QList<QByteArray>{"style.css"} && get) {
        send(*responder, {Status::Ok, "text/css; charset=utf-8", StyleSheet, {}});
        return true;
    }
    if (path == QList<QByteArray>{"login"}) {
        if (post)
            signIn(request, responder);
        else if (get)
            send(*responder, {Status::Ok, "text/html; charset=utf-8", loginPage(false), {}});
        else
            send(*responder, {Status::MethodNotAllowed, "text/plain; charset=utf-8", "GET or POST\n", {{"Allow", "GET, POST"}}});
        return true;
    }
    // POST only: a GET of /logout, as a mere link would send, goes on to the member's pages and
    // ends as not found.
    if (path == QList<QByteArray>{"logout"} && post) {
        signOut(request, *responder);
        return true;
    }
    // Without a session any other path leads to the form, whether it exists or not.
    const Account *member = memberOf(request);
    if (!member) {
        send(*responder, Reply::redirect("/login"));
        return true;
    }
    if (!get) {
        send(*responder, {Status::MethodNotAllowed, "text/plain; charset=utf-8", "GET\n", {{"Allow", "GET"}}});
        return true;
    }
    const PageFrame frame{member->user, member->fullName};
    if (path.isEmpty()) {
        QList<ClassReport> classes;
        // One view serves the whole list, so the classes file is looked at once and not again for
        // each class.
        const CourseView course = view();
        for (const QByteArray &className : member->classes)
            classes.append(classReport(course, className, now()));
        send(*responder, {Status::Ok, "text/html; charset=utf-8", indexPage(frame, classes), {}});
        return true;
    }
    // The class is compared with the member's own list before anything is read for it;
    // answerClassPath and sendArchive rely on this and do not check again.
    if (path.size() >= 2 && path[0] == "class" && member->classes.contains(path[1])) {
        if (path.size() == 3 && path[2] == "archive.tar.gz")
            sendArchive(path[1], responder); // made on a worker
        else
            answerClassPath(*member, path, *responder);
        return true;
    }
    send(*responder, Reply::notFound());
    return true;
}

void StaffServer::missingHandler(const QHttpServerRequest &, QTcpSocket *socket)
{
    socket->abort(); // never called: every request is handled
}

// Expects path[0] to be "class" and path[1] a class of this member, as handleRequest has made
// sure. It answers before it returns, so a plain reference to the responder is enough.
void StaffServer::answerClassPath(const Account &member, const QList<QByteArray> &path, QHttpServerResponder &responder)
{
    const PageFrame frame{member.user, member.fullName};
    const QByteArray &className = path[1];
    const CourseView course = view();
    if (path.size() == 2) {
        send(responder, {Status::Ok, "text/html; charset=utf-8", classPage(frame, classReport(course, className, now())), {}});
    } else if (path.size() == 3 && (path[2] == "students.csv" || path[2] == "refused.csv")) {
        const ClassReport report = classReport(course, className, now());
        const bool students = path[2] == "students.csv";
        // pathSegment keeps quotes and line ends out of the header: class "a b" is saved as
        // "a%20b-students.csv".
        send(responder, {Status::Ok, "text/csv; charset=utf-8", students ? studentsCsv(report) : refusalsCsv(report),
                         {{"Content-Disposition", "attachment; filename=\"" + pathSegment(className) + '-' + path[2] + '"'}}});
    } else if ((path.size() == 4 || (path.size() == 5 && path[4] == "files.csv")) && path[2] == "student") {
        const std::optional<StudentReport> report = studentReport(course, className, path[3]);
        if (!report)
            send(responder, Reply::notFound());
        else if (path.size() == 4)
            send(responder, {Status::Ok, "text/html; charset=utf-8", studentPage(frame, *report), {}});
        else
            send(responder, {Status::Ok, "text/csv; charset=utf-8", filesCsv(*report),
                             {{"Content-Disposition", "attachment; filename=\"" + pathSegment(path[3]) + "-files.csv\""}}});
    } else {
        send(responder, Reply::notFound());
    }
}

// Starts the password check and returns; the answer is sent from check.done, or from the timer in
// refuse.
void StaffServer::signIn(const QHttpServerRequest &request, std::shared_ptr<QHttpServerResponder> responder)
{
    // Started before the form is read, so that parsing and reloading the staff file count towards
    // the fixed delay.
    QElapsedTimer since;
    since.start();
    QByteArray body = request.body();
    QByteArray user = formField(body, "user");
    QByteArray password = formField(body, "password");
    wipe(body);
    (void)m_staff.reloadIfChanged();
    // The socket may be deleted while the check runs; the QPointer then turns null, which the
    // callbacks below test.
    const QPointer<QTcpSocket> socket = responder->socket();
    const QHostAddress address = request.remoteAddress();
    // A refusal is answered the same time after the form came, however the check went.
    const auto refuse = [this, responder, socket, since, address] {
        // With a delay of 1000 ms, a check that took 300 ms waits 700 more; one that took 1200 ms
        // is answered at once, as the wait is never negative.
        const qint64 left = std::max<qint64>(0, m_config.failedLoginDelay.count() - since.elapsed());
        QTimer::singleShot(left, this, [this, responder, socket] {
            if (socket)
                send(*responder, {Status::Unauthorized, "text/html; charset=utf-8", loginPage(true), {}});
        });
        emit logLine("staff page: a sign-in from " + address.toString().toLatin1() + " refused");
    };
    // The checker wipes the name and password once used.
    CheckRequest check{address, std::move(user), std::move(password), QPointer<QObject>(socket.data()), {}, {}, {}};
    // Tells the checker whether anyone still waits for the result.
    check.wanted = [socket] { return !socket.isNull(); };
    check.done = [this, responder, socket, refuse, address](const CheckAnswer &answer) {
        // Comes before the socket test, so that a refused try is logged even if the browser has
        // gone.
        if (!answer.account) {
            refuse();
            return;
        }
        // No session is made for a browser that has left, as nobody would receive its token.
        if (!socket)
            return;
        const QByteArray token = newSession(answer.account->user);
        emit logLine("staff page: " + answer.account->user + " signed in from " + address.toString().toLatin1());
        Reply reply = Reply::redirect("/");
        // Max-Age is in seconds and the lifetime in milliseconds: 28800000 / 1000 = 28800, so the
        // browser drops the cookie about when the session ends here.
        reply.headers.append({"Set-Cookie", QByteArray(CookieName) + '=' + token + "; Path=/; Max-Age="
                                                + QByteArray::number(m_config.sessionLifetime.count() / 1000)
                                                + "; Secure; HttpOnly; SameSite=Strict"});
        send(*responder, reply);
    };
    check.dropped = [] {};
    // A check the checker does not take on looks to the browser like a wrong password, delay
    // included.
    if (!m_checker.check(std::move(check)))
        refuse();
}

void StaffServer::signOut(const QHttpServerRequest &request, QHttpServerResponder &responder)
{
    // Removing an unknown or empty token does nothing, so signing out twice, or without a session,
    // gets the same answer.
    m_sessions.remove(tokenOf(request));
    Reply reply = Reply::redirect("/login");
    // Max-Age=0 makes the browser delete the cookie. Name and Path must stay as in signIn, or it
    // would keep the old one.
    reply.headers.append({"Set-Cookie", QByteArray(CookieName) + "=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Strict"});
    send(responder, reply);
}

// Has a worker make the archive, then streams the file to the socket. Until the archive is ready
// nothing has been sent, so a failure can still get a proper error page.
void StaffServer::sendArchive(const QByteArray &className, std::shared_ptr<QHttpServerResponder> responder)
{
    // Accounts and classes go in by value, so that the worker has its own while the event loop may
    // reload the originals. Without a users file it gets empty accounts.
    ArchiveInput input{m_storage.root(), m_users ? *m_users : Accounts(), std::nullopt, className};
    if (m_classes)
        input.classes = *m_classes;
    using Made = std::shared_ptr<Result<Archive>>;
    QPointer<QTcpSocket> socket = responder->socket();
    m_archives.run<Made>(
        this, [input = std::move(input)] { return std::make_shared<Result<Archive>>(makeClassArchive(input)); },
        [this, responder, socket, className](Made made) {
            // The browser left while the archive was made; the result is dropped with `made`.
            if (!socket)
                return;
            if (!*made) {
                emit logLine("staff page: the archive of " + className + " failed: " + made->error().toUtf8());
                send(*responder, {Status::InternalServerError, "text/html; charset=utf-8",
                                  messagePage("No archive", "The archive could not be made; the server's log says why."), {}});
                return;
            }
            for (const QString &problem : (*made)->problems)
                emit logLine("staff page: the archive of " + className + ": " + problem.toUtf8());
            const Reply head{Status::Ok, "application/gzip", {},
                             {{"Content-Disposition", "attachment; filename=\"" + pathSegment(className) + ".tar.gz\""}}};
            // From here the status is sent, so a later failure can only cut the connection.
            writeHead(*responder, head, (*made)->size);
            responder->writeBody(QByteArray()); // ends the headers
            // The body a window at a time, as the socket takes it.
            auto file = std::make_shared<Fd>(std::move((*made)->file));
            // File and offset are shared because connect() keeps a copy of pump: that copy and the
            // direct call below must go on from the same place.
            auto offset = std::make_shared<qint64>(0);
            const auto pump = [socket, file, offset, responder] {
                char block[64 * 1024];
                // Up to one block may go over the window: with 262143 bytes waiting another 65536
                // are read, 327679 in all. Once the file is closed the loop does nothing, so later
                // bytesWritten signals are harmless.
                while (socket && file->get() >= 0 && socket->bytesToWrite() < DownloadWindow) {
                    const ssize_t got = ::pread(file->get(), block, sizeof block, *offset);
                    if (got <= 0) {
                        *file = Fd(); // all sent, or the file failed: the length tells the browser which
                        // A read error ends the connection short of the announced length, so the
                        // browser does not take the part for a whole archive.
                        if (got < 0)
                            socket->abort();
                        return;
                    }
                    *offset += got;
                    socket->write(block, got);
                }
            };
            // With the socket as context too, the connection ends with it and lets go of the file,
            // the offset and the responder.
            connect(socket, &QIODevice::bytesWritten, socket, pump);
            // Fills the first window; after that each bytesWritten tops it up.
            pump();
        });
}

} // namespace server::web
