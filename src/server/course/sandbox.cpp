#include "server/course/sandbox.h"

#include "server/storage/folders.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace server {

namespace {

// The sandbox's end of things: the run's output on its stdout and stderr, bwrap's reports
// on descriptor 3 (--json-status-fd), which bwrap does not pass on to the program.
constexpr int StatusFd = 3;
// How often a run looks at its cancel flag, at the latest.
constexpr int PollSliceMs = 100;
constexpr qsizetype StatusKept = 4096;
constexpr char WorkFolder[] = "/work";
// What the sandbox sees of the system besides /usr: the folders that are links into /usr on
// a merged-/usr system and real folders elsewhere, and what programs in /usr need of /etc.
constexpr const char *SystemFolders[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};
constexpr const char *EtcFiles[] = {"/etc/ld.so.cache", "/etc/alternatives"};

// Drops root for the user the checks run as; in a child between fork() and exec(), so only
// calls that are safe there.
bool becomeUser(uint uid, uint gid)
{
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

QByteArray firstLine(const QByteArray &text)
{
    const qsizetype end = text.indexOf('\n');
    return (end < 0 ? text : text.first(end)).trimmed();
}

} // namespace

Sandbox::Sandbox(QString bwrap)
    : m_bwrap(bwrap.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("bwrap")) : std::move(bwrap))
    , m_copiesParent(QDir::tempPath())
{
    // Root's checks would be root's in the system's eyes, whatever the sandbox says inside,
    // and root is not held to a number of processes: they run as nobody instead.
    if (::geteuid() == 0) {
        const passwd *nobody = ::getpwnam("nobody");
        m_runAs = nobody ? RunAs{nobody->pw_uid, nobody->pw_gid} : RunAs{65534, 65534};
    }
}

const QTemporaryDir &Sandbox::copies() const
{
    std::call_once(m_copiesMade, [this] {
        m_copies = std::make_unique<QTemporaryDir>(m_copiesParent + QStringLiteral("/parvel-checks-XXXXXX"));
        // Should this fail, probe() finds the copies out of the checks' reach, and says so.
        if (m_copies->isValid() && m_runAs)
            (void)::chown(QFile::encodeName(m_copies->path()).constData(), m_runAs->uid, m_runAs->gid);
    });
    return *m_copies;
}

Sandbox::~Sandbox() = default;

QByteArray Sandbox::sandboxedName(const QByteArray &name)
{
    const qsizetype dot = name.lastIndexOf('.');
    const QByteArray extension = dot > 0 ? name.sliced(dot + 1) : QByteArray();
    const bool plain = !extension.isEmpty() && extension.size() <= 16
        && std::all_of(extension.cbegin(), extension.cend(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
    return plain ? "handin." + extension : QByteArray("handin");
}

// Everything but what the program is and what it judges: the namespaces, the folders and
// the environment every run has.
QList<QByteArray> Sandbox::arguments(const SandboxInput &input, const QByteArray &copy,
                                     bool disableUserNamespaces) const
{
    QList<QByteArray> args{QFile::encodeName(m_bwrap), "--unshare-user"};
    if (disableUserNamespaces)
        args << "--disable-userns";
    args << "--unshare-ipc" << "--unshare-pid" << "--unshare-net" << "--unshare-uts" << "--unshare-cgroup-try"
         << "--die-with-parent" << "--new-session" << "--json-status-fd" << QByteArray::number(StatusFd)
         << "--ro-bind" << "/usr" << "/usr";
    for (const char *folder : SystemFolders) {
        const QFileInfo info(QString::fromLatin1(folder));
        if (info.isSymLink())
            args << "--symlink" << QFile::encodeName(info.symLinkTarget()) << folder;
        else if (info.isDir())
            args << "--ro-bind" << folder << folder;
    }
    for (const char *file : EtcFiles)
        args << "--ro-bind-try" << file << file;
    const QByteArray scratch = QByteArray::number(m_limits.scratch);
    args << "--dev" << "/dev" << "--size" << scratch << "--tmpfs" << "/dev/shm" << "--size" << scratch << "--tmpfs"
         << "/tmp" << "--size" << scratch << "--tmpfs" << WorkFolder;
    const QByteArray file = QByteArray(WorkFolder) + '/' + sandboxedName(input.fileName);
    if (!copy.isEmpty())
        args << "--ro-bind" << copy << file;
    // Bound after the folders made in memory, so that a program kept below /tmp is there.
    if (!input.command.program.isEmpty())
        args << "--ro-bind" << input.command.program << input.command.program;
    // Last, once everything is in place: the root and /dev, each a folder in memory that
    // bwrap made, take no file, and only the three scratch folders stay writable.
    args << "--remount-ro" << "/dev" << "--remount-ro" << "/";
    args << "--chdir" << WorkFolder << "--clearenv" << "--setenv" << "PATH" << "/usr/local/bin:/usr/bin:/bin"
         << "--setenv" << "HOME" << "/tmp" << "--setenv" << "TMPDIR" << "/tmp" << "--setenv" << "LANG" << "C.UTF-8";
    if (!copy.isEmpty()) {
        args << "--setenv" << "PARVEL_FILE" << file << "--setenv" << "PARVEL_FILE_NAME" << input.fileName
             << "--setenv" << "PARVEL_CLASS" << input.className << "--setenv" << "PARVEL_USER" << input.user;
    }
    // The limits are set inside the sandbox, once its user namespace exists: the kernel
    // counts processes for each user namespace there, the run's own, where outside it would
    // count every process of the server's user.
    const QByteArray memory = QByteArray::number(m_limits.memory);
    const QByteArray processes = QByteArray::number(m_limits.processes);
    args << "--" << "/usr/bin/prlimit" << "--as=" + memory + ':' + memory
         << "--nproc=" + processes + ':' + processes << "--core=0:0" << "--";
    if (input.command.program.isEmpty()) {
        args << "/usr/bin/true";
    } else {
        args << input.command.program << input.command.arguments << file;
    }
    return args;
}

qint64 defaultCheckMemory(int checksAtOnce)
{
    constexpr qint64 Most = 512 * 1024 * 1024;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0 || checksAtOnce <= 0)
        return Most;
    const qint64 share = qint64(pages) * pageSize / 4 / checksAtOnce;
    // In whole MiB, and never below what a shell and a small compiler need.
    return std::clamp<qint64>(share / (1024 * 1024) * 1024 * 1024, 64 * 1024 * 1024, Most);
}

Result<std::unique_ptr<CheckCgroup>> Sandbox::makeCgroup() const
{
    const CheckCgroups *cgroups = m_runCgroups.load();
    if (!cgroups)
        return std::unique_ptr<CheckCgroup>();
    Result<std::unique_ptr<CheckCgroup>> made = cgroups->make(m_limits.memory);
    if (!made)
        return Failure{QStringLiteral("no cgroup for the check: ") + made.error()};
    return made;
}

Result<QString> Sandbox::probe()
{
    if (m_bwrap.isEmpty())
        return Failure{QStringLiteral("no sandbox for the checks can be made here: bwrap is not installed "
                                      "(Debian package bubblewrap)")};
    QString cgroupNote;
    if (!m_cgroups) {
        Result<std::unique_ptr<CheckCgroups>> cgroups = CheckCgroups::open();
        if (cgroups)
            m_cgroups = std::move(*cgroups);
        else
            cgroupNote = cgroups.error();
    }
    // Tried with the first run below; given up, should a run not join one.
    m_runCgroups = m_cgroups.get();
    Result<std::unique_ptr<CheckCgroup>> cgroup = makeCgroup();
    if (!cgroup) {
        cgroupNote = cgroup.error();
        m_runCgroups = nullptr;
        cgroup = std::unique_ptr<CheckCgroup>();
    }
    // A run as a check's, on a copy of nothing, so that the folder of the copies is tried too.
    const Fd nothingToCopy(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const Result<QByteArray> copy = makeCopy(nothingToCopy.get());
    if (!copy)
        return Failure{QStringLiteral("no sandbox for the checks can be made here: ") + copy.error()};
    const auto removeCopy = qScopeGuard([&copy] { ::unlink(copy->constData()); });
    const SandboxInput nothing;
    SandboxRun run = start(arguments(nothing, *copy, true), nullptr, cgroup->get());
    if (run.end == SandboxRun::End::NotStarted && *cgroup) {
        cgroupNote = QStringLiteral("a run cannot join its cgroup: ") + run.fault;
        m_runCgroups = nullptr;
        cgroup->reset();
        run = start(arguments(nothing, *copy, true), nullptr, nullptr);
    }
    QString note;
    if (!cgroupNote.isEmpty()) {
        note = QStringLiteral("the checks' sandbox has no cgroup here (%1), so --check-memory bounds each process "
                              "of a check alone: a check may hold up to %2 processes of %3 bytes, and %4 bytes "
                              "of files in memory")
                   .arg(cgroupNote)
                   .arg(m_limits.processes)
                   .arg(m_limits.memory)
                   .arg(3 * m_limits.scratch);
    }
    if (run.end == SandboxRun::End::NotStarted) {
        const SandboxRun without = start(arguments(nothing, *copy, false), nullptr, cgroup->get());
        if (without.end == SandboxRun::End::NotStarted)
            return Failure{QStringLiteral("no sandbox for the checks can be made here: ") + run.fault};
        note += (note.isEmpty() ? QString() : QStringLiteral("; "))
            + QStringLiteral("the checks' sandbox cannot disable nested user namespaces here (") + run.fault + u')';
        run = without;
        m_disableUserNamespaces = false;
    } else {
        m_disableUserNamespaces = true;
    }
    if (run.end != SandboxRun::End::Exited || run.status != 0)
        return Failure{QStringLiteral("the checks' sandbox cannot set their limits: /usr/bin/prlimit ended with %1: %2")
                           .arg(run.status)
                           .arg(QString::fromUtf8(firstLine(run.output)))};
    return note;
}

Result<> Sandbox::probeProgram(const QByteArray &program) const
{
    const QString shown = QString::fromUtf8(program);
    struct stat status{};
    if (::stat(program.constData(), &status) != 0)
        return Failure{shown + QStringLiteral(": ") + errnoText()};
    if (!S_ISREG(status.st_mode))
        return Failure{shown + QStringLiteral(" is not a file")};
    if (!m_runAs) {
        if (::access(program.constData(), X_OK) != 0)
            return Failure{shown + QStringLiteral(" cannot be run: ") + errnoText()};
        return {};
    }
    // Asked as the checks' user, whose rights are not root's.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(becomeUser(m_runAs->uid, m_runAs->gid) && ::access(program.constData(), X_OK) == 0 ? 0 : 1);
    int waited = 0;
    if (child < 0 || ::waitpid(child, &waited, 0) != child)
        return Failure{shown + QStringLiteral(": ") + errnoText()};
    if (!WIFEXITED(waited) || WEXITSTATUS(waited) != 0)
        return Failure{shown + QStringLiteral(" cannot be run by the user the checks run as (uid %1): each folder "
                                              "on its way must be open to it, and the program readable and "
                                              "executable by it")
                                   .arg(m_runAs->uid)};
    return {};
}

Result<QByteArray> Sandbox::makeCopy(int file) const
{
    const QTemporaryDir &folderOfCopies = copies();
    if (!folderOfCopies.isValid())
        return Failure{QStringLiteral("no private folder for copies: ") + folderOfCopies.errorString()};
    const QByteArray folder = QFile::encodeName(folderOfCopies.path());
    QByteArray path;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        path = folder + "/copy-" + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return Failure{QStringLiteral("no copy of the hand-in: ") + errnoText()};
    const Fd copy(fd);
    if (m_runAs && ::fchown(fd, m_runAs->uid, m_runAs->gid) != 0) {
        ::unlink(path.constData());
        return Failure{QStringLiteral("no copy of the hand-in: ") + errnoText()};
    }
    char block[64 * 1024];
    for (off_t offset = 0;;) {
        const ssize_t count = ::pread(file, block, sizeof block, offset);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 || (count > 0 && !writeAll(fd, QByteArrayView(block, count)))) {
            const QString why = errnoText();
            ::unlink(path.constData());
            return Failure{QStringLiteral("no copy of the hand-in: ") + why};
        }
        if (count == 0)
            break;
        offset += count;
    }
    return path;
}

SandboxRun Sandbox::run(const SandboxInput &input, const std::atomic<bool> *cancelled) const
{
    const Result<QByteArray> copy = makeCopy(input.file);
    if (!copy) {
        SandboxRun run;
        run.fault = copy.error();
        return run;
    }
    const Result<std::unique_ptr<CheckCgroup>> cgroup = makeCgroup();
    if (!cgroup) {
        ::unlink(copy->constData());
        SandboxRun run;
        run.fault = cgroup.error();
        return run;
    }
    SandboxRun run = start(arguments(input, *copy, m_disableUserNamespaces), cancelled, cgroup->get());
    ::unlink(copy->constData());
    // Whatever the first process made of it: one of its processes was killed for memory.
    if (*cgroup && (*cgroup)->ranOutOfMemory() && run.end != SandboxRun::End::Cancelled)
        run.end = SandboxRun::End::OutOfMemory;
    return run;
}

SandboxRun Sandbox::start(const QList<QByteArray> &arguments, const std::atomic<bool> *cancelled,
                          const CheckCgroup *cgroup) const
{
    SandboxRun run;
    QElapsedTimer clock;
    clock.start();
    int output[2];
    int status[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        run.fault = errnoText();
        return run;
    }
    const Fd outputRead(output[0]);
    Fd outputWrite(output[1]);
    if (::pipe2(status, O_CLOEXEC) != 0) {
        run.fault = errnoText();
        return run;
    }
    const Fd statusRead(status[0]);
    Fd statusWrite(status[1]);
    const Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devNull) {
        run.fault = errnoText();
        return run;
    }
    // Made before the fork: the child may only call what is safe between fork and exec.
    std::vector<char *> argv;
    for (const QByteArray &argument : arguments)
        argv.push_back(const_cast<char *>(argument.constData()));
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/bin:/bin";
    char *envp[] = {path, nullptr};
    const QByteArray cannotRun = "cannot run " + arguments.first() + '\n';
    const QByteArray cannotJoin = "cannot join the check's cgroup\n";
    const std::optional<RunAs> runAs = m_runAs;
    const int joinCgroup = cgroup ? cgroup->procs() : -1;

    const pid_t child = ::fork();
    if (child < 0) {
        run.fault = errnoText();
        return run;
    }
    if (child == 0) {
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // Output first: the status pipe may have come out as descriptor 1 or 2 only if the
        // server had them closed, which it never has.
        if (::dup2(devNull.get(), 0) < 0 || ::dup2(outputWrite.get(), 1) < 0 || ::dup2(outputWrite.get(), 2) < 0)
            ::_exit(127);
        if (statusWrite.get() == StatusFd ? ::fcntl(StatusFd, F_SETFD, 0) != 0
                                          : ::dup2(statusWrite.get(), StatusFd) < 0)
            ::_exit(127);
        // Before the user changes, for the cgroup is the server's user's to join, and before
        // the descriptors go.
        if (joinCgroup >= 0 && !writeAll(joinCgroup, "0")) {
            writeAll(2, cannotJoin);
            ::_exit(127);
        }
        // Nothing else of the server's reaches the sandbox, whatever was opened without
        // close-on-exec.
#ifdef SYS_close_range
        ::syscall(SYS_close_range, StatusFd + 1, ~0U, 0);
#endif
        if (runAs && !becomeUser(runAs->uid, runAs->gid))
            ::_exit(127);
        ::execve(argv[0], argv.data(), envp);
        writeAll(2, cannotRun);
        ::_exit(127);
    }
    outputWrite = Fd();
    statusWrite = Fd();
    ::fcntl(outputRead.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(statusRead.get(), F_SETFL, O_NONBLOCK);
#ifdef SYS_pidfd_open
    const Fd exited(int(::syscall(SYS_pidfd_open, child, 0))); // none before Linux 5.3: the slices do
#else
    const Fd exited;
#endif

    QByteArray statusText;
    qint64 outputSize = 0;
    bool outputOpen = true;
    bool statusOpen = true;
    std::optional<SandboxRun::End> killedFor;
    int waited = 0;
    char block[4096];
    for (;;) {
        if (::waitpid(child, &waited, WNOHANG) == child)
            break;
        const qint64 left = m_limits.time.count() - clock.elapsed();
        if (!killedFor) {
            if (cancelled && cancelled->load())
                killedFor = SandboxRun::End::Cancelled;
            else if (left <= 0)
                killedFor = SandboxRun::End::TimedOut;
            else if (outputSize > m_limits.output)
                killedFor = SandboxRun::End::Flooded;
            if (killedFor) {
                // The sandbox's first process dies with bwrap, and every other with it.
                ::kill(child, SIGKILL);
                ::waitpid(child, &waited, 0);
                break;
            }
        }
        pollfd fds[3] = {{outputOpen ? outputRead.get() : -1, POLLIN, 0},
                         {statusOpen ? statusRead.get() : -1, POLLIN, 0},
                         {exited.get(), POLLIN, 0}};
        ::poll(fds, 3, int(std::clamp<qint64>(left, 1, PollSliceMs)));
        while (outputOpen) {
            const ssize_t count = ::read(outputRead.get(), block, sizeof block);
            if (count <= 0) {
                outputOpen = count < 0 && (errno == EAGAIN || errno == EINTR);
                break;
            }
            if (run.output.size() < SandboxOutputKept)
                run.output.append(block, std::min<qsizetype>(count, SandboxOutputKept - run.output.size()));
            outputSize += count;
            if (outputSize > m_limits.output)
                break;
        }
        while (statusOpen) {
            const ssize_t count = ::read(statusRead.get(), block, sizeof block);
            if (count <= 0) {
                statusOpen = count < 0 && (errno == EAGAIN || errno == EINTR);
                break;
            }
            if (statusText.size() < StatusKept)
                statusText.append(block, std::min<qsizetype>(count, StatusKept - statusText.size()));
        }
    }
    // What was written before the end; the sandbox is gone, so this ends.
    for (ssize_t count; run.output.size() < SandboxOutputKept
         && (count = ::read(outputRead.get(), block, sizeof block)) > 0;)
        run.output.append(block, std::min<qsizetype>(count, SandboxOutputKept - run.output.size()));
    for (ssize_t count; statusText.size() < StatusKept && (count = ::read(statusRead.get(), block, sizeof block)) > 0;)
        statusText.append(block, std::min<qsizetype>(count, StatusKept - statusText.size()));
    run.elapsedMs = clock.elapsed();

    if (killedFor) {
        run.end = *killedFor;
    } else if (!statusText.contains("\"child-pid\"")) {
        // bwrap says why on its stderr, which is the run's output.
        run.end = SandboxRun::End::NotStarted;
        const QByteArray said = firstLine(run.output);
        run.fault = said.isEmpty() ? QStringLiteral("bwrap ended with status %1").arg(WEXITSTATUS(waited))
                                   : QString::fromUtf8(said);
    } else {
        run.end = SandboxRun::End::Exited;
        // bwrap ends as its program did, 128 and the signal for one that a signal ended.
        run.status = WIFEXITED(waited) ? WEXITSTATUS(waited) : 128 + WTERMSIG(waited);
    }
    return run;
}

} // namespace server
