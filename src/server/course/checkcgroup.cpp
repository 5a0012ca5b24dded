/*
 * Finds the folder where cgroups for the checks can be made, makes one per run, and removes it
 * when the run's object goes. CheckCgroups::open() tries version 2 and then version 1, each by
 * reading the process's mounts and its own cgroup from /proc. make() then sets the bounds and
 * opens the process list before it hands out a CheckCgroup, so no process can join an unbounded
 * one. The version chosen at the start decides the file names used from there on.
 */
#include "server/course/checkcgroup.h"

#include <QFile>
#include <QList>

#include <optional>

#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server {

namespace {

constexpr int CgroupV1 = 1;
constexpr int CgroupV2 = 2;
// A run's processes die with the sandbox's first one, which the sandbox has killed: they
// are gone within milliseconds, and the cgroup can go then.
constexpr int RemoveTries = 200;
// 200 tries 5 ms apart: the destructor sleeps for about a second at most, then gives up and leaves
// the folder.
constexpr std::chrono::milliseconds RemoveRetry{5};

// A file that cannot be read gives the same empty text as an empty file, so callers see "not
// there" as "no such line".
QByteArray readText(const QByteArray &path)
{
    QFile file(QFile::decodeName(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Opens without O_CREAT: the kernel provides a cgroup's files, and a missing one means that the
// controller is not there. The failure reads errno, so nothing that may change it belongs between
// the failed call and the return.
Result<> writeText(const QByteArray &path, const QByteArray &text)
{
    const Fd fd(::open(path.constData(), O_WRONLY | O_CLOEXEC));
    if (!fd || !writeAll(fd.get(), text))
        return Failure{QString::fromLocal8Bit(path) + QStringLiteral(": ") + errnoText()};
    return {};
}

// The number after `key` in a file of "key value" lines, 0 without one.
qint64 valueOf(const QByteArray &text, QByteArrayView key)
{
    for (const QByteArray &line : text.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // The whole key must match, or "oom_kill" would also be found in version 1's
        // "oom_kill_disable" line.
        if (fields.size() == 2 && fields[0] == key)
            return fields[1].toLongLong();
    }
    return 0;
}

// `path` counts from the root of the hierarchy, while `mountPoint` shows only the part below
// `mountRoot`; folderOf brings the two together.
struct Hierarchy
{
    QByteArray mountPoint;
    QByteArray mountRoot;
    QByteArray path; // the server's cgroup in it
};

// Where the memory controller's hierarchy is mounted, of cgroup `version`, and the server's
// place in it; nothing when there is none.
std::optional<Hierarchy> findHierarchy(int version)
{
    std::optional<Hierarchy> found;
    for (const QByteArray &line : readText("/proc/self/mountinfo").split('\n')) {
        // The number of optional fields before " - " varies, so the fields after it are counted
        // from the separator. Before it, field 3 is the mount's root and field 4 its mount point;
        // after it come the type, the source and the options.
        const qsizetype separator = line.indexOf(" - ");
        if (separator < 0)
            continue;
        const QList<QByteArray> before = line.first(separator).split(' ');
        const QList<QByteArray> after = line.sliced(separator + 3).split(' ');
        if (before.size() < 5 || after.size() < 3)
            continue;
        const bool fits = version == CgroupV2 ? after[0] == "cgroup2"
                                              : after[0] == "cgroup" && after[2].split(',').contains("memory");
        if (fits) {
            found = Hierarchy{before[4], before[3], {}};
            break;
        }
    }
    if (!found)
        return std::nullopt;
    for (const QByteArray &line : readText("/proc/self/cgroup").split('\n')) {
        const QList<QByteArray> fields = line.split(':');
        if (fields.size() < 3)
            continue;
        const bool fits = version == CgroupV2 ? fields[0] == "0" && fields[1].isEmpty()
                                              : fields[1].split(',').contains("memory");
        if (fits) {
            // Cut from the line rather than taken from `fields`, as a path may itself hold a
            // colon. For "5:memory:/docker/ab" that skips 1 + 6 + 2 = 9 bytes and leaves
            // "/docker/ab".
            found->path = line.sliced(fields[0].size() + fields[1].size() + 2);
            return found;
        }
    }
    return std::nullopt;
}

// The server's cgroup as a folder in the file system. In a container with mount root "/docker/ab",
// mount point "/sys/fs/cgroup/memory" and path "/docker/ab/x" this gives
// "/sys/fs/cgroup/memory/x".
QByteArray folderOf(const Hierarchy &hierarchy)
{
    QByteArray path = hierarchy.path;
    if (hierarchy.mountRoot != "/" && path.startsWith(hierarchy.mountRoot))
        path = path.sliced(hierarchy.mountRoot.size());
    return hierarchy.mountPoint + (path.startsWith('/') || path.isEmpty() ? path : '/' + path);
}

Result<QByteArray> openVersion2()
{
    const std::optional<Hierarchy> hierarchy = findHierarchy(CgroupV2);
    if (!hierarchy)
        return Failure{QStringLiteral("no cgroup v2 hierarchy")};
    QByteArray base = folderOf(*hierarchy);
    while (base.endsWith('/'))
        base.chop(1);
    if (!readText(base + "/cgroup.controllers").trimmed().split(' ').contains("memory"))
        return Failure{QStringLiteral("the memory controller is not given to this service's cgroup (Delegate=yes)")};
    // The children have the controller already, so there is nothing to move or enable.
    if (readText(base + "/cgroup.subtree_control").trimmed().split(' ').contains("memory"))
        return base;
    // A cgroup whose children have controllers holds no process itself: this one moves into a
    // leaf of its own first.
    const QByteArray leaf = base + "/server";
    // A leaf that is already there, as one from an earlier start would be, is used again.
    if (::mkdir(leaf.constData(), 0755) != 0 && errno != EEXIST)
        return Failure{QString::fromLocal8Bit(leaf) + QStringLiteral(": ") + errnoText()};
    if (const Result<> moved = writeText(leaf + "/cgroup.procs", QByteArray::number(::getpid())); !moved)
        return Failure{moved.error()};
    if (const Result<> enabled = writeText(base + "/cgroup.subtree_control", "+memory"); !enabled)
        return Failure{enabled.error()};
    return base;
}

Result<QByteArray> openVersion1()
{
    const std::optional<Hierarchy> hierarchy = findHierarchy(CgroupV1);
    if (!hierarchy)
        return Failure{QStringLiteral("no cgroup v1 memory hierarchy")};
    const QByteArray base = folderOf(*hierarchy);
    if (::access(base.constData(), W_OK) != 0)
        return Failure{QString::fromLocal8Bit(base) + QStringLiteral(": ") + errnoText()};
    return base;
}

} // namespace

Result<std::unique_ptr<CheckCgroups>> CheckCgroups::open()
{
    const Result<QByteArray> version2 = openVersion2();
    if (version2)
        return std::unique_ptr<CheckCgroups>(new CheckCgroups(*version2, CgroupV2));
    const Result<QByteArray> version1 = openVersion1();
    if (version1)
        return std::unique_ptr<CheckCgroups>(new CheckCgroups(*version1, CgroupV1));
    return Failure{QStringLiteral("cgroup v2: ") + version2.error() + QStringLiteral("; cgroup v1: ")
                   + version1.error()};
}

QString CheckCgroups::description() const
{
    return QStringLiteral("cgroup v%1 memory controller, %2").arg(m_version).arg(QString::fromLocal8Bit(m_base));
}

Result<std::unique_ptr<CheckCgroup>> CheckCgroups::make(qint64 memory) const
{
    // The process id keeps apart servers that share a folder, the atomic counter the runs of one
    // server, even from several threads: process 812 makes "check-812-1", then "check-812-2".
    const QByteArray name = (m_version == CgroupV2 ? "check-" : "parvel-check-") + QByteArray::number(::getpid())
        + '-' + QByteArray::number(++m_made);
    const QByteArray folder = m_base + '/' + name;
    if (::mkdir(folder.constData(), 0755) != 0)
        return Failure{QString::fromLocal8Bit(folder) + QStringLiteral(": ") + errnoText()};
    const QByteArray bytes = QByteArray::number(memory);
    Result<> bounded = writeText(folder + (m_version == CgroupV2 ? "/memory.max" : "/memory.limit_in_bytes"), bytes);
    if (bounded) {
        // Swap would let it hold more than the bound; where there is no swap, or the
        // kernel does not count it, there is nothing to bound.
        if (m_version == CgroupV2) {
            [[maybe_unused]] const Result<> noSwap = writeText(folder + "/memory.swap.max", "0");
        } else {
            // Has to come after the memory limit: version 1 refuses a limit on memory and swap
            // together that is below the one on memory alone.
            [[maybe_unused]] const Result<> noSwap = writeText(folder + "/memory.memsw.limit_in_bytes", bytes);
        }
    }
    Fd procs(::open((folder + "/cgroup.procs").constData(), O_WRONLY | O_CLOEXEC));
    if (!bounded || !procs) {
        // Taken before rmdir(), which may set errno anew. No process has joined yet, so the empty
        // cgroup can be removed at once.
        const QString why = bounded ? errnoText() : bounded.error();
        ::rmdir(folder.constData());
        return Failure{why};
    }
    return std::make_unique<CheckCgroup>(folder, std::move(procs), m_version);
}

CheckCgroup::CheckCgroup(QByteArray folder, Fd procs, int version)
    : m_folder(std::move(folder)), m_procs(std::move(procs)), m_version(version)
{
}

CheckCgroup::~CheckCgroup()
{
    m_procs = Fd();
    for (int i = 0; i < RemoveTries; ++i) {
        // The kernel refuses to remove a cgroup that still has processes, so each failed try kills
        // those listed and waits a little.
        if (::rmdir(m_folder.constData()) == 0 || errno == ENOENT)
            return;
        for (const QByteArray &pid : readText(m_folder + "/cgroup.procs").split('\n')) {
            // The list ends in a newline, so the last piece is empty and reads as 0; kill(0) would
            // hit the server's own process group.
            if (const int number = pid.toInt(); number > 0)
                ::kill(number, SIGKILL);
        }
        std::this_thread::sleep_for(RemoveRetry);
    }
}

// Ask while the object lives, since its destructor removes the folder. Where the file or its
// "oom_kill" line is missing, the answer is no.
bool CheckCgroup::ranOutOfMemory() const
{
    return valueOf(readText(m_folder + (m_version == CgroupV2 ? "/memory.events" : "/memory.oom_control")), "oom_kill")
        > 0;
}

} // namespace server
