// Password checks for every session, off the event loop: a hash check costs a good fraction
// of a second of CPU, and a PAM check may wait on a directory, either of which on the
// sessions' thread would stall every transfer.
//
// Each way of checking has its workers (passwordcheck.h): hash checks at most one per core
// (PasswordCheckConfig::threads), PAM checks their own few (pamThreads), so that a stack
// that waits on the network holds up other PAM logins at most, never the hash accounts'. A
// PAM check that has not answered within PasswordCheckConfig::pamTimeLimit is answered as
// one that could not be made; its worker comes free when PAM returns.
//
// Waiting checks are kept here, not in the pools, one queue per address (addresskey.h: an
// IPv6 client by its /64), and the addresses take turns: a crowd of connections from one
// address waits behind itself, not in front of everyone else. A check is dropped when its
// turn comes if nobody wants its answer any more (the connection is gone), and an address
// may have at most PasswordCheckConfig::maxWaitingPerAddress checks waiting: beyond that,
// check() refuses.
//
// Failed logins slow down the next tries of the same user name from the same address: the
// next check of that pair starts no sooner than PasswordCheckConfig::failurePenalty after its
// last failure, doubled for each failure after the first, up to
// PasswordCheckConfig::maxFailurePenalty, and runs alone. So one student's typos slow that
// student only, and guessing one name gets steeply slower. Guessing across many names is
// slowed per address: once an address has PasswordCheckConfig::addressFailureThreshold
// failures, each of its checks waits, from the moment it was asked, the penalty of the
// failures beyond that threshold, but never more than maxAddressPenalty: well under the
// login deadline, so that a correct password from a lab behind the same address still gets
// in within seconds. Failures are forgotten PasswordCheckConfig::forgetFailuresAfter after
// the last one. A login that succeeds does not wipe them: a student guessing others'
// passwords has an account of his own. A check that could not be made (PAM's directory
// down) is no failure of anyone's and slows nothing.
//
// What the checker keeps of a user name for its failures is a keyed 64-bit hash of it, not
// the name (which may be a password typed into the wrong field, and may be 4 KB long); the
// names and passwords of the requests are wiped once used or dropped.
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
#include <memory>
#include <optional>

namespace server {

struct PasswordCheckConfig
{
    // Hash checks run on at most this many worker threads; 0 is one per core.
    int threads = 0;
    // PAM checks run on at most this many threads of their own, and one that has not
    // answered within pamTimeLimit could not be made.
    int pamThreads = 8;
    std::chrono::milliseconds pamTimeLimit = std::chrono::seconds(10);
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
    // The most the address's own slowing down adds to a check: a small part of the 30 s a
    // connection has to log in.
    std::chrono::milliseconds maxAddressPenalty = std::chrono::seconds(2);
};

// What a check came to.
struct CheckAnswer
{
    std::optional<Account> account; // the user exists and the password is right
    QString couldNotCheck;          // not empty: the check could not be made, and why
};

struct CheckRequest
{
    QHostAddress address;
    QByteArray user;     // the checker's own copy: it wipes it once used or dropped
    QByteArray password; // the same
    // Once it is gone nothing is called, and the check is dropped if it has not begun.
    QPointer<QObject> requester;
    // Asked when the check's turn comes; false drops it, and `dropped` is called.
    std::function<bool()> wanted;
    std::function<void(const CheckAnswer &)> done;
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
    struct Waiting
    {
        CheckRequest request;
        size_t key = 0;       // the user name's keyed hash, by which its failures are kept
        qint64 queuedAt = 0;  // on m_clock
    };
    struct Address
    {
        std::deque<Waiting> waiting;
        Failures all;
        QHash<size_t, Failures> users; // by key
        bool hasTurn = false;              // in m_turns
    };
    struct Pool
    {
        QThreadPool threads;
        int running = 0; // checks whose worker has not returned yet
        bool hasRoom() const { return running < threads.maxThreadCount(); }
    };
    struct Running; // a check begun, until it is answered

    // Starts the next checks, as long as there are free workers and addresses whose turn it is.
    void startChecks();
    // How long until `waiting` of `address` may start: 0 now, -1 once a check under way has
    // ended.
    qint64 waitFor(const Address &address, const Waiting &waiting) const;
    Pool &poolFor(const QByteArray &user);
    void run(const QHostAddress &address, Waiting waiting);
    void answer(Running &running, const CheckOutcome &outcome);
    qint64 penalty(int failures) const;
    bool forgotten(const Failures &failures) const;
    size_t keyOf(const QByteArray &user) const;
    // Whether the request is one nobody waits for any more; its name and password are wiped then.
    static bool forget(Waiting &waiting);
    // Keeps addresses that went quiet from piling up in memory.
    void forgetOldFailures();

    Accounts &m_accounts;
    const PasswordCheckConfig m_config;
    Pool m_hashChecks;
    Pool m_pamChecks;
    QElapsedTimer m_clock;
    qint64 m_lastForget = 0;
    size_t m_keySeed = 0; // what makes the hashes of user names this process's own
    QHash<QHostAddress, Address> m_addresses; // by addressKey()
    std::deque<QHostAddress> m_turns; // addresses with checks waiting, in the order of their turns
    qint64 m_begun = 0;
    bool m_starting = false;
    QTimer m_penaltyOver; // wakes the queue when a slowed-down address may check again
};

} // namespace server
