// The course's checks of hand-ins, each run in its sandbox (sandbox.h), off the event loop:
// a run takes seconds of waiting on a process, which on the sessions' thread would stall
// every transfer.
//
// At most CheckRunnerConfig::threads checks run at once, one per core by default; the rest
// wait here, one queue per student, and the students take turns: a student with several
// windows open waits behind himself, not in front of the class. A check waits for its turn
// only so long that its verdict still comes within CheckRunnerConfig::verdictWithin of the
// upload's end, well before the client gives up waiting; one that would wait longer is
// refused as busy, and the student tries again later. A check whose requester is gone (its
// session ended) is dropped before it starts, and stopped if it runs.
#pragma once

#include "server/course/sandbox.h"
#include "server/storage/folders.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>

namespace server {

struct CheckRunnerConfig
{
    // Checks run on at most this many worker threads; 0 is one per core.
    int threads = 0;
    // The client waits 120 s for the verdict on an upload; the check's own time and its wait
    // for a free worker together stay within this.
    std::chrono::milliseconds verdictWithin = std::chrono::seconds(100);
};

// What the student is told of a check, and what the log says of it.
struct CheckVerdict
{
    bool accepted = false;
    // Accepted: the note that follows ".OK " (none when empty). Refused: the reason that
    // follows ".ERROR ".
    QByteArray text;
    // "accepted in 0.4 s: 3 pages" or "timed out after 20.0 s", without the file's name.
    QByteArray logText;
};

// The verdict texts are one line of at most this many characters: what a message box or the
// status bar shows whole, far under the 4096 bytes of a line the protocol allows; the client
// shows no more than this either.
inline constexpr qsizetype MaxVerdictText = 200;

// The first line of a check's output that is not blank, as the student is shown it
// (wire/showntext.h): decoded as UTF-8, every control character a blank, no format
// character, at most MaxVerdictText characters (the last an ellipsis when it was cut).
QByteArray verdictText(QByteArrayView output);
// The note of an accepted hand-in with a check: the server's own note first (that the
// hand-in was late: short, and what the grading goes by), then the check's after "; ", the
// check's cut, its last character an ellipsis, so that the whole stays within
// MaxVerdictText characters and the client shows all of it. Either may be empty.
QByteArray combinedNote(QByteArrayView serverNote, QByteArrayView checkNote);
// The verdict on `run`, a check of a hand-in of `className`.
CheckVerdict verdictOf(const SandboxRun &run, QByteArrayView className, const SandboxLimits &limits);

struct CheckJob
{
    SandboxInput input; // its file is `file`, set when the check runs
    Fd file;            // the hand-in; closed when the check is over
    // Once it is gone nothing is called, and the check is dropped or stopped.
    QPointer<QObject> requester;
    std::function<void(CheckVerdict)> done;
};

class CheckRunner final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CheckRunner)

public:
    // `sandbox` must outlive the runner.
    explicit CheckRunner(const Sandbox &sandbox, const CheckRunnerConfig &config, QObject *parent = nullptr);
    // Drops the checks waiting, stops those running and waits for them.
    ~CheckRunner() override;

    // Queues the check; its verdict is told on this thread, unless the requester is gone.
    void submit(CheckJob job);

    int running() const { return m_running; }
    qsizetype waiting() const;
    // How long the check that has waited longest has waited so far; 0 when none waits.
    qint64 longestWaitMs() const;

signals:
    // A check whose requester had gone when it ended, which no session logs: one line for
    // the server's log, without a line end.
    void logLine(const QByteArray &line);

private:
    struct Waiting
    {
        CheckJob job;
        qint64 queuedAt = 0; // on m_clock
    };

    void startChecks();
    void run(CheckJob job);
    // Refuses the checks that can no longer start in time, and wakes up for the next one.
    void refuseOverdue();
    qint64 maxWait() const;

    const Sandbox &m_sandbox;
    const CheckRunnerConfig m_config;
    QThreadPool m_pool;
    QElapsedTimer m_clock;
    std::map<QByteArray, std::deque<Waiting>> m_waiting; // by student
    std::deque<QByteArray> m_turns;                   // students with checks waiting, in turn
    int m_running = 0;
    QTimer m_overdue;
    // The flags of the checks running, which the destructor sets.
    QList<std::shared_ptr<std::atomic<bool>>> m_cancels;
};

} // namespace server
