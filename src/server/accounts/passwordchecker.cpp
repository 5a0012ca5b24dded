/*
 * Runs password checks on two thread pools, one for crypt hashes and one for PAM, and slows
 * repeated failures down without holding a thread. check() queues a request under its client
 * address, startChecks() gives the addresses turns and picks a check whose penalty is over, run()
 * hands it to a worker, and answer() counts the outcome and reports it. Workers get copies and
 * touch none of the queues or counters, which therefore take no lock. Whatever frees a worker or
 * ends a wait must call startChecks() again, or queued checks would stay where they are.
 */
#include "server/accounts/passwordchecker.h"

#include "server/common/addresskey.h"
#include "server/common/wipe.h"

#include <QFutureWatcher>
#include <QPromise>
#include <QRandomGenerator>
#include <QThread>

#include <algorithm>

namespace server {

namespace {

// How often the failures of addresses that went quiet are swept out of memory.
constexpr qint64 ForgetSweepMs = 60 * 1000;
// waitFor(): the pair has a check running and waits for it, not for a time.
constexpr qint64 UntilItsCheckEnds = -1;

} // namespace

// A check handed to a worker, shared by the handler of its end and the one of PAM's time limit.
// Both run on the checker's thread, so a plain flag settles which of them reports.
struct PasswordChecker::Running
{
    QHostAddress address; // its addressKey()
    Waiting waiting;
    // Copied at the start, so a reload during the check does not matter; empty for an unknown
    // user.
    std::optional<Account> candidate;
    bool answered = false;
};

PasswordChecker::PasswordChecker(Accounts &accounts, const PasswordCheckConfig &config, QObject *parent)
    : QObject(parent), m_accounts(accounts), m_config(config)
{
    m_hashChecks.threads.setMaxThreadCount(config.threads > 0 ? config.threads : QThread::idealThreadCount());
    m_pamChecks.threads.setMaxThreadCount(std::max(config.pamThreads, 1));
    m_clock.start();
    m_keySeed = size_t(QRandomGenerator::system()->generate64());
    m_penaltyOver.setSingleShot(true);
    connect(&m_penaltyOver, &QTimer::timeout, this, &PasswordChecker::startChecks);
}

PasswordChecker::~PasswordChecker()
{
    // Waits for running workers without a limit: a PAM check past its time limit still holds up
    // destruction until it returns.
    for (Pool *pool : {&m_hashChecks, &m_pamChecks}) {
        pool->threads.clear();
        pool->threads.waitForDone();
    }
    for (Address &queue : m_addresses) {
        for (Waiting &waiting : queue.waiting) {
            wipe(waiting.request.user);
            wipe(waiting.request.password);
        }
    }
}

size_t PasswordChecker::keyOf(const QByteArray &user) const
{
    // Failures are kept under this seeded hash, not the name. Names that collide would share their
    // failures, and the random seed keeps such names from being worked out beforehand.
    return qHash(QByteArrayView(user), m_keySeed);
}

bool PasswordChecker::forget(Waiting &waiting)
{
    if (waiting.request.requester)
        return false;
    wipe(waiting.request.user);
    wipe(waiting.request.password);
    return true;
}

bool PasswordChecker::check(CheckRequest request)
{
    // Has to come before the reference below is taken, since the sweep may remove entries of
    // m_addresses.
    forgetOldFailures();
    const QHostAddress address = addressKey(request.address);
    Address &queue = m_addresses[address];
    std::erase_if(queue.waiting, &PasswordChecker::forget);
    if (qsizetype(queue.waiting.size()) >= m_config.maxWaitingPerAddress) {
        wipe(request.user);
        wipe(request.password);
        return false;
    }
    // Taken before the request is moved from, which would leave no name to hash.
    const size_t key = keyOf(request.user);
    queue.waiting.push_back({std::move(request), key, m_clock.elapsed()});
    // hasTurn mirrors whether the address is in m_turns, so it stands there once however many
    // checks it has waiting.
    if (!queue.hasTurn) {
        queue.hasTurn = true;
        m_turns.push_back(address);
    }
    // May call `dropped` before check() returns.
    startChecks();
    return true;
}

PasswordChecker::Pool &PasswordChecker::poolFor(const QByteArray &user)
{
    // Has to agree with the pool run() picks through mayWaitOnOthers(), or a check would start on
    // a pool without room. Unknown users count as hash checks because they get the decoy.
    const Account *account = m_accounts.find(user);
    return account && account->hash == PamHash ? m_pamChecks : m_hashChecks;
}

void PasswordChecker::startChecks()
{
    if (m_starting)
        return;
    m_starting = true;
    // Told once the queues are consistent again: what they set off may queue a check.
    std::vector<CheckRequest> dropped;
    qint64 soonest = -1;
    // Ends when both pools are full or when every address left has been passed over in a row.
    for (size_t passedOver = 0;
         (m_hashChecks.hasRoom() || m_pamChecks.hasRoom()) && passedOver < m_turns.size();) {
        const QHostAddress address = m_turns.front();
        m_turns.pop_front();
        Address &queue = m_addresses[address];
        std::erase_if(queue.waiting, &PasswordChecker::forget);
        if (queue.waiting.empty()) {
            queue.hasTurn = false;
            continue;
        }
        // The first check of the address that may start now and has a free worker; the
        // others keep their places.
        auto ready = queue.waiting.end();
        for (auto it = queue.waiting.begin(); it != queue.waiting.end(); ++it) {
            const qint64 wait = waitFor(queue, *it);
            if (wait == 0 && poolFor(it->request.user).hasRoom()) {
                ready = it;
                break;
            }
            // Only timed waits set the timer. A pair waiting for its running check, or a check
            // without a free worker, is looked at again when a check ends.
            if (wait > 0)
                soonest = soonest < 0 ? wait : std::min(soonest, wait);
        }
        if (ready == queue.waiting.end()) {
            m_turns.push_back(address);
            ++passedOver;
            continue;
        }
        Waiting waiting = std::move(*ready);
        queue.waiting.erase(ready);
        if (queue.waiting.empty())
            queue.hasTurn = false;
        else
            m_turns.push_back(address);
        // The check taken out changes what may start, so the addresses passed over get another
        // look.
        passedOver = 0;
        if (waiting.request.wanted && !waiting.request.wanted()) {
            wipe(waiting.request.user);
            wipe(waiting.request.password);
            dropped.push_back(std::move(waiting.request));
            continue;
        }
        run(address, std::move(waiting));
    }
    if (soonest > 0)
        m_penaltyOver.start(std::chrono::milliseconds(soonest));
    m_starting = false;
    for (const CheckRequest &request : dropped) {
        if (request.requester && request.dropped)
            request.dropped();
    }
}

qint64 PasswordChecker::waitFor(const Address &address, const Waiting &waiting) const
{
    qint64 asUser = 0;
    if (const auto failures = address.users.constFind(waiting.key); failures != address.users.cend()
        && failures->count > 0) {
        // Once a pair has failed, its guesses go one at a time; otherwise several could start
        // before the first one's failure was counted.
        if (failures->running > 0)
            return UntilItsCheckEnds;
        asUser = std::max<qint64>(0, failures->lastAt + penalty(failures->count) - m_clock.elapsed());
    }
    qint64 asAddress = 0;
    // With a threshold of 20, the 20th failure gives beyond = 1 and so the basic penalty. It runs
    // from when the check was queued, so further failures at a shared address cannot put it off
    // beyond the maximum.
    if (const int beyond = address.all.count - (m_config.addressFailureThreshold - 1); beyond > 0) {
        const qint64 wait = std::min<qint64>(penalty(beyond), m_config.maxAddressPenalty.count());
        asAddress = std::max<qint64>(0, waiting.queuedAt + wait - m_clock.elapsed());
    }
    return std::max(asUser, asAddress);
}

void PasswordChecker::run(const QHostAddress &address, Waiting waiting)
{
    ++m_begun;
    Address &queue = m_addresses[address];
    ++queue.all.running;
    ++queue.users[waiting.key].running;
    // The account is looked up here, on the sessions' thread, since a reload of the users
    // file replaces them; the worker gets copies of what it needs.
    const Account *account = m_accounts.find(waiting.request.user);
    const std::shared_ptr<const PasswordCheck> way = m_accounts.passwordCheck(waiting.request.user);
    Pool *pool = way->mayWaitOnOthers() ? &m_pamChecks : &m_hashChecks;
    ++pool->running;

    // The worker's copies, wiped by it once used; the request keeps none of the password.
    auto user = std::make_shared<QByteArray>(waiting.request.user.constData(), waiting.request.user.size());
    auto password = std::make_shared<QByteArray>(std::exchange(waiting.request.password, {}));
    const QHostAddress from = waiting.request.address;
    auto running = std::make_shared<Running>(Running{address, std::move(waiting),
                                                     account ? std::optional(*account) : std::nullopt, false});
    auto promise = std::make_shared<QPromise<CheckOutcome>>();
    auto *watcher = new QFutureWatcher<CheckOutcome>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, pool, running] {
        watcher->deleteLater();
        // Here and not in answer(): a PAM worker past its time limit still occupies its thread.
        --pool->running;
        const QFuture<CheckOutcome> future = watcher->future();
        answer(*running, future.resultCount() > 0 ? future.result() : CheckOutcome::of(false));
        startChecks();
    });
    if (pool == &m_pamChecks && m_config.pamTimeLimit.count() > 0) {
        // The watcher is the timer's context, so deleting it cancels the timeout.
        QTimer::singleShot(m_config.pamTimeLimit, watcher, [this, running] {
            answer(*running, {CheckOutcome::Kind::CouldNotCheck,
                              QStringLiteral("PAM gave no answer within %1 s")
                                  .arg(double(m_config.pamTimeLimit.count()) / 1000)});
            startChecks();
        });
    }
    watcher->setFuture(promise->future());
    promise->start();
    pool->threads.start([promise, way, user, password, from] {
        promise->addResult(way->check(*user, *password, from));
        wipe(*password);
        wipe(*user);
        promise->finish();
    });
}

// Once for each check: when its worker returns, or when PAM's time is up, whichever is first.
void PasswordChecker::answer(Running &running, const CheckOutcome &outcome)
{
    if (std::exchange(running.answered, true))
        return;
    // The entry is still there, since forgotten() spares whatever has a check running.
    Address &queue = m_addresses[running.address];
    Failures &asUser = queue.users[running.waiting.key];
    --queue.all.running;
    --asUser.running;
    // A check that could not be made adds no failure.
    if (outcome.kind == CheckOutcome::Kind::Mismatch) {
        for (Failures *failures : {&queue.all, &asUser}) {
            ++failures->count;
            failures->lastAt = m_clock.elapsed();
        }
    }
    if (asUser.count == 0 && asUser.running == 0)
        queue.users.remove(running.waiting.key);
    CheckRequest &request = running.waiting.request;
    wipe(request.user);
    if (!request.requester)
        return;
    CheckAnswer told;
    if (outcome.kind == CheckOutcome::Kind::Match)
        told.account = std::move(running.candidate);
    else if (outcome.kind == CheckOutcome::Kind::CouldNotCheck)
        told.couldNotCheck = outcome.reason;
    // Last, because the callback may queue another check, and an insertion into m_addresses can
    // invalidate the references above.
    request.done(told);
}

qint64 PasswordChecker::penalty(int failures) const
{
    if (failures <= 0)
        return 0;
    const qint64 most = m_config.maxFailurePenalty.count();
    qint64 wait = m_config.failurePenalty.count();
    // Doubles per failure: with a base of 1000 ms and a maximum of 30000, three failures give 4000
    // and six give 32000, cut to 30000. Stopping at the maximum also keeps a large count from
    // overflowing.
    for (int i = 1; i < failures && wait < most; ++i)
        wait *= 2;
    return std::min(wait, most);
}

bool PasswordChecker::forgotten(const Failures &failures) const
{
    return failures.running == 0 && m_clock.elapsed() - failures.lastAt >= m_config.forgetFailuresAfter.count();
}

void PasswordChecker::forgetOldFailures()
{
    if (m_clock.elapsed() - m_lastForget < ForgetSweepMs)
        return;
    m_lastForget = m_clock.elapsed();
    m_addresses.removeIf([this](const QHash<QHostAddress, Address>::iterator &it) {
        Address &queue = it.value();
        queue.users.removeIf([this](const QHash<size_t, Failures>::iterator &user) { return forgotten(*user); });
        // An address still in m_turns must stay, or a new entry would queue it there twice.
        return queue.waiting.empty() && !queue.hasTurn && queue.users.isEmpty() && forgotten(queue.all);
    });
}

} // namespace server
