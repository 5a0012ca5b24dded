/*
 * Appends late hand-ins to a text record in a folder given by its path, and reads that record back
 * as a set of names and times. recordLate() writes the line form that lateVersions() parses, a
 * time in milliseconds, a blank and the name, so the two must change together.
 */
#include "server/versions.h"

#include "server/readergroup.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace server {

namespace {

// Begins with a slash because it is appended straight to the folder's path.
constexpr char LateRecord[] = "/.late";

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

Result<> recordLate(const QString &folder, QByteArrayView name, const QDateTime &modified,
                    std::optional<uint> group)
{
    const QByteArray path = QFile::encodeName(folder + QLatin1String(LateRecord));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return Failure{QStringLiteral("the record of late hand-ins: ") + systemError()};
    const QByteArray line = QByteArray::number(modified.toMSecsSinceEpoch()) + ' ' + name.toByteArray() + '\n';
    // Failures from here on are gathered in `result` instead of returned at once, so that each
    // path reaches the close() below. If sharing with the group fails, no line is written.
    Result<> result;
    if (group) {
        if (Result<> shared = openFileToGroup(fd, *group); !shared)
            result = std::move(shared);
    }
    // One write with O_APPEND: a line is whole or, after a crash, a torn last line that
    // matches no version.
    if (result && (::write(fd, line.constData(), size_t(line.size())) != line.size() || ::fsync(fd) != 0))
        result = Failure{QStringLiteral("the record of late hand-ins: ") + systemError()};
    ::close(fd);
    return result;
}

QSet<VersionKey> lateVersions(const QString &folder)
{
    QSet<VersionKey> late;
    QFile file(folder + QLatin1String(LateRecord));
    // A record that is missing or cannot be opened gives an empty set, which callers cannot tell
    // from a record without late versions.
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

} // namespace server
