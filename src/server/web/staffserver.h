// The staff page: a read-only view of the course for its staff, in their browsers, served by
// the hand-in server itself on a listener of its own (stafflistener.h) through Qt HTTP Server,
// which runs on the server's event loop beside the sessions.
//
//   GET  /login                            the sign-in form
//   POST /login                            user=...&password=...: a cookie and to /, or the
//                                          form again after the failure delay
//   POST /logout                           forgets the cookie's session
//   GET  /                                 the member's classes, each with its counts
//   GET  /class/C                          counts, hand-ins per minute, check queue,
//                                          students, recent refused attempts
//   GET  /class/C/students.csv             the students' table
//   GET  /class/C/refused.csv              the recent refused attempts
//   GET  /class/C/archive.tar.gz           the current hand-ins with their manifest
//   GET  /class/C/student/U                one student's files, versions and verdicts
//   GET  /class/C/student/U/files.csv      that student's files
//   GET  /style.css                        the one style sheet
//
// Who may look is the staff file (--staff), in the users file's form: a member is staff of
// the classes its line names, and sees those only; any other class is "not found", the same
// whether it exists or not. Passwords are checked as the hand-in logins' are (the same
// hashes or "@pam", on the password checker's workers, with its slowing down of guesses),
// and a refused sign-in is answered the same fixed time after it came as a refused login
// of the hand-in protocol. A student's account is no staff account: the users file is never
// asked. A session is a random 256-bit token in a cookie (Secure, HttpOnly, SameSite=Strict)
// that lasts SessionLifetime from the sign-in, kept in this process only: a restart signs
// everyone out, and behind a balancer a member signs in on each server it reaches.
//
// Every answer has strict headers: a Content-Security-Policy that allows the page's own style
// sheet and nothing else (no script at all), no framing, no sniffing, no referrer, and no
// caching. Nothing on the page writes anything; what it reads of the storage is reached as the
// server reaches it (folders.h), and no part of a request names a path: a class and a user
// are looked up among the member's classes and the class's students.
#pragma once

#include "server/accounts/accounts.h"
#include "server/accounts/passwordchecker.h"
#include "server/common/backgroundwork.h"
#include "server/storage/verdictjournal.h"
#include "server/web/classreport.h"
#include "server/web/stafflistener.h"

#include <QAbstractHttpServer>
#include <QElapsedTimer>
#include <QHash>

#include <chrono>
#include <memory>

namespace server {
class CheckRunner;
class ClassesFile;
class Storage;
class TlsCertificate;
}

namespace server::web {

struct StaffConfig
{
    StaffLimits limits;
    PasswordCheckConfig passwords;
    // A refused sign-in is answered this long after it came, as a refused hand-in login is.
    std::chrono::milliseconds failedLoginDelay = std::chrono::seconds(1);
    // How long a sign-in lasts: a working day.
    std::chrono::milliseconds sessionLifetime = std::chrono::hours(8);
    // Sessions kept at once; the oldest go first beyond it.
    int maxSessions = 10000;
};

class StaffServer final : public QAbstractHttpServer
{
    Q_OBJECT

public:
    // Everything given must outlive the server; `users`, `classes`, `checks` and
    // `certificate` may be null (no users file to name students, no deadlines, no checks,
    // plain text on loopback).
    StaffServer(Accounts &staff, const Accounts *users, const Storage &storage, ClassesFile *classes,
                const CheckRunner *checks, TlsCertificate *certificate, const StaffConfig &config,
                QObject *parent = nullptr);
    ~StaffServer() override;

    // Listens; plain text only on a loopback address. Fails with the reason.
    Result<> listen(const QHostAddress &address, quint16 port);
    QHostAddress serverAddress() const { return m_listener->serverAddress(); }
    quint16 serverPort() const { return m_listener->serverPort(); }

signals:
    void logLine(const QByteArray &line);

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    struct Session
    {
        QByteArray user;
        qint64 expiresAt = 0; // on m_clock
    };
    struct Reply;

    void signIn(const QHttpServerRequest &request, std::shared_ptr<QHttpServerResponder> responder);
    void signOut(const QHttpServerRequest &request, QHttpServerResponder &responder);
    void answerClassPath(const Account &member, const QList<QByteArray> &path, QHttpServerResponder &responder);
    void sendArchive(const QByteArray &className, std::shared_ptr<QHttpServerResponder> responder);
    void send(QHttpServerResponder &responder, const Reply &reply) const;
    // The status line and headers of `reply`, with a body of `length` bytes to follow.
    void writeHead(QHttpServerResponder &responder, const Reply &reply, qint64 length) const;
    // The signed-in member of the request's cookie, if any.
    const Account *memberOf(const QHttpServerRequest &request);
    QByteArray newSession(const QByteArray &user);
    CourseView view();
    QDateTime now() const;

    Accounts &m_staff;
    const Accounts *m_users;
    const Storage &m_storage;
    ClassesFile *m_classes;
    const CheckRunner *m_checks;
    const StaffConfig m_config;
    StaffListener *m_listener;
    PasswordChecker m_checker;
    JournalReader m_journal;
    BackgroundWork m_archives{2};
    QElapsedTimer m_clock;
    QHash<QByteArray, Session> m_sessions; // by token
};

} // namespace server::web
