#include "server/accounts/passwordchecker.h"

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
}

bool PasswordChecker::check(CheckRequest request)
{
    forgetOldFailures();
    const QHostAddress address = request.address;
    Address &queue = m_addresses[address];
    std::erase_if(queue.waiting, [](const CheckRequest &waiting) { return !waiting.requester; });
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
        while (!queue.waiting.empty() && !queue.waiting.front().requester)
            queue.waiting.pop_front();
        if (queue.waiting.empty()) {
            queue.hasTurn = false;
            continue;
        }
        if (const qint64 wait = waitFor(queue); wait != 0) {
            if (wait > 0)
                soonest = soonest < 0 ? wait : std::min(soonest, wait);
            m_turns.push_back(address);
            ++passedOver;
            continue;
        }
        CheckRequest request = std::move(queue.waiting.front());
        queue.waiting.pop_front();
        if (queue.waiting.empty())
            queue.hasTurn = false;
        else
            m_turns.push_back(address);
        passedOver = 0;
        if (request.wanted && !request.wanted()) {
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

qint64 PasswordChecker::waitFor(const Address &address) const
{
    if (address.failures == 0)
        return 0;
    if (address.running > 0)
        return UntilItsCheckEnds;
    return std::max<qint64>(0, address.lastFailureAt + penalty(address.failures) - m_clock.elapsed());
}

void PasswordChecker::run(const QHostAddress &address, CheckRequest request)
{
    ++m_running;
    ++m_begun;
    ++m_addresses[address].running;
    // The account is looked up here, on the sessions' thread, since a reload of the users
    // file replaces them; the worker gets copies of what it needs.
    const Account *account = m_accounts.find(request.user);
    const std::shared_ptr<const PasswordCheck> way = m_accounts.passwordCheck(request.user);
    std::optional<Account> candidate = account ? std::optional(*account) : std::nullopt;

    auto promise = std::make_shared<QPromise<bool>>();
    auto *watcher = new QFutureWatcher<bool>(this);
    const QByteArray user = request.user;
    const QByteArray password = request.password;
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
        promise->addResult(way->matches(user, password, address));
        promise->finish();
    });
}

void PasswordChecker::finish(const QHostAddress &address, const CheckRequest &request, std::optional<Account> account)
{
    --m_running;
    Address &queue = m_addresses[address];
    --queue.running;
    if (!account) {
        ++queue.failures;
        queue.lastFailureAt = m_clock.elapsed();
    }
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

void PasswordChecker::forgetOldFailures()
{
    if (m_clock.elapsed() - m_lastForget < ForgetSweepMs)
        return;
    m_lastForget = m_clock.elapsed();
    m_addresses.removeIf([this](const QHash<QHostAddress, Address>::iterator &it) {
        const Address &queue = it.value();
        return queue.waiting.empty() && queue.running == 0 && !queue.hasTurn
            && m_clock.elapsed() - queue.lastFailureAt >= m_config.forgetFailuresAfter.count();
    });
}

} // namespace server
