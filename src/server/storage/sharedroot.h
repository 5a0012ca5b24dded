// What `parvel-server check --root` can tell of the file system a root shared by several
// servers lies on, from the system's table of mounts (/proc/self/mountinfo):
//
//   GlusterFS (fuse.glusterfs)  the servers need what no mount shows: the volume's client
//                               caches off and the mounts' own caches off (the README's
//                               "Shared storage"); said every time, to be made sure of
//   NFS with nolock, or local_lock other than none
//                               locks stay on this machine: servers on other machines would
//                               not wait for them, and two of them could count from one number
//
// Other file systems draw nothing: a local disk serves the servers of one machine, and
// CephFS passes locks on natively.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace server {

// The warnings for a root at the canonical path `root`, given the text of a mountinfo file.
QStringList sharedRootWarnings(const QString &root, const QByteArray &mountinfo);

} // namespace server
