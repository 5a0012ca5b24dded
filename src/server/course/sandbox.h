// A course's check program, run on one hand-in in a sandbox that bubblewrap (bwrap, the
// Debian package bubblewrap) makes for each run:
//
//   namespaces   its own user, mount, PID, network, IPC and UTS namespaces (and cgroup
//                where the kernel has them): no network but a loopback of its own, no
//                process of the server or of other runs to see or signal; nested user
//                namespaces are disabled where the system lets bwrap do so (see probe())
//   files        the root and /dev read-only: /usr read-only, with /bin, /lib... as the
//                system has them, and from /etc only the dynamic loader's cache and the
//                alternatives' links; /dev with null, zero, random and the like; no /proc.
//                Writable are /tmp, /work and /dev/shm alone, each in memory and at most
//                SandboxLimits::scratch bytes. /work holds the hand-in, read-only, as
//                "handin" with the original's extension; nothing of the storage root, the
//                server's files or another student's is there
//   user         the server's own user, which under the packaged service's DynamicUser is
//                a user of its own; a server running as root runs its checks as "nobody"
//   limits       wall time, memory, processes, output (SandboxLimits): a run that passes
//                one is killed, with every process of its sandbox
//
// Memory. Where a cgroup can be made for each run (checkcgroup.h), SandboxLimits::memory
// bounds the whole check: all its processes together and every file it writes into memory;
// as at most CheckRunnerConfig::threads checks run at once, the checks together hold at most
// that many times the bound, and the default bound (defaultCheckMemory()) keeps that within
// a quarter of the machine's memory. Where none can be made (no delegated controller, a
// container that forbids it), the bound holds for each process's address space alone, and
// the in-memory folders by their sizes: a check may then hold up to
// SandboxLimits::processes times the bound, and three times SandboxLimits::scratch besides;
// probe() says so, for the log.
//
// The program is started as PROGRAM ARGUMENT... /work/handin.EXT with the environment
//
//   PARVEL_FILE        /work/handin.EXT, the file to judge
//   PARVEL_FILE_NAME   the name the student handed it in under, for messages: it may hold
//                      anything a hand-in's name may (blanks, "$(...)", a leading '-'), so a
//                      program that puts it on a command line quotes it
//   PARVEL_CLASS, PARVEL_USER
//   PATH=/usr/local/bin:/usr/bin:/bin  HOME=/tmp  TMPDIR=/tmp  LANG=C.UTF-8
//
// The hand-in gets a fixed name so that no name a student chooses ever reaches a command
// line or a careless script; the extension stays, for the compilers and tools that go by it.
#pragma once

#include "server/common/result.h"
#include "server/course/checkcgroup.h"
#include "server/course/classesfile.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace server {

struct SandboxLimits
{
    // Well under the client's 120 s wait for a verdict, with the time a check may wait for
    // its turn (checkrunner.h).
    std::chrono::milliseconds time = std::chrono::seconds(20);
    // What the whole check may hold (see above), and each process's address space: enough
    // for a compiler or an interpreter.
    qint64 memory = 512 * 1024 * 1024;
    // Processes and threads of the run together: a compiler's few, not a fork bomb's many.
    int processes = 64;
    // Bytes of output read before the run is stopped, stdout and stderr together. Only the
    // start is kept (SandboxOutputKept); the rest is counted and dropped.
    qint64 output = 1024 * 1024;
    // Each of /tmp, /work and /dev/shm, in memory.
    qint64 scratch = 64 * 1024 * 1024;
};

// The memory bound of a check when none is given: 512 MiB, or less on a machine where
// `checksAtOnce` checks of 512 MiB would take more than a quarter of its memory.
qint64 defaultCheckMemory(int checksAtOnce);

// The start of a run's output that is kept: the verdict shows at most 200 characters of its
// first line, up to four bytes each.
inline constexpr qsizetype SandboxOutputKept = 1024;

struct SandboxRun
{
    enum class End {
        Exited,     // status is its exit status
        TimedOut,   // killed at the time limit
        Flooded,    // killed at the output limit
        OutOfMemory, // a process of it was killed for passing the memory bound
        Cancelled,  // killed because nobody waits for it any more
        NotStarted, // the sandbox could not be made; fault says why
    };
    End end = End::NotStarted;
    int status = 0;
    QByteArray output; // the first SandboxOutputKept bytes of what it wrote
    qint64 elapsedMs = 0;
    QString fault;
};

// What one run judges.
struct SandboxInput
{
    CheckCommand command;
    int file = -1;          // the hand-in, read with pread(): the run works on a copy of it
    QByteArray fileName;    // the name it was handed in under
    QByteArray className;
    QByteArray user;
};

class Sandbox
{
public:
    // Runs `bwrap`, or the bwrap found on PATH when empty. Copies of hand-ins are made in
    // a private folder of the temporary folder, which goes with the sandbox.
    explicit Sandbox(QString bwrap = {});
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    void setLimits(const SandboxLimits &limits) { m_limits = limits; }
    const SandboxLimits &limits() const { return m_limits; }

    // Makes a sandbox and runs /usr/bin/true in it under the limits; the reason when it
    // cannot (no bwrap, user namespaces not allowed, a service's hardening in the way), which
    // begins "no sandbox for the checks can be made here: " for all but limits that cannot
    // be set. Where
    // the system does not let bwrap disable nested user namespaces (/proc/sys read-only, as
    // under systemd's ProtectKernelTunables=), runs go without that, and the returned note
    // says so. Called at each load of a classes file with checks; not thread-safe with
    // itself, but runs may go on meanwhile.
    Result<QString> probe();
    // Whether the user the checks run as may run `program`.
    Result<> probeProgram(const QByteArray &program) const;

    // Runs the check on a private copy of `input`'s file; blocks until the run has ended.
    // `cancelled`, when it becomes true, ends the run within a tenth of a second. Safe to
    // call from several threads at once.
    SandboxRun run(const SandboxInput &input, const std::atomic<bool> *cancelled = nullptr) const;

    // The name the hand-in has in /work: "handin" and the extension of `name` when that is
    // 1 to 16 ASCII letters and digits, as "main.c" -> "handin.c", "essay.tar.gz" ->
    // "handin.gz", "$(x).sh" -> "handin.sh", "notes" -> "handin".
    static QByteArray sandboxedName(const QByteArray &name);

private:
    struct RunAs
    {
        uint uid = 0;
        uint gid = 0;
    };

    QList<QByteArray> arguments(const SandboxInput &input, const QByteArray &copy, bool disableUserNamespaces) const;
    // Runs `arguments`; the run joins `cgroup` first when there is one.
    SandboxRun start(const QList<QByteArray> &arguments, const std::atomic<bool> *cancelled,
                     const CheckCgroup *cgroup) const;
    // A run's cgroup, when runs have them; fails when one cannot be made.
    Result<std::unique_ptr<CheckCgroup>> makeCgroup() const;
    Result<QByteArray> makeCopy(int file) const;
    // The private folder of the hand-ins' copies, made by the first copy: a server whose
    // classes have no check never makes one.
    const QTemporaryDir &copies() const;

    QString m_bwrap;
    SandboxLimits m_limits;
    std::optional<RunAs> m_runAs; // set when the server is root
    std::atomic<bool> m_disableUserNamespaces{true};
    QString m_copiesParent; // the temporary folder when the sandbox was made
    mutable std::once_flag m_copiesMade;
    mutable std::unique_ptr<QTemporaryDir> m_copies;
    // Made by the first probe() that can, and kept: runs may be under way later.
    std::unique_ptr<CheckCgroups> m_cgroups;
    std::atomic<const CheckCgroups *> m_runCgroups{nullptr}; // m_cgroups once tried, for runs
};

} // namespace server
