// Password checks for every session, off the event loop: each costs a good fraction of a
// second of CPU, which on the sessions' thread would stall every transfer.
//
// The checks run on a pool of at most one worker per core (or PasswordCheckConfig::threads),
// first come first served. An address whose logins failed is slowed down: its checks run one
// at a time, and each starts no sooner than PasswordCheckConfig::failurePenalty after its last
// failure, doubled for each failure after the first, up to PasswordCheckConfig::maxFailurePenalty.
// Its failures are forgotten PasswordCheckConfig::forgetFailuresAfter after the last one. A login
// that succeeds does not wipe them: a student guessing others' passwords has an account of
// his own.
#pragma once

#include "server/accounts/accounts.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <chrono>

#include <deque>
#include <functional>
#include <optional>

namespace server {

struct PasswordCheckConfig
{
    // Checks run on at most this many worker threads; 0 is one per core.
    int threads = 0;
    // After failed logins from an address, its next check waits this long after the last
    // failure, doubled for each further failure up to maxFailurePenalty; the failures are
    // forgotten after forgetFailuresAfter.
    std::chrono::milliseconds failurePenalty = std::chrono::seconds(1);
    std::chrono::milliseconds maxFailurePenalty = std::chrono::minutes(1);
    std::chrono::milliseconds forgetFailuresAfter = std::chrono::minutes(15);
};

class PasswordChecker final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PasswordChecker)

public:
    using Done = std::function<void(std::optional<Account>)>;

    // `accounts` must outlive the checker.
    explicit PasswordChecker(Accounts &accounts, const PasswordCheckConfig &config, QObject *parent = nullptr);
    // Drops the checks not yet begun and waits for those running.
    ~PasswordChecker() override;

    // Checks `password` for `user`, who connected from `address`, and calls `done` on this
    // thread with the account when both are right. Once `requester` is gone nothing is
    // called, and a check not yet begun is dropped; one that has begun still counts as a
    // failure of the address when the password was wrong.
    void check(const QHostAddress &address, const QByteArray &user, const QByteArray &password,
               QObject *requester, Done done);

private:
    struct Request
    {
        QHostAddress address;
        QByteArray user;
        QByteArray password;
        QPointer<QObject> requester;
        Done done;
        bool oneAtATime = false;
    };
    struct Failures
    {
        int count = 0;
        qint64 lastAt = 0; // on m_clock
        bool checking = false;
        bool timerSet = false;
        std::deque<Request> waiting;
    };

    void startNext(const QHostAddress &address);
    void start(Request request);
    void finish(const Request &request, std::optional<Account> account);
    qint64 penalty(int failures) const;
    bool forgotten(const Failures &failures) const;
    // Keeps the addresses that went quiet from piling up in memory.
    void forgetOldFailures();

    Accounts &m_accounts;
    const PasswordCheckConfig m_config;
    QThreadPool m_pool;
    QElapsedTimer m_clock;
    qint64 m_lastForget = 0;
    QHash<QHostAddress, Failures> m_failures;
};

} // namespace server
