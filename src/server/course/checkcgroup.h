// One bound on everything a check holds: each run of a check goes into a cgroup of its own,
// made for it beside the server's, whose memory controller bounds all its processes
// together and every page they write into files in memory (/tmp, /work, /dev/shm, and the
// System V shared memory of its IPC namespace), the bound being --check-memory. A run that
// passes it has a process killed by the kernel (the sandbox's first one, whose death ends
// all the others), and is refused as out of memory.
//
// Where the cgroups can be made:
//   cgroup v2   the server's own cgroup must have the memory controller (systemd gives it
//               with Delegate=yes). The server moves itself into a leaf "server" below its
//               cgroup, enables the controller for its children, and makes each run's
//               cgroup "check-<pid>-<n>" beside that leaf.
//   cgroup v1   the memory hierarchy's folder of the server's cgroup must be writable (root,
//               or a container that allows it); each run's is "parvel-check-<pid>-<n>" in it.
// Where neither can be, open() says why, and the sandbox runs without (sandbox.h says what
// bounds a check then).
#pragma once

#include "server/common/fd.h"
#include "server/common/result.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>

namespace server {

class CheckCgroup
{
public:
    CheckCgroup(QByteArray folder, Fd procs, int version);
    // Kills whatever is still in it, waits for it to go, and removes it.
    ~CheckCgroup();
    CheckCgroup(const CheckCgroup &) = delete;
    CheckCgroup &operator=(const CheckCgroup &) = delete;

    // Its list of processes, open for writing: a child writes "0" to it to join (pid 0 is the
    // writer), which a child between fork() and exec() may do.
    int procs() const { return m_procs.get(); }
    // Whether the kernel killed a process of it for memory.
    bool ranOutOfMemory() const;

private:
    QByteArray m_folder;
    Fd m_procs;
    int m_version = 0;
};

class CheckCgroups
{
public:
    // Where this process can make the checks' cgroups, or why it cannot.
    static Result<std::unique_ptr<CheckCgroups>> open();
    // "cgroup v1 memory controller, /sys/fs/cgroup/memory/..."
    QString description() const;
    // A cgroup for one run, bounded to `memory` bytes. Safe to call from several threads.
    Result<std::unique_ptr<CheckCgroup>> make(qint64 memory) const;

private:
    CheckCgroups(QByteArray base, int version) : m_base(std::move(base)), m_version(version) { }

    QByteArray m_base; // the folder the runs' cgroups are made in
    int m_version = 0;
    mutable std::atomic<quint64> m_made{0};
};

} // namespace server
