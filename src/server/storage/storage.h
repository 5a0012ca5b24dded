// Handed-in files on disk: <root>/<class>/<user>/<file name>, and a team's, which its
// members share, <root>/<class>/.teams/<team>/<file name>: no user name begins with '.', so
// no student's folder can be ".teams", and a team may have any name a student may.
//
// A file is stored atomically: its bytes go to a temporary file in the same folder, which is
// flushed to disk and then renamed over the old file. A lost connection, a refused upload or
// a crash therefore never leaves half a file under the real name, and the earlier hand-in
// stays until the new one is complete. On Linux the temporary file has no name at all until
// the commit (O_TMPFILE), so a crash leaves nothing behind. Where the file system cannot make
// such a file (NFS), or there is no /proc to name it through, it is named from the start;
// either way, for the moment between naming and renaming, it is called
//
//   .upload-<pid>.<random>.<host>
//
// which no other server on a shared root can choose too: the host name and process id say
// whose it is, eight random letters and digits (and O_EXCL) tell one process's uploads
// apart. A handed-in name never begins with '.', so such a file can neither collide with
// one nor be listed. While it is written its writer holds a lock on it (folderlock.h), so
// that the sweep at start (sweepStaleUploads()) can tell a file that a server on this or
// another machine is still writing from one that a crash left behind.
//
// Several servers may share one root: each change of a student's folder is made under its
// lock, and what races without it, and what a lock left by a dead machine costs, is in
// folderlock.h.
//
// Below the root every folder and file is reached one name at a time from its folder held
// open, and no symbolic link is followed (folders.h): a class or student folder, a hand-in
// or a part of the history that is a link is refused, listed as nothing or left alone.
#pragma once

#include "server/common/namecheck.h"
#include "server/common/result.h"
#include "server/storage/folders.h"
#include "server/storage/versions.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>
#include <QDateTime>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace server {

// Whose folder of a class: a student's, or a team's (the classes file puts students in teams).
struct Owner
{
    Owner() = default;
    // A student; the implicit forms let a user name stand for its owner.
    Owner(QByteArrayView user) : name(user.toByteArray()) { }
    Owner(const QByteArray &user) : name(user) { }
    Owner(const char *user) : name(user) { }
    static Owner team(QByteArrayView name)
    {
        Owner owner(name);
        owner.isTeam = true;
        return owner;
    }

    QByteArray name;
    bool isTeam = false;
    friend bool operator==(const Owner &, const Owner &) = default;
};

// The folder of a class that holds its teams' folders.
inline constexpr char TeamsFolder[] = ".teams";

struct StoredFile
{
    QByteArray name;
    qint64 size = 0;
    QDateTime sent; // the file's modification time
};

// `"name",size,"YYYY-MM-DD HH:MM:SS"`, the time in local time.
QByteArray listingLine(const StoredFile &file);

// The handed-in files of the open student's folder `folder` in name order (byte order).
// Files whose names could not travel in a listing, links, and anything hidden are left out.
QList<StoredFile> listFolder(int folder);

// What an upload holds of its bytes before it writes them (Upload::write()).
inline constexpr qsizetype UploadWriteBlock = 16 * 1024;

// A file being received. Nothing appears under the real name before commit(); destroying
// an upload that was not committed removes what it wrote.
class Upload
{
public:
    // Asked at the commit, under the folder's lock, with the student's folder held open,
    // the size of the new version and the count of hand-ins made so far (submissions.h),
    // whether it may be stored: what the student may keep (the quota) and make (the limit)
    // is judged there, where no other server can store a file meanwhile. Its reason is for
    // the student.
    using CommitCheck = std::function<Result<>(int folder, qint64 size, qint64 handedIn)>;

    ~Upload();
    Upload(const Upload &) = delete;
    Upload &operator=(const Upload &) = delete;

    // Takes the bytes into a block of UploadWriteBlock, written to the file as it fills:
    // the protocol brings a file 32 bytes a line, and a write of each would cost a round trip
    // to the file server apiece on a network file system. Fails with the system's reason,
    // such as "No space left on device", for this block or one taken before.
    Result<> write(QByteArrayView bytes);
    // Writes what is taken and not yet written; commit() does so first.
    Result<> flush();
    // What it holds of the bytes before writing them: at most UploadWriteBlock.
    qint64 memoryHeld() const { return m_pending.capacity(); }
    // The SHA-256 of the bytes written, in lower-case hexadecimal: taken as they are
    // written, so the stored file is never read back for it.
    QByteArray sha256() const { return m_hash.result().toHex(); }
    // A descriptor of the file written so far (flush() first), for reading it with pread()
    // (the offset is shared); it keeps the bytes while it is open, the upload gone or not.
    Result<Fd> duplicate() const;
    // Notes, at the commit, that this version was handed in late (versions.h).
    void markLate() { m_late = true; }
    void setCommitCheck(CommitCheck check) { m_commitCheck = std::move(check); }
    // How long the commit waited for the folder's lock, which another session or server held.
    std::chrono::milliseconds lockWaited() const { return m_lockWaited; }
    // Flushes the bytes to disk and renames them over the real name, the earlier version
    // kept in the history, and counts the hand-in (submissions.h). Returns the versions the
    // history let go to stay in its limits.
    Result<QList<DroppedVersion>> commit();
    // After a commit() that failed: whether the commit check refused the version, its reason
    // then for the student, rather than the storage failing, its reason then for the log.
    bool refused() const { return m_refused; }

private:
    friend class Storage;
    Upload(Fd folder, Fd file, QByteArray tempName, QByteArray target);
    Result<> writeAll(QByteArrayView bytes);

    Fd m_folder;
    Fd m_file;
    QByteArray m_tempName; // empty while the file has no name
    QByteArray m_target;
    QCryptographicHash m_hash{QCryptographicHash::Sha256};
    QByteArray m_pending; // taken, not yet written
    bool m_late = false;
    bool m_committed = false;
    bool m_refused = false;
    CommitCheck m_commitCheck;
    std::optional<uint> m_readerGroup;
    HistoryLimits m_historyLimits;
    std::chrono::milliseconds m_lockWait{0};
    std::chrono::milliseconds m_lockWaited{0};
};

// What the sweep at start did with the temporary files it found.
struct UploadSweep
{
    int removed = 0; // left by a crash
    int kept = 0;    // that a server may still be writing
};

// Beyond the longest upload, the time a temporary file of another machine, or one whose
// writer cannot be told, must have been left unwritten before the sweep takes it for
// abandoned even though nobody holds its lock (a mount whose locks stay on one machine):
// for the clocks of the machines apart, a commit's flush on a slow file system, and a
// whole upload waiting for its turn.
constexpr std::chrono::minutes StaleUploadMargin{10};

class Storage
{
public:
    explicit Storage(QString root);

    QString root() const { return m_root; }
    // Makes new hand-ins, and the folders they are made in, readable by `group` (see
    // readergroup.h).
    void setReaderGroup(std::optional<uint> group) { m_readerGroup = group; }
    void setHistoryLimits(const HistoryLimits &limits) { m_historyLimits = limits; }
    const HistoryLimits &historyLimits() const { return m_historyLimits; }
    // Off, an upload is named from its start as on a file system without O_TMPFILE (NFS):
    // for tests, which run once each way.
    void setUnnamedTemporaryFiles(bool use) { m_unnamedFiles = use; }
    // How long a change waits for another server's lock of the same folder before it fails.
    void setLockWait(std::chrono::milliseconds wait) { m_lockWait = wait; }

    // Paths for messages and for tests; the storage itself never walks them.
    QString folder(QByteArrayView className, const Owner &owner) const;
    QString filePath(QByteArrayView className, const Owner &owner, QByteArrayView name) const;

    // Makes the root when it is missing, with mode 0700 (or the reader group's with 0750)
    // whatever the umask; the folders above it as any program would.
    Result<> makeRoot() const;
    // The root held open, made first when `make` (makeRoot()).
    Result<Fd> openRootFolder(bool make) const { return openRoot(make); }
    std::optional<uint> readerGroup() const { return m_readerGroup; }
    std::chrono::milliseconds lockWait() const { return m_lockWait; }
    // The class's folder, or a student's, held open; fails when it is missing or is a link.
    Result<Fd> openClassFolder(QByteArrayView className) const;
    Result<Fd> openFolder(QByteArrayView className, const Owner &owner) const;

    // The handed-in files (listFolder()); a folder not yet made, or a link, is empty.
    QList<StoredFile> list(QByteArrayView className, const Owner &owner) const;
    // A hand-in opened for reading; "no such file" when there is none, or it is a link.
    Result<Fd> openFile(QByteArrayView className, const Owner &owner, QByteArrayView name) const;
    // How many hand-ins the student has made in the class (submissions.h).
    qint64 submissions(QByteArrayView className, const Owner &owner) const;

    // Names must have passed checkName(). The folders are made when missing (folders.h).
    Result<std::unique_ptr<Upload>> beginUpload(QByteArrayView className, const Owner &owner,
                                                QByteArrayView name) const;
    // Deletes a hand-in, kept in the history; returns what the history let go.
    // `lockWaited`, when not null, is told how long the folder's lock kept it waiting.
    Result<QList<DroppedVersion>> remove(QByteArrayView className, const Owner &owner, QByteArrayView name,
                                        std::chrono::milliseconds *lockWaited = nullptr) const;

    // Removes the temporary files that no server can still be writing: none may hold its
    // lock, and it must be of this machine and a process that has ended, or be left
    // unwritten for longer than `longestUpload` (--max-upload-time) and StaleUploadMargin.
    // Any other is kept, however old its name makes it look. Call at start, before any
    // connection can be receiving; other servers of the root may be running meanwhile.
    UploadSweep sweepStaleUploads(std::chrono::milliseconds longestUpload) const;

private:
    Result<Fd> openRoot(bool make) const;
    Result<Fd> openStudentFolder(QByteArrayView className, const Owner &owner, bool make) const;

    QString m_root;
    std::optional<uint> m_readerGroup;
    HistoryLimits m_historyLimits;
    bool m_unnamedFiles = true;
    // A commit holds the lock for milliseconds; a holder far beyond that is stuck or its
    // machine gone, and the whole server waits while this one does.
    std::chrono::milliseconds m_lockWait = std::chrono::seconds(5);
};

} // namespace server
