/*
 * Runs checks in the sandbox on a pool of threads and turns each result into a verdict for the
 * requester and a text for the log. submit() puts a job in its user's queue, startChecks() hands
 * free workers to the users in turn, and run() carries one job to a worker and its result back.
 * refuseOverdue() answers jobs that have waited too long, driven by submit() and by a timer. The
 * queues, the turns and the running count have no lock: they belong to the runner's own thread,
 * and a worker touches only what it was given.
 */
#include "server/course/checkrunner.h"

#include "server/common/logtext.h"
#include "wire/showntext.h"

#include <QFutureWatcher>
#include <QPromise>
#include <QThread>

#include <algorithm>
#include <vector>

namespace server {

namespace {

QByteArray seconds(qint64 ms)
{
    return QByteArray::number(double(ms) / 1000.0, 'f', 1) + " s";
}

// "64 MiB" for whole mebibytes, otherwise the bytes.
QByteArray memoryText(qint64 bytes)
{
    constexpr qint64 MiB = 1024 * 1024;
    return bytes % MiB == 0 ? QByteArray::number(bytes / MiB) + " MiB" : QByteArray::number(bytes) + " bytes";
}

QByteArray checkOf(QByteArrayView className)
{
    return "the check of " + className.toByteArray();
}

// Counts code points rather than UTF-16 units: a letter and an emoji outside the basic plane are
// three units but two characters. A surrogate without its partner counts as one.
qsizetype characterCount(const QString &text)
{
    qsizetype characters = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!(text.at(i).isLowSurrogate() && i > 0 && text.at(i - 1).isHighSurrogate()))
            ++characters;
    }
    return characters;
}

} // namespace

QByteArray combinedNote(QByteArrayView serverNote, QByteArrayView checkNote)
{
    if (serverNote.isEmpty() || checkNote.isEmpty())
        return serverNote.isEmpty() ? checkNote.toByteArray() : serverNote.toByteArray();
    const QString first = QString::fromUtf8(serverNote) + QStringLiteral("; ");
    // The server's note is kept whole and the check's is cut to fit: a note of 50 characters and
    // "; " take 52, and the rest up to MaxVerdictText is the check's.
    const qsizetype room = MaxVerdictText - characterCount(first);
    // No room left for a word of the check's is not a case of ours: a late note is about 50.
    if (room < 2)
        return serverNote.toByteArray();
    return (first + wire::cutToCharacters(QString::fromUtf8(checkNote), room)).toUtf8();
}

// The first line that is not blank, made fit to show: "\n  \nno main()\nmore" gives "no main()".
// Output of blank lines alone gives an empty text.
QByteArray verdictText(QByteArrayView output)
{
    QByteArrayView line;
    for (QByteArrayView rest = output; !rest.isEmpty();) {
        const qsizetype end = rest.indexOf('\n');
        line = end < 0 ? rest : rest.first(end);
        if (!line.trimmed().isEmpty())
            break;
        // Forgets the blank line, or output that ends in one would return it.
        line = {};
        rest = end < 0 ? QByteArrayView() : rest.sliced(end + 1);
    }
    return wire::shownText(QString::fromUtf8(line), MaxVerdictText).toUtf8();
}

// Fills two texts: `text` for whoever handed the file in, `logText` for the server's log.
// `accepted` is set only for an exit with status 0, so every other end refuses the file.
CheckVerdict verdictOf(const SandboxRun &run, QByteArrayView className, const SandboxLimits &limits)
{
    CheckVerdict verdict;
    const QByteArray took = seconds(run.elapsedMs);
    const QByteArray said = verdictText(run.output);
    const QByteArray saidLogged = said.isEmpty() ? QByteArray() : ": " + logText(said, int(MaxVerdictText));
    switch (run.end) {
    case SandboxRun::End::Exited:
        if (run.status == 0) {
            verdict.accepted = true;
            verdict.text = said;
            verdict.logText = "accepted in " + took + saidLogged;
        } else if (run.status > 128) {
            // As a shell says it: the program was ended by the signal status - 128.
            verdict.text = checkOf(className) + " crashed (signal " + QByteArray::number(run.status - 128) + ')';
            verdict.logText = "crashed in " + took + " (signal " + QByteArray::number(run.status - 128) + ')'
                + saidLogged;
        } else {
            // The check's own words are the best reason for a refusal; the exit status stands in
            // when it said nothing.
            verdict.text = said.isEmpty()
                ? checkOf(className) + " refused the file (exit status " + QByteArray::number(run.status) + ')'
                : said;
            verdict.logText = "refused in " + took + " (exit status " + QByteArray::number(run.status) + ')'
                + saidLogged;
        }
        break;
    case SandboxRun::End::TimedOut:
        verdict.text = checkOf(className) + " took longer than "
            + QByteArray::number(std::chrono::duration<double>(limits.time).count()) + " s";
        verdict.logText = "timed out after " + took;
        break;
    case SandboxRun::End::Flooded:
        verdict.text = checkOf(className) + " wrote more than " + QByteArray::number(limits.output)
            + " bytes of output";
        verdict.logText = "stopped after " + took + ": more than " + QByteArray::number(limits.output)
            + " bytes of output";
        break;
    case SandboxRun::End::OutOfMemory:
        verdict.text = checkOf(className) + " ran out of memory (it may hold " + memoryText(limits.memory) + ')';
        verdict.logText = "ran out of memory after " + took + " (--check-memory " + QByteArray::number(limits.memory)
            + " bytes)";
        break;
    case SandboxRun::End::Cancelled:
        verdict.text = checkOf(className) + " was stopped";
        verdict.logText = "stopped after " + took + ": nobody waits for it any more";
        break;
    case SandboxRun::End::NotStarted:
        verdict.text = "the server could not run " + checkOf(className) + "; tell the course";
        // With -1 the fault is logged uncut, as it is the only account of what went wrong.
        verdict.logText = "could not run: " + logText(run.fault.toUtf8(), -1);
        break;
    }
    return verdict;
}

CheckRunner::CheckRunner(const Sandbox &sandbox, const CheckRunnerConfig &config, QObject *parent)
    : QObject(parent), m_sandbox(sandbox), m_config(config)
{
    // A thread count of 0 or less means one worker per processor core, as Qt counts them.
    m_pool.setMaxThreadCount(config.threads > 0 ? config.threads : QThread::idealThreadCount());
    m_clock.start();
    m_overdue.setSingleShot(true);
    connect(&m_overdue, &QTimer::timeout, this, &CheckRunner::refuseOverdue);
}

// Drops the waiting jobs without an answer, tells the running ones to stop, and waits for them.
// The wait is needed because the workers use the sandbox through a plain pointer.
CheckRunner::~CheckRunner()
{
    m_waiting.clear();
    for (const std::shared_ptr<std::atomic<bool>> &cancel : std::as_const(m_cancels))
        *cancel = true;
    m_pool.waitForDone();
}

qsizetype CheckRunner::waiting() const
{
    qsizetype count = 0;
    for (const auto &[user, queue] : m_waiting)
        count += qsizetype(queue.size());
    return count;
}

// Looks only at the front of each queue: jobs are added at the back with a clock that does not go
// back, so the front one is the oldest.
qint64 CheckRunner::longestWaitMs() const
{
    qint64 longest = 0;
    const qint64 now = m_clock.elapsed();
    for (const auto &[user, queue] : m_waiting) {
        if (!queue.empty())
            longest = std::max(longest, now - queue.front().queuedAt);
    }
    return longest;
}

// How long a job may wait and still get its verdict in time if its check uses the whole time
// limit: with 300 s for the verdict and 60 s for a check, 240 s. A limit above the total gives 0,
// so a job that finds no free worker is refused at once.
qint64 CheckRunner::maxWait() const
{
    return std::max<qint64>(0, (m_config.verdictWithin - m_sandbox.limits().time).count());
}

void CheckRunner::submit(CheckJob job)
{
    const QByteArray user = job.input.user;
    std::deque<Waiting> &queue = m_waiting[user];
    // A user has one entry in m_turns while jobs wait, however many they are; a second one would
    // give that user extra turns.
    if (queue.empty())
        m_turns.push_back(user);
    queue.push_back({std::move(job), m_clock.elapsed()});
    // Starting comes before refusing, so that a job with a free worker runs even when the longest
    // wait is 0. `queue` must not be used after this call, which may erase it.
    startChecks();
    refuseOverdue();
}

// Gives each user one job per turn, so that many hand-ins from one do not hold up the others. With
// jobs A1, A2 and B1 waiting and A first in turn, the order is A1, B1, A2.
void CheckRunner::startChecks()
{
    while (m_running < m_pool.maxThreadCount() && !m_turns.empty()) {
        const QByteArray user = m_turns.front();
        m_turns.pop_front();
        const auto queue = m_waiting.find(user);
        if (queue == m_waiting.end())
            continue;
        std::deque<Waiting> &jobs = queue->second;
        // A requester that has gone needs no verdict, so its jobs are dropped before they cost a
        // worker.
        std::erase_if(jobs, [](const Waiting &waiting) { return !waiting.job.requester; });
        if (jobs.empty()) {
            m_waiting.erase(queue);
            continue;
        }
        CheckJob job = std::move(jobs.front().job);
        jobs.pop_front();
        if (jobs.empty())
            m_waiting.erase(queue);
        else
            m_turns.push_back(user);
        run(std::move(job));
    }
}

void CheckRunner::run(CheckJob job)
{
    ++m_running;
    // Shared by the runner, the requester's signal and the worker, so the flag outlives whichever
    // of them goes first.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    m_cancels.append(cancel);
    // The session's end stops its check at once, not when the check would have ended.
    if (job.requester)
        connect(job.requester, &QObject::destroyed, this, [cancel] { *cancel = true; });
    auto promise = std::make_shared<QPromise<SandboxRun>>();
    auto *watcher = new QFutureWatcher<SandboxRun>(this);
    // `input` carries only the descriptor's number; this shared owner keeps it open until the
    // worker is done with it.
    auto file = std::make_shared<Fd>(std::move(job.file));
    SandboxInput input = job.input;
    input.file = file->get();
    // With `this` as context the handler runs on the runner's thread, where it may change the
    // queues. It is connected before the watcher gets its future, so the end of a quick check is
    // not missed.
    connect(watcher, &QFutureWatcherBase::finished, this,
            [this, watcher, cancel, requester = job.requester, done = std::move(job.done),
             className = job.input.className, user = job.input.user, name = job.input.fileName] {
                watcher->deleteLater();
                m_cancels.removeOne(cancel);
                --m_running;
                const QFuture<SandboxRun> future = watcher->future();
                // A future that ended without a result gives a default SandboxRun instead of a
                // read of a result that is not there.
                const SandboxRun run = future.resultCount() > 0 ? future.result() : SandboxRun();
                // The freed worker gets its next job before the verdict is told, as the callback
                // may do anything, even submit again.
                startChecks();
                const CheckVerdict verdict = verdictOf(run, className, m_sandbox.limits());
                if (requester && done)
                    done(verdict);
                else
                    emit logLine("- " + logText(user) + " PUT " + logText(className) + '/' + logText(name)
                                 + " check: " + verdict.logText);
            });
    watcher->setFuture(promise->future());
    promise->start();
    const Sandbox *sandbox = &m_sandbox;
    m_pool.start([promise, sandbox, input, file, cancel] {
        promise->addResult(sandbox->run(input, cancel.get()));
        *file = Fd(); // the bytes can go as soon as they are judged
        promise->finish();
    });
}

// Takes out every job that has waited its full time, sets the timer for the next one due, and only
// then answers those taken out.
void CheckRunner::refuseOverdue()
{
    const qint64 now = m_clock.elapsed();
    const qint64 wait = maxWait();
    std::vector<CheckJob> overdue;
    qint64 soonest = -1;
    for (auto queue = m_waiting.begin(); queue != m_waiting.end();) {
        std::deque<Waiting> &jobs = queue->second;
        while (!jobs.empty() && now - jobs.front().queuedAt >= wait) {
            overdue.push_back(std::move(jobs.front().job));
            jobs.pop_front();
        }
        if (!jobs.empty()) {
            // Time left for this user's oldest job: queued at 5000 with a wait of 60000, at 45000
            // it has 20000 ms to go.
            const qint64 due = jobs.front().queuedAt + wait - now;
            soonest = soonest < 0 ? due : std::min(soonest, due);
            ++queue;
        } else {
            queue = m_waiting.erase(queue);
        }
    }
    // Users whose queues are gone lose their turn too; otherwise their next submit() would add a
    // second one.
    std::erase_if(m_turns, [this](const QByteArray &user) { return !m_waiting.contains(user); });
    if (soonest >= 0)
        m_overdue.start(std::chrono::milliseconds(soonest));
    // Told once the queues are consistent again: what they set off may submit a check.
    for (CheckJob &job : overdue) {
        // Closes the file before the answer goes out, and also for jobs that get none.
        job.file = Fd();
        if (!job.requester || !job.done)
            continue;
        job.done({false, "the server is busy checking other hand-ins; try again in a few minutes",
                  "not run: no worker was free within " + seconds(wait)});
    }
}

} // namespace server
