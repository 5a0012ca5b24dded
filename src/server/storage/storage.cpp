#include "server/storage/storage.h"

#include "server/common/durablefile.h"
#include "server/common/filemodes.h"
#include "server/storage/folderlock.h"
#include "server/storage/submissions.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server {

namespace {

constexpr char TempPrefix[] = ".upload-";
constexpr int TempRandomLength = 8;
constexpr int TempNameTries = 100;

// This machine's name as a temporary file carries it: letters, digits, '.', '-' and '_'
// kept, anything else '_'.
const QByteArray &hostPart()
{
    static const QByteArray host = [] {
        char name[HOST_NAME_MAX + 1] = {};
        QByteArray text = ::gethostname(name, sizeof name - 1) == 0 && name[0] ? QByteArray(name) : QByteArray("unknown");
        for (char &c : text) {
            const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'
                || c == '-' || c == '_';
            if (!kept)
                c = '_';
        }
        return text;
    }();
    return host;
}

// .upload-<pid>.<random>.<host> (storage.h).
QByteArray tempName()
{
    static constexpr char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray name = TempPrefix + QByteArray::number(::getpid()) + '.';
    for (int i = 0; i < TempRandomLength; ++i)
        name += Letters[QRandomGenerator::global()->bounded(quint32(sizeof Letters - 1))];
    return name + '.' + hostPart();
}

// Whether the temporary file `name` is this machine's, of a process that no longer runs.
// A name of another form (an earlier server's ".upload-XXXXXX") tells nothing.
bool writerHasEndedHere(QByteArrayView name)
{
    const QByteArrayView rest = name.sliced(sizeof TempPrefix - 1);
    const qsizetype firstDot = rest.indexOf('.');
    const qsizetype secondDot = firstDot < 0 ? -1 : rest.indexOf('.', firstDot + 1);
    if (secondDot != firstDot + 1 + TempRandomLength || rest.sliced(secondDot + 1) != hostPart())
        return false;
    bool ok = false;
    const qint64 pid = rest.first(firstDot).toLongLong(&ok);
    // A process of another user is there too, though kill() may not signal it (EPERM).
    return ok && pid > 0 && pid <= INT_MAX && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// The errors of an openat() with O_TMPFILE that say the file system cannot make unnamed
// files: EOPNOTSUPP where it has no such operation (NFS), EISDIR from a kernel older than
// O_TMPFILE, which takes the flag for O_DIRECTORY, and EINVAL from some that refuse the mix.
bool unnamedFilesUnsupported(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// An unnamed file is given its name through /proc; without it, a file is named at once.
bool unnamedFilesWork()
{
    static const bool work = ::access("/proc/self/fd", X_OK) == 0;
    return work;
}

QByteArray procPath(int fd)
{
    return "/proc/self/fd/" + QByteArray::number(fd);
}

Failure systemFailure()
{
    return Failure{errnoText()};
}

// "CS101", "CS101/alice", "CS101/team t07": for reasons.
QString shown(QByteArrayView className)
{
    return QString::fromUtf8(className);
}

QString shown(QByteArrayView className, const Owner &owner)
{
    return QString::fromUtf8(className) + u'/' + (owner.isTeam ? QStringLiteral("team ") : QString())
        + QString::fromUtf8(owner.name);
}

// The sweep of one student's folder (Storage::sweepStaleUploads()).
void sweepFolder(int folder, qint64 abandonedBefore, UploadSweep &sweep)
{
    for (const QByteArray &entry : entriesOf(folder)) {
        struct stat status{};
        if (!entry.startsWith(TempPrefix) || !entryStatus(folder, entry, status) || !S_ISREG(status.st_mode))
            continue;
        // For writing, as a lock on NFS needs; O_NOFOLLOW and O_NONBLOCK, should it have been
        // replaced by a link or a pipe since.
        const Fd file(::openat(folder, entry.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        const bool abandoned = file && tryLockFile(file.get())
            && (writerHasEndedHere(entry) || modifiedMs(status) < abandonedBefore);
        if (abandoned && ::unlinkat(folder, entry.constData(), 0) == 0)
            ++sweep.removed;
        else
            ++sweep.kept;
    }
}

} // namespace

QByteArray listingLine(const StoredFile &file)
{
    return '"' + file.name + "\"," + QByteArray::number(file.size) + ",\""
        + file.sent.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8() + '"';
}

QList<StoredFile> listFolder(int folder)
{
    QList<StoredFile> files;
    for (QByteArray &name : entriesOf(folder)) {
        struct stat status{};
        if (!checkName(name) || !entryStatus(folder, name, status) || !S_ISREG(status.st_mode))
            continue;
        files.append({std::move(name), qint64(status.st_size), modifiedTime(status)});
    }
    std::sort(files.begin(), files.end(),
              [](const StoredFile &a, const StoredFile &b) { return a.name < b.name; });
    return files;
}

Upload::Upload(Fd folder, Fd file, QByteArray tempName, QByteArray target)
    : m_folder(std::move(folder)), m_file(std::move(file)), m_tempName(std::move(tempName)),
      m_target(std::move(target))
{
}

Upload::~Upload()
{
    // An unnamed file goes by itself with its descriptor.
    if (!m_committed && !m_tempName.isEmpty())
        ::unlinkat(m_folder.get(), m_tempName.constData(), 0);
}

Result<> Upload::write(QByteArrayView bytes)
{
    m_hash.addData(bytes);
    while (!bytes.isEmpty()) {
        if (m_pending.isEmpty() && bytes.size() >= UploadWriteBlock)
            return writeAll(bytes); // a block's worth or more at once goes straight through
        if (m_pending.capacity() < UploadWriteBlock)
            m_pending.reserve(UploadWriteBlock); // the one allocation, whatever comes
        const qsizetype taken = std::min(bytes.size(), UploadWriteBlock - m_pending.size());
        m_pending.append(bytes.first(taken));
        bytes = bytes.sliced(taken);
        if (m_pending.size() == UploadWriteBlock) {
            if (const Result<> flushed = flush(); !flushed)
                return flushed;
        }
    }
    return {};
}

Result<> Upload::flush()
{
    const Result<> written = writeAll(m_pending);
    if (written)
        m_pending.clear(); // keeps its capacity for the next block
    return written;
}

Result<> Upload::writeAll(QByteArrayView bytes)
{
    errno = 0;
    if (server::writeAll(m_file.get(), bytes))
        return {};
    return errno ? systemFailure() : Failure{QStringLiteral("nothing could be written")};
}

Result<Fd> Upload::duplicate() const
{
    Fd copy(::fcntl(m_file.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy)
        return systemFailure();
    return copy;
}

Result<QList<DroppedVersion>> Upload::commit()
{
    m_refused = false;
    if (const Result<> flushed = flush(); !flushed)
        return Failure{flushed.error()};
    // The bytes are on the disk before the rename can make them the hand-in; flushed before
    // the lock is taken, which other servers may be waiting for.
    struct stat written{};
    if (::fsync(m_file.get()) != 0 || ::fstat(m_file.get(), &written) != 0)
        return systemFailure();
    const Result<FolderLock> lock = FolderLock::take(m_folder.get(), m_lockWait, &m_lockWaited);
    if (!lock)
        return Failure{lock.error()};
    // Read once, under the lock: the limit is judged by it, and it goes up by this hand-in.
    const Result<qint64> counted = submissionCount(m_folder.get());
    if (!counted)
        return Failure{counted.error()};
    const qint64 countBefore = *counted;
    if (m_commitCheck) {
        if (const Result<> allowed = m_commitCheck(m_folder.get(), qint64(written.st_size), countBefore); !allowed) {
            m_refused = true;
            return Failure{allowed.error()};
        }
    }
    // An unnamed file gets a name beside the target, from which it is renamed.
    for (int tries = 0; m_tempName.isEmpty() && tries < TempNameTries; ++tries) {
        const QByteArray name = tempName();
        if (::linkat(AT_FDCWD, procPath(m_file.get()).constData(), m_folder.get(), name.constData(),
                     AT_SYMLINK_FOLLOW) == 0)
            m_tempName = name;
        else if (errno != EEXIST)
            return systemFailure();
    }
    if (m_tempName.isEmpty())
        return Failure{QStringLiteral("no free name for a temporary file")};
    const Result<QList<DroppedVersion>> kept = keepEarlierVersion(m_folder.get(), m_target, m_readerGroup,
                                                                  m_historyLimits);
    if (!kept)
        return kept;
    if (m_late) {
        if (const Result<> noted = recordLate(m_folder.get(), m_target, modifiedMs(written), m_readerGroup); !noted)
            return Failure{noted.error()};
    }
    // Put on disk with the rename of the hand-in, which follows in the same folder.
    if (const Result<> written = setSubmissionCount(m_folder.get(), countBefore + 1, m_readerGroup,
                                                    FolderSync::WithTheNextRename);
        !written)
        return Failure{written.error()};
    // renameat(2) replaces the target in one step, a link of that name too, never through it.
    bool renamed = false;
    const Result<> stored = renameDurably(m_folder.get(), m_tempName, m_target, &renamed);
    if (!renamed) {
        // Nothing was handed in, so nothing is counted; should even that fail, the count is
        // one too high, the safe side of a limit.
        [[maybe_unused]] const Result<> restored = setSubmissionCount(m_folder.get(), countBefore, m_readerGroup);
        return Failure{stored.error()};
    }
    m_committed = true;
    if (!stored)
        return Failure{QStringLiteral("the file is in place, but the system could not put its folder on disk: ")
                       + stored.error()};
    return kept;
}

Storage::Storage(QString root)
    : m_root(QDir::cleanPath(QDir(root).absolutePath()))
{
}

QString Storage::folder(QByteArrayView className, const Owner &owner) const
{
    return m_root + u'/' + QFile::decodeName(className.toByteArray()) + u'/'
        + (owner.isTeam ? QLatin1String(TeamsFolder) + u'/' : QString()) + QFile::decodeName(owner.name);
}

QString Storage::filePath(QByteArrayView className, const Owner &owner, QByteArrayView name) const
{
    return folder(className, owner) + u'/' + QFile::decodeName(name.toByteArray());
}

Result<> Storage::makeRoot() const
{
    const QByteArray path = QFile::encodeName(m_root);
    if (::mkdir(path.constData(), PrivateFolderMode) != 0) {
        if (errno == EEXIST)
            return {};
        if (errno != ENOENT || !QDir().mkpath(QFileInfo(m_root).path())
            || ::mkdir(path.constData(), PrivateFolderMode) != 0)
            return Failure{QStringLiteral("cannot make the folder ") + m_root + QStringLiteral(": ") + errnoText()};
    }
    const Result<Fd> root = openPath(m_root);
    if (!root)
        return Failure{root.error()};
    // The umask may have taken bits away, or, were it 0, left none out: set exactly.
    if (const Result<> mode = setFolderMode(root->get(), m_readerGroup); !mode)
        return Failure{m_root + QStringLiteral(": ") + mode.error()};
    return {};
}

Result<Fd> Storage::openRoot(bool make) const
{
    if (make) {
        if (const Result<> made = makeRoot(); !made)
            return Failure{made.error()};
    }
    Result<Fd> root = openPath(m_root);
    if (root && make && m_readerGroup) {
        if (const Result<> shared = openFolderToGroup(root->get(), *m_readerGroup); !shared)
            return Failure{m_root + QStringLiteral(": ") + shared.error()};
    }
    return root;
}

Result<Fd> Storage::openStudentFolder(QByteArrayView className, const Owner &owner, bool make) const
{
    const Result<Fd> root = openRoot(make);
    if (!root)
        return Failure{root.error()};
    auto open = [&](int parent, QByteArrayView name, const QString &shownName) {
        return make ? makeFolderAt(parent, name, shownName, m_readerGroup) : openFolderAt(parent, name, shownName);
    };
    Result<Fd> classFolder = open(root->get(), className, shown(className));
    if (!classFolder)
        return Failure{classFolder.error()};
    if (owner.isTeam) {
        classFolder = open(classFolder->get(), TeamsFolder, shown(className) + u'/' + QLatin1String(TeamsFolder));
        if (!classFolder)
            return Failure{classFolder.error()};
    }
    return open(classFolder->get(), owner.name, shown(className, owner));
}

Result<Fd> Storage::openClassFolder(QByteArrayView className) const
{
    const Result<Fd> root = openRoot(false);
    if (!root)
        return Failure{root.error()};
    return openFolderAt(root->get(), className, shown(className));
}

Result<Fd> Storage::openFolder(QByteArrayView className, const Owner &owner) const
{
    return openStudentFolder(className, owner, false);
}

QList<StoredFile> Storage::list(QByteArrayView className, const Owner &owner) const
{
    const Result<Fd> folder = openFolder(className, owner);
    return folder ? listFolder(folder->get()) : QList<StoredFile>();
}

Result<Fd> Storage::openFile(QByteArrayView className, const Owner &owner, QByteArrayView name) const
{
    const Result<Fd> folder = openFolder(className, owner);
    if (!folder)
        return Failure{QStringLiteral("no such file")};
    return openFileAt(folder->get(), name);
}

qint64 Storage::submissions(QByteArrayView className, const Owner &owner) const
{
    // The early look at the PUT: what cannot be read now is judged at the commit.
    const Result<Fd> folder = openFolder(className, owner);
    const Result<qint64> count = folder ? submissionCount(folder->get()) : Result<qint64>(qint64(0));
    return count ? *count : 0;
}

Result<std::unique_ptr<Upload>> Storage::beginUpload(QByteArrayView className, const Owner &owner,
                                                     QByteArrayView name) const
{
    Result<Fd> folder = openStudentFolder(className, owner, true);
    if (!folder)
        return Failure{folder.error()};
    Fd file;
    QByteArray temp;
    if (m_unnamedFiles && unnamedFilesWork()) {
        file = Fd(::openat(folder->get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, PrivateFileMode));
        if (!file && !unnamedFilesUnsupported(errno))
            return systemFailure();
    }
    for (int tries = 0; !file && tries < TempNameTries; ++tries) {
        temp = tempName();
        file = Fd(::openat(folder->get(), temp.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           PrivateFileMode));
        if (!file && errno != EEXIST)
            return systemFailure();
    }
    if (!file)
        return Failure{QStringLiteral("no free name for a temporary file")};
    std::unique_ptr<Upload> upload(new Upload(std::move(*folder), std::move(file), temp, name.toByteArray()));
    // Held until the upload goes: the sweep of a server starting meanwhile leaves it alone.
    // The sweep holds a file it looks at for a moment, so this may wait as long.
    if (const Result<> locked = lockFile(upload->m_file.get(), m_lockWait); !locked)
        return Failure{locked.error()};
    // Before a byte is written, and long before the rename makes it the hand-in; exactly
    // so, whatever the umask.
    if (const Result<> mode = setFileMode(upload->m_file.get(), m_readerGroup); !mode)
        return Failure{mode.error()};
    upload->m_readerGroup = m_readerGroup;
    upload->m_historyLimits = m_historyLimits;
    upload->m_lockWait = m_lockWait;
    return upload;
}

Result<QList<DroppedVersion>> Storage::remove(QByteArrayView className, const Owner &owner, QByteArrayView name,
                                             std::chrono::milliseconds *lockWaited) const
{
    const Result<Fd> folder = openFolder(className, owner);
    if (!folder)
        return Failure{QStringLiteral("no such file")};
    const Result<FolderLock> lock = FolderLock::take(folder->get(), m_lockWait, lockWaited);
    if (!lock)
        return Failure{lock.error()};
    struct stat status{};
    if (!entryStatus(folder->get(), name, status) || !S_ISREG(status.st_mode))
        return Failure{QStringLiteral("no such file")};
    const Result<QList<DroppedVersion>> kept = keepEarlierVersion(folder->get(), name, m_readerGroup,
                                                                  m_historyLimits);
    if (!kept)
        return kept;
    if (::unlinkat(folder->get(), name.toByteArray().constData(), 0) != 0)
        return systemFailure();
    if (const Result<> synced = syncFolder(folder->get()); !synced)
        return Failure{QStringLiteral("the file is gone, but the system could not put its folder on disk: ")
                       + synced.error()};
    return kept;
}

UploadSweep Storage::sweepStaleUploads(std::chrono::milliseconds longestUpload) const
{
    UploadSweep sweep;
    const Result<Fd> root = openRoot(false);
    if (!root)
        return sweep;
    const qint64 abandonedBefore = QDateTime::currentMSecsSinceEpoch() - longestUpload.count()
        - std::chrono::duration_cast<std::chrono::milliseconds>(StaleUploadMargin).count();
    // Temporary files are made in students' and teams' folders only: <root>/<class>/<user>
    // and <root>/<class>/.teams/<team>.
    auto sweepOwners = [&](int parent) {
        for (const QByteArray &owner : entriesOf(parent)) {
            const Result<Fd> folder = openFolderAt(parent, owner, {});
            if (folder && !owner.startsWith('.'))
                sweepFolder(folder->get(), abandonedBefore, sweep);
        }
    };
    for (const QByteArray &className : entriesOf(root->get())) {
        const Result<Fd> classFolder = openFolderAt(root->get(), className, {});
        if (!classFolder || className.startsWith('.'))
            continue;
        sweepOwners(classFolder->get());
        if (const Result<Fd> teams = openFolderAt(classFolder->get(), TeamsFolder, {}))
            sweepOwners(teams->get());
    }
    return sweep;
}

} // namespace server
