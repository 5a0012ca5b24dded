#include "server/storage/versions.h"

#include "server/storage/readergroup.h"
#include "server/storage/storage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>


#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server {

namespace {

constexpr char LateRecord[] = "/.late";
constexpr char HistoryFolder[] = "/.history";
const QString StampFormat = QStringLiteral("yyyyMMdd'T'HHmmss.zzz");
constexpr qsizetype StampLength = 19;
constexpr int MaxSameStamp = 1000;

} // namespace

Result<> recordLate(const QString &folder, QByteArrayView name, const QDateTime &modified,
                    std::optional<uint> group)
{
    const QByteArray path = QFile::encodeName(folder + QLatin1String(LateRecord));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return Failure{QStringLiteral("the record of late hand-ins: ") + errnoText()};
    const QByteArray line = QByteArray::number(modified.toMSecsSinceEpoch()) + ' ' + name.toByteArray() + '\n';
    Result<> result;
    if (group) {
        if (Result<> shared = openFileToGroup(fd, *group); !shared)
            result = std::move(shared);
    }
    // One write with O_APPEND: a line is whole or, after a crash, a torn last line that
    // matches no version.
    if (result && (::write(fd, line.constData(), size_t(line.size())) != line.size() || ::fsync(fd) != 0))
        result = Failure{QStringLiteral("the record of late hand-ins: ") + errnoText()};
    ::close(fd);
    return result;
}

QSet<VersionKey> lateVersions(const QString &folder)
{
    QSet<VersionKey> late;
    QFile file(folder + QLatin1String(LateRecord));
    if (!file.open(QIODevice::ReadOnly))
        return late;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const qsizetype blank = line.indexOf(' ');
        bool ok = false;
        const qint64 time = line.first(std::max<qsizetype>(blank, 0)).toLongLong(&ok);
        if (blank > 0 && ok)
            late.insert({line.sliced(blank + 1), time});
    }
    return late;
}

Result<> keepEarlierVersion(const QString &path, std::optional<uint> group)
{
    const QByteArray current = QFile::encodeName(path);
    struct stat kept{};
    if (::lstat(current.constData(), &kept) != 0)
        return errno == ENOENT ? Result<>() : Failure{errnoText()};
    if (!S_ISREG(kept.st_mode))
        return {};
    const QFileInfo info(path);
    const QString history = info.path() + QLatin1String(HistoryFolder);
    if (::mkdir(QFile::encodeName(history).constData(), 0700) != 0 && errno != EEXIST)
        return Failure{QStringLiteral("the history folder: ") + errnoText()};
    if (group) {
        if (const Result<> shared = openFolderToGroup(history, *group); !shared)
            return shared;
    }
    const QDateTime sent = info.lastModified();
    for (int bump = 0; bump < MaxSameStamp; ++bump) {
        const QByteArray link = QFile::encodeName(history + u'/' + sent.addMSecs(bump).toLocalTime().toString(StampFormat)
                                                  + u'-' + info.fileName());
        if (::link(current.constData(), link.constData()) == 0) {
            // The link must be on disk before a rename or unlink can take the old name away.
            if (!syncFolder(history))
                return Failure{QStringLiteral("the history folder: ") + errnoText()};
            return {};
        }
        if (errno != EEXIST)
            return Failure{QStringLiteral("the history folder: ") + errnoText()};
        // Kept already, by a replace that the server did not live to finish.
        struct stat there{};
        if (::stat(link.constData(), &there) == 0 && there.st_dev == kept.st_dev && there.st_ino == kept.st_ino)
            return {};
    }
    return Failure{QStringLiteral("the history folder: too many versions handed in at the same time")};
}

QList<EarlierVersion> earlierVersions(const QString &folder)
{
    QList<EarlierVersion> versions;
    const QDir history(folder + QLatin1String(HistoryFolder));
    for (const QFileInfo &entry : history.entryInfoList(QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::Name)) {
        const QByteArray keptAs = QFile::encodeName(entry.fileName());
        const QByteArray name = keptAs.mid(StampLength + 1);
        const bool stamped = keptAs.size() > StampLength + 1 && keptAs[StampLength] == '-'
            && QDateTime::fromString(QString::fromLatin1(keptAs.first(StampLength)), StampFormat).isValid();
        if (stamped && checkName(name))
            versions.append({keptAs, name, entry.filePath(), entry.lastModified()});
    }
    return versions;
}

} // namespace server
