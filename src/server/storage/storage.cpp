#include "server/storage/storage.h"

#include "server/storage/readergroup.h"
#include "server/storage/submissions.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server {

namespace {

constexpr char TempPrefix[] = ".upload-";
constexpr int TempNameTries = 100;
constexpr mode_t PrivateFileMode = 0600;
constexpr mode_t PrivateFolderMode = 0700;

// A name for a temporary file: the prefix and six random letters or digits.
QByteArray tempName()
{
    static constexpr char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray name(TempPrefix);
    for (int i = 0; i < 6; ++i)
        name += Letters[QRandomGenerator::global()->bounded(quint32(sizeof Letters - 1))];
    return name;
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

QString shown(QByteArrayView className, QByteArrayView user = {})
{
    QString text = QString::fromUtf8(className);
    if (!user.isEmpty())
        text += u'/' + QString::fromUtf8(user);
    return text;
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
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(m_file.get(), bytes.data() + written, size_t(bytes.size() - written));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return systemFailure();
        if (count == 0)
            return Failure{QStringLiteral("nothing could be written")};
        m_hash.addData(QByteArrayView(bytes.data() + written, count));
        written += count;
    }
    return {};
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
    // The bytes are on the disk before the rename can make them the hand-in.
    struct stat written{};
    if (::fsync(m_file.get()) != 0 || ::fstat(m_file.get(), &written) != 0)
        return systemFailure();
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
    if (const Result<> counted = countSubmission(m_folder.get(), m_readerGroup); !counted)
        return Failure{counted.error()};
    // renameat(2) replaces the target in one step, a link of that name too, never through it.
    if (::renameat(m_folder.get(), m_tempName.constData(), m_folder.get(), m_target.constData()) != 0)
        return systemFailure();
    m_committed = true;
    syncFolder(m_folder.get());
    return kept;
}

Storage::Storage(QString root)
    : m_root(QDir::cleanPath(QDir(root).absolutePath()))
{
}

QString Storage::folder(QByteArrayView className, QByteArrayView user) const
{
    return m_root + u'/' + QFile::decodeName(className.toByteArray()) + u'/'
        + QFile::decodeName(user.toByteArray());
}

QString Storage::filePath(QByteArrayView className, QByteArrayView user, QByteArrayView name) const
{
    return folder(className, user) + u'/' + QFile::decodeName(name.toByteArray());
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
    const Result<> mode = m_readerGroup ? openFolderToGroup(root->get(), *m_readerGroup)
        : ::fchmod(root->get(), PrivateFolderMode) == 0 ? Result<>() : systemFailure();
    if (!mode)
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

Result<Fd> Storage::openStudentFolder(QByteArrayView className, QByteArrayView user, bool make) const
{
    const Result<Fd> root = openRoot(make);
    if (!root)
        return Failure{root.error()};
    const Result<Fd> classFolder = make ? makeFolderAt(root->get(), className, shown(className), m_readerGroup)
                                        : openFolderAt(root->get(), className, shown(className));
    if (!classFolder)
        return Failure{classFolder.error()};
    return make ? makeFolderAt(classFolder->get(), user, shown(className, user), m_readerGroup)
                : openFolderAt(classFolder->get(), user, shown(className, user));
}

Result<Fd> Storage::openClassFolder(QByteArrayView className) const
{
    const Result<Fd> root = openRoot(false);
    if (!root)
        return Failure{root.error()};
    return openFolderAt(root->get(), className, shown(className));
}

Result<Fd> Storage::openFolder(QByteArrayView className, QByteArrayView user) const
{
    return openStudentFolder(className, user, false);
}

QList<StoredFile> Storage::list(QByteArrayView className, QByteArrayView user) const
{
    const Result<Fd> folder = openFolder(className, user);
    return folder ? listFolder(folder->get()) : QList<StoredFile>();
}

Result<Fd> Storage::openFile(QByteArrayView className, QByteArrayView user, QByteArrayView name) const
{
    const Result<Fd> folder = openFolder(className, user);
    if (!folder)
        return Failure{QStringLiteral("no such file")};
    return openFileAt(folder->get(), name);
}

qint64 Storage::submissions(QByteArrayView className, QByteArrayView user) const
{
    const Result<Fd> folder = openFolder(className, user);
    return folder ? submissionCount(folder->get()) : 0;
}

Result<std::unique_ptr<Upload>> Storage::beginUpload(QByteArrayView className, QByteArrayView user,
                                                     QByteArrayView name) const
{
    Result<Fd> folder = openStudentFolder(className, user, true);
    if (!folder)
        return Failure{folder.error()};
    Fd file;
    QByteArray temp;
    if (unnamedFilesWork())
        file = Fd(::openat(folder->get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, PrivateFileMode));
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
    // Before a byte is written, and long before the rename makes it the hand-in; exactly
    // so, whatever the umask.
    const Result<> mode = m_readerGroup ? openFileToGroup(upload->m_file.get(), *m_readerGroup)
        : ::fchmod(upload->m_file.get(), PrivateFileMode) == 0 ? Result<>() : systemFailure();
    if (!mode)
        return Failure{mode.error()};
    upload->m_readerGroup = m_readerGroup;
    upload->m_historyLimits = m_historyLimits;
    return upload;
}

Result<QList<DroppedVersion>> Storage::remove(QByteArrayView className, QByteArrayView user,
                                             QByteArrayView name) const
{
    const Result<Fd> folder = openFolder(className, user);
    struct stat status{};
    if (!folder || !entryStatus(folder->get(), name, status) || !S_ISREG(status.st_mode))
        return Failure{QStringLiteral("no such file")};
    const Result<QList<DroppedVersion>> kept = keepEarlierVersion(folder->get(), name, m_readerGroup,
                                                                  m_historyLimits);
    if (!kept)
        return kept;
    if (::unlinkat(folder->get(), name.toByteArray().constData(), 0) != 0)
        return systemFailure();
    syncFolder(folder->get());
    return kept;
}

int Storage::sweepStaleUploads() const
{
    int removed = 0;
    QDirIterator it(m_root, {QLatin1String(TempPrefix) + u'*'},
                    QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        if (QFile::remove(it.next()))
            ++removed;
    }
    return removed;
}

} // namespace server
