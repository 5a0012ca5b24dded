#include "server/accounts/passwordchecker.h"

#include <QFutureWatcher>
#include <QPromise>
#include <QThread>
#include <QTimer>

#include <memory>

namespace server {

namespace {

// How often the failures of addresses that went quiet are swept out of memory.
constexpr qint64 ForgetSweepMs = 60 * 1000;

} // namespace

PasswordChecker::PasswordChecker(Accounts &accounts, const PasswordCheckConfig &config, QObject *parent)
    : QObject(parent), m_accounts(accounts), m_config(config)
{
    m_pool.setMaxThreadCount(config.threads > 0 ? config.threads : QThread::idealThreadCount());
    m_clock.start();
}

PasswordChecker::~PasswordChecker()
{
    m_pool.clear();
    m_pool.waitForDone();
}

void PasswordChecker::check(const QHostAddress &address, const QByteArray &user, const QByteArray &password,
                            QObject *requester, Done done)
{
    forgetOldFailures();
    Request request{address, user, password, requester, std::move(done)};
    auto it = m_failures.find(address);
    if (it != m_failures.end() && forgotten(*it)) {
        m_failures.erase(it);
        it = m_failures.end();
    }
    if (it == m_failures.end()) {
        start(std::move(request));
        return;
    }
    request.oneAtATime = true;
    it->waiting.push_back(std::move(request));
    startNext(address);
}

void PasswordChecker::startNext(const QHostAddress &address)
{
    const auto it = m_failures.find(address);
    if (it == m_failures.end() || it->checking || it->timerSet)
        return;
    Failures &failures = *it;
    while (!failures.waiting.empty() && !failures.waiting.front().requester)
        failures.waiting.pop_front(); // its connection ended while it waited
    if (failures.waiting.empty())
        return;
    const qint64 wait = failures.lastAt + penalty(failures.count) - m_clock.elapsed();
    if (wait > 0) {
        failures.timerSet = true;
        QTimer::singleShot(std::chrono::milliseconds(wait), this, [this, address] {
            m_failures[address].timerSet = false;
            startNext(address);
        });
        return;
    }
    failures.checking = true;
    Request request = std::move(failures.waiting.front());
    failures.waiting.pop_front();
    start(std::move(request));
}

void PasswordChecker::start(Request request)
{
    // The account is looked up here, on the sessions' thread, since a reload of the users
    // file replaces them; the worker gets copies of what it needs.
    const Account *account = m_accounts.find(request.user);
    const QByteArray hash = account ? account->hash : m_accounts.decoyHash();
    std::optional<Account> candidate = account ? std::optional(*account) : std::nullopt;

    auto promise = std::make_shared<QPromise<bool>>();
    auto *watcher = new QFutureWatcher<bool>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, request, candidate] {
        watcher->deleteLater();
        const QFuture<bool> future = watcher->future();
        const bool matches = future.resultCount() > 0 && future.result();
        finish(request, matches ? candidate : std::nullopt);
    });
    watcher->setFuture(promise->future());
    promise->start();
    m_pool.start([promise, password = request.password, hash] {
        promise->addResult(passwordMatches(password, hash));
        promise->finish();
    });
}

void PasswordChecker::finish(const Request &request, std::optional<Account> account)
{
    if (!account) {
        Failures &failures = m_failures[request.address];
        ++failures.count;
        failures.lastAt = m_clock.elapsed();
    }
    if (request.oneAtATime)
        m_failures[request.address].checking = false;
    if (request.requester)
        request.done(std::move(account));
    startNext(request.address);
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
    return failures.waiting.empty() && !failures.checking && !failures.timerSet
        && m_clock.elapsed() - failures.lastAt >= m_config.forgetFailuresAfter.count();
}

void PasswordChecker::forgetOldFailures()
{
    if (m_clock.elapsed() - m_lastForget < ForgetSweepMs)
        return;
    m_lastForget = m_clock.elapsed();
    m_failures.removeIf([this](const QHash<QHostAddress, Failures>::iterator &it) { return forgotten(*it); });
}

} // namespace server
