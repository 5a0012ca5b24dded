// Password checks for every session, off the event loop: each costs a good fraction of a
// second of CPU, which on the sessions' thread would stall every transfer.
//
// The checks run on a pool of at most one worker per core (PasswordCheckConfig::threads).
// Waiting checks are kept here, not in the pool, one queue per address, and the addresses
// take turns: a crowd of connections from one address waits behind itself, not in front of
// everyone else. A check is dropped when its turn comes if nobody wants its answer any more
// (the connection is gone), and an address may have at most
// PasswordCheckConfig::maxWaitingPerAddress checks waiting: beyond that, check() refuses.
//
// Failed logins slow down the next tries of the same user name from the same address: the
// next check of that pair starts no sooner than PasswordCheckConfig::failurePenalty after its
// last failure, doubled for each failure after the first, up to
// PasswordCheckConfig::maxFailurePenalty, and runs alone. So one student's typos slow that
// student only, not the lab behind the same address. Guessing across many names is slowed
// per address: once an address has PasswordCheckConfig::addressFailureThreshold failures,
// its checks run one at a time and each waits the penalty of its failures beyond that
// threshold. Failures are forgotten PasswordCheckConfig::forgetFailuresAfter after the last
// one. A login that succeeds does not wipe them: a student guessing others' passwords has
// an account of his own.
#pragma once

#include "server/accounts/accounts.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>

namespace server {

struct PasswordCheckConfig
{
    // Checks run on at most this many worker threads; 0 is one per core.
    int threads = 0;
    // Checks that may wait from one address. A lab behind one address logs in at once at
    // the start of a session; a script that opens connections by the hundred does not get
    // them all checked.
    int maxWaitingPerAddress = 64;
    // After failed logins of a user name from an address, its next check waits this long
    // after the last failure, doubled for each further failure up to maxFailurePenalty; the
    // failures are forgotten after forgetFailuresAfter.
    std::chrono::milliseconds failurePenalty = std::chrono::seconds(1);
    std::chrono::milliseconds maxFailurePenalty = std::chrono::minutes(1);
    std::chrono::milliseconds forgetFailuresAfter = std::chrono::minutes(15);
    // Failures of any names from one address before the address as a whole is slowed: far
    // more than a lab's typos, far fewer than a guesser needs.
    int addressFailureThreshold = 50;
};

struct CheckRequest
{
    QHostAddress address;
    QByteArray user;
    QByteArray password; // the checker's own copy: it wipes it once used or dropped
    // Once it is gone nothing is called, and the check is dropped if it has not begun.
    QPointer<QObject> requester;
    // Asked when the check's turn comes; false drops it, and `dropped` is called.
    std::function<bool()> wanted;
    // With the account when the user exists and the password is right.
    std::function<void(std::optional<Account>)> done;
    std::function<void()> dropped;
};

class PasswordChecker final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PasswordChecker)

public:
    // `accounts` must outlive the checker.
    explicit PasswordChecker(Accounts &accounts, const PasswordCheckConfig &config, QObject *parent = nullptr);
    // Drops the checks not yet begun and waits for those running.
    ~PasswordChecker() override;

    // Queues the check; its outcome is told on this thread. False, with nothing queued and
    // nothing to be called, when the address has as many checks waiting as it may.
    bool check(CheckRequest request);
    // How many checks have begun on the workers.
    qint64 checksBegun() const { return m_begun; }

private:
    struct Failures
    {
        int count = 0;
        qint64 lastAt = 0; // on m_clock
        int running = 0;   // checks under way
    };
    struct Address
    {
        std::deque<CheckRequest> waiting;
        Failures all;
        QHash<QByteArray, Failures> users;
        bool hasTurn = false; // in m_turns
    };

    // Starts the next checks, as long as there are free workers and addresses whose turn it is.
    void startChecks();
    // How long until a check of `user` from `address` may start: 0 now, -1 once a check
    // under way has ended.
    qint64 waitFor(const Address &address, const QByteArray &user) const;
    qint64 waitFor(const Failures &failures, int beyond) const;
    void run(const QHostAddress &address, CheckRequest request);
    void finish(const QHostAddress &address, const CheckRequest &request, std::optional<Account> account);
    qint64 penalty(int failures) const;
    bool forgotten(const Failures &failures) const;
    // Whether the request is one nobody waits for any more; its password is wiped then.
    static bool forget(CheckRequest &request);
    // Keeps addresses that went quiet from piling up in memory.
    void forgetOldFailures();

    Accounts &m_accounts;
    const PasswordCheckConfig m_config;
    QThreadPool m_pool;
    QElapsedTimer m_clock;
    qint64 m_lastForget = 0;
    QHash<QHostAddress, Address> m_addresses;
    std::deque<QHostAddress> m_turns; // addresses with checks waiting, in the order of their turns
    int m_running = 0;
    qint64 m_begun = 0;
    bool m_starting = false;
    QTimer m_penaltyOver; // wakes the queue when a slowed-down address may check again
};

} // namespace server
