#include "server/accounts/passwordchecker.h"

#include "server/common/wipe.h"

#include <QFutureWatcher>
#include <QPromise>
#include <QThread>

#include <algorithm>
#include <memory>

namespace server {

namespace {

// How often the failures of addresses that went quiet are swept out of memory.
constexpr qint64 ForgetSweepMs = 60 * 1000;
// waitFor(): the address has a check running and waits for it, not for a time.
constexpr qint64 UntilItsCheckEnds = -1;

} // namespace

PasswordChecker::PasswordChecker(Accounts &accounts, const PasswordCheckConfig &config, QObject *parent)
    : QObject(parent), m_accounts(accounts), m_config(config)
{
    m_pool.setMaxThreadCount(config.threads > 0 ? config.threads : QThread::idealThreadCount());
    m_clock.start();
    m_penaltyOver.setSingleShot(true);
    connect(&m_penaltyOver, &QTimer::timeout, this, &PasswordChecker::startChecks);
}

PasswordChecker::~PasswordChecker()
{
    m_pool.clear();
    m_pool.waitForDone();
    for (Address &queue : m_addresses) {
        for (CheckRequest &request : queue.waiting)
            wipe(request.password);
    }
}

bool PasswordChecker::forget(CheckRequest &request)
{
    if (request.requester)
        return false;
    wipe(request.password);
    return true;
}

bool PasswordChecker::check(CheckRequest request)
{
    forgetOldFailures();
    const QHostAddress address = request.address;
    Address &queue = m_addresses[address];
    std::erase_if(queue.waiting, &PasswordChecker::forget);
    if (qsizetype(queue.waiting.size()) >= m_config.maxWaitingPerAddress)
        return false;
    queue.waiting.push_back(std::move(request));
    if (!queue.hasTurn) {
        queue.hasTurn = true;
        m_turns.push_back(address);
    }
    startChecks();
    return true;
}

void PasswordChecker::startChecks()
{
    if (m_starting)
        return;
    m_starting = true;
    // Told once the queues are consistent again: what they set off may queue a check.
    std::vector<CheckRequest> dropped;
    qint64 soonest = -1;
    for (size_t passedOver = 0; m_running < m_pool.maxThreadCount() && passedOver < m_turns.size();) {
        const QHostAddress address = m_turns.front();
        m_turns.pop_front();
        Address &queue = m_addresses[address];
        std::erase_if(queue.waiting, &PasswordChecker::forget);
        if (queue.waiting.empty()) {
            queue.hasTurn = false;
            continue;
        }
        // The first check of the address that may start now; the others keep their places.
        auto ready = queue.waiting.end();
        for (auto it = queue.waiting.begin(); it != queue.waiting.end(); ++it) {
            const qint64 wait = waitFor(queue, it->user);
            if (wait == 0) {
                ready = it;
                break;
            }
            if (wait > 0)
                soonest = soonest < 0 ? wait : std::min(soonest, wait);
        }
        if (ready == queue.waiting.end()) {
            m_turns.push_back(address);
            ++passedOver;
            continue;
        }
        CheckRequest request = std::move(*ready);
        queue.waiting.erase(ready);
        if (queue.waiting.empty())
            queue.hasTurn = false;
        else
            m_turns.push_back(address);
        passedOver = 0;
        if (request.wanted && !request.wanted()) {
            wipe(request.password);
            dropped.push_back(std::move(request));
            continue;
        }
        run(address, std::move(request));
    }
    if (soonest > 0)
        m_penaltyOver.start(std::chrono::milliseconds(soonest));
    m_starting = false;
    for (const CheckRequest &request : dropped) {
        if (request.requester && request.dropped)
            request.dropped();
    }
}

qint64 PasswordChecker::waitFor(const Address &address, const QByteArray &user) const
{
    const auto failures = address.users.constFind(user);
    const qint64 asUser = failures == address.users.cend() ? 0 : waitFor(*failures, 0);
    const qint64 asAddress = waitFor(address.all, m_config.addressFailureThreshold - 1);
    if (asUser < 0 || asAddress < 0)
        return UntilItsCheckEnds;
    return std::max(asUser, asAddress);
}

// Failures up to `beyond` cost nothing; past them, checks run one at a time, each after the
// penalty of the failures beyond.
qint64 PasswordChecker::waitFor(const Failures &failures, int beyond) const
{
    if (failures.count <= beyond)
        return 0;
    if (failures.running > 0)
        return UntilItsCheckEnds;
    return std::max<qint64>(0, failures.lastAt + penalty(failures.count - beyond) - m_clock.elapsed());
}

void PasswordChecker::run(const QHostAddress &address, CheckRequest request)
{
    ++m_running;
    ++m_begun;
    Address &queue = m_addresses[address];
    ++queue.all.running;
    ++queue.users[request.user].running;
    // The account is looked up here, on the sessions' thread, since a reload of the users
    // file replaces them; the worker gets copies of what it needs.
    const Account *account = m_accounts.find(request.user);
    const std::shared_ptr<const PasswordCheck> way = m_accounts.passwordCheck(request.user);
    std::optional<Account> candidate = account ? std::optional(*account) : std::nullopt;

    auto promise = std::make_shared<QPromise<bool>>();
    auto *watcher = new QFutureWatcher<bool>(this);
    const QByteArray user = request.user;
    // The worker's, and wiped by it once used; the request keeps none.
    auto password = std::make_shared<QByteArray>(std::exchange(request.password, {}));
    connect(watcher, &QFutureWatcherBase::finished, this,
            [this, watcher, address, request = std::move(request), candidate = std::move(candidate)] {
                watcher->deleteLater();
                const QFuture<bool> future = watcher->future();
                const bool matches = future.resultCount() > 0 && future.result();
                finish(address, request, matches ? candidate : std::nullopt);
            });
    watcher->setFuture(promise->future());
    promise->start();
    m_pool.start([promise, way, user, password, address] {
        promise->addResult(way->matches(user, *password, address));
        wipe(*password);
        promise->finish();
    });
}

void PasswordChecker::finish(const QHostAddress &address, const CheckRequest &request, std::optional<Account> account)
{
    --m_running;
    Address &queue = m_addresses[address];
    Failures &asUser = queue.users[request.user];
    --queue.all.running;
    --asUser.running;
    if (!account) {
        for (Failures *failures : {&queue.all, &asUser}) {
            ++failures->count;
            failures->lastAt = m_clock.elapsed();
        }
    }
    if (asUser.count == 0 && asUser.running == 0)
        queue.users.remove(request.user);
    startChecks();
    if (request.requester)
        request.done(std::move(account));
}

qint64 PasswordChecker::penalty(int failures) const
{
    if (failures <= 0)
        return 0;
    const qint64 most = m_config.maxFailurePenalty.count();
    qint64 wait = m_config.failurePenalty.count();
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
        queue.users.removeIf([this](const QHash<QByteArray, Failures>::iterator &user) { return forgotten(*user); });
        return queue.waiting.empty() && !queue.hasTurn && queue.users.isEmpty() && forgotten(queue.all);
    });
}

} // namespace server
