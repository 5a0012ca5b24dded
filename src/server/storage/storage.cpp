#include "server/storage/storage.h"

#include "server/storage/readergroup.h"
#include "server/storage/versions.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace server {

namespace {

constexpr char TempPrefix[] = ".upload-";

} // namespace

// A rename is only durable once the folder that holds the new entry is on disk too.
bool syncFolder(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

namespace {

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

QByteArray listingLine(const StoredFile &file)
{
    return '"' + file.name + "\"," + QByteArray::number(file.size) + ",\""
        + file.sent.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8() + '"';
}

Upload::Upload(std::unique_ptr<QTemporaryFile> file, QString target)
    : m_file(std::move(file)), m_target(std::move(target))
{
}

Upload::~Upload() = default; // QTemporaryFile removes an uncommitted file itself

Result<> Upload::write(QByteArrayView bytes)
{
    if (m_file->write(bytes.data(), bytes.size()) != bytes.size())
        return Failure{m_file->errorString()};
    return {};
}

Result<> Upload::commit()
{
    // QFile::flush only hands the bytes to the kernel; fsync puts them on the disk before the
    // rename can make them the hand-in.
    if (!m_file->flush() || ::fsync(m_file->handle()) != 0)
        return Failure{m_file->errorString().isEmpty() ? systemError() : m_file->errorString()};
    // Asking for the name is what links an unnamed temporary file into the folder.
    const QByteArray temp = QFile::encodeName(m_file->fileName());
    m_file->close();
    if (const Result<> kept = keepEarlierVersion(m_target, m_readerGroup); !kept)
        return kept;
    if (m_late) {
        const QFileInfo target(m_target);
        const QDateTime modified = QFileInfo(QFile::decodeName(temp)).lastModified();
        if (const Result<> noted = recordLate(target.path(), QFile::encodeName(target.fileName()), modified, m_readerGroup);
            !noted)
            return noted;
    }
    // rename(2) replaces the target in one step; QFile::rename refuses an existing target.
    if (::rename(temp.constData(), QFile::encodeName(m_target).constData()) != 0)
        return Failure{systemError()};
    m_file->setAutoRemove(false);
    syncFolder(QFileInfo(m_target).absolutePath());
    return {};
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

QList<StoredFile> Storage::list(QByteArrayView className, QByteArrayView user) const
{
    QList<StoredFile> files;
    const QDir dir(folder(className, user));
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::NoSymLinks, QDir::NoSort);
    for (const QFileInfo &entry : entries) {
        QByteArray name = QFile::encodeName(entry.fileName());
        if (!checkName(name))
            continue;
        files.append({std::move(name), entry.size(), entry.lastModified()});
    }
    std::sort(files.begin(), files.end(),
              [](const StoredFile &a, const StoredFile &b) { return a.name < b.name; });
    return files;
}

Result<std::unique_ptr<Upload>> Storage::beginUpload(QByteArrayView className, QByteArrayView user,
                                                     QByteArrayView name) const
{
    const QString dir = folder(className, user);
    if (!QDir().mkpath(dir))
        return Failure{QStringLiteral("cannot make the folder ") + dir};
    auto file = std::make_unique<QTemporaryFile>(dir + u'/' + QLatin1String(TempPrefix) + QStringLiteral("XXXXXX"));
    if (!file->open())
        return Failure{file->errorString()};
    // Before a byte is written, and long before the rename makes it the hand-in.
    if (m_readerGroup) {
        for (const QString &opened : {m_root, QFileInfo(dir).path(), dir}) {
            if (const Result<> shared = openFolderToGroup(opened, *m_readerGroup); !shared)
                return Failure{shared.error()};
        }
        if (const Result<> shared = openFileToGroup(file->handle(), *m_readerGroup); !shared)
            return Failure{shared.error()};
    }
    std::unique_ptr<Upload> upload(new Upload(std::move(file), filePath(className, user, name)));
    upload->m_readerGroup = m_readerGroup;
    return upload;
}

Result<> Storage::remove(QByteArrayView className, QByteArrayView user, QByteArrayView name) const
{
    const QString path = filePath(className, user, name);
    const QFileInfo info(path);
    if (!info.isFile() || info.isSymLink())
        return Failure{QStringLiteral("no such file")};
    if (const Result<> kept = keepEarlierVersion(path, m_readerGroup); !kept)
        return kept;
    QFile file(path);
    if (!file.remove())
        return Failure{file.errorString()};
    return {};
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
