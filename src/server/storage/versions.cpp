/*
 * Keeps the earlier versions of a student's files as hard links in a folder beside them, and a
 * text record of which versions came late. keepEarlierVersion() links the current file under its
 * modification time, syncs the folders concerned, and then trims the history to its limits through
 * versionsIn() and removeVersion(). recordLate() appends a line, after compacting a record that
 * has grown too long. The two halves meet in the modification time: a hard link keeps it, so the
 * name and time noted as late still match a version after it has moved into the history.
 */
#include "server/storage/versions.h"

#include "server/common/durablefile.h"
#include "server/common/filemodes.h"
#include "server/common/namecheck.h"

#include <QFile>
#include <QHash>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server {

namespace {

constexpr char LateRecord[] = ".late";
constexpr char LateRecordNew[] = ".late-new";
constexpr char HistoryFolder[] = ".history";
const QString StampFormat = QStringLiteral("yyyyMMdd'T'HHmmss.zzz");
// Eight digits, T, six digits, a dot and three digits: 8 + 1 + 6 + 1 + 3 = 19. It must follow
// StampFormat, as isStamp() and the older <time>-<name> form both cut by it.
constexpr qsizetype StampLength = 19;
// The number of successive milliseconds keepEarlierVersion() tries before it gives up, so a
// version's stamp is at most 999 ms later than its real time.
constexpr int MaxSameStamp = 1000;

const QString HistoryShown = QStringLiteral("the history folder");
const QString LateShown = QStringLiteral("the record of late hand-ins");

// yyyyMMddTHHmmss.zzz, digits where the format has them.
bool isStamp(QByteArrayView text)
{
    if (text.size() != StampLength)
        return false;
    // Index 8 is the T and index 15 the dot. Only the shape is checked, not whether the digits
    // make a real date.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool fits = i == 8 ? c == 'T' : i == 15 ? c == '.' : c >= '0' && c <= '9';
        if (!fits)
            return false;
    }
    return true;
}

// Local time can repeat when clocks go back, so two different times may give one stamp.
// keepEarlierVersion() handles that like any stamp already taken, and versionsIn() sorts by the
// real time.
QByteArray stampOf(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(StampFormat).toLatin1();
}

// Reads errno, so it must be called before anything else that could change it.
Failure failure(const QString &what)
{
    return Failure{what + QStringLiteral(": ") + errnoText()};
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The versions under the open history folder, oldest first.
QList<EarlierVersion> versionsIn(int history)
{
    QList<EarlierVersion> versions;
    QList<EarlierVersion> older; // kept as <time>-<name>
    // Under the folder's lock, what another server changed before it is read as it is now
    // (folderlock.h).
    refreshFolder(history);
    for (const QByteArray &entry : entriesOf(history)) {
        struct stat status{};
        if (!entryStatus(history, entry, status))
            continue;
        // The form <name>/<time>: the folder gives the name, and each regular file in it whose
        // name is a stamp is a version. Anything else in there is passed over, so it is neither
        // counted nor trimmed.
        if (S_ISDIR(status.st_mode) && checkName(entry)) {
            const Result<Fd> named = openFolderAt(history, entry, {});
            if (!named)
                continue;
            refreshFolder(named->get());
            for (const QByteArray &stamp : entriesOf(named->get())) {
                struct stat version{};
                if (!isStamp(stamp) || !entryStatus(named->get(), stamp, version) || !S_ISREG(version.st_mode))
                    continue;
                versions.append({entry, stamp, entry + '/' + stamp, qint64(version.st_size), modifiedTime(version)});
            }
        } else if (S_ISREG(status.st_mode) && entry.size() > StampLength + 1 && entry[StampLength] == '-'
                   && isStamp(entry.first(StampLength)) && checkName(entry.sliced(StampLength + 1))) {
            // For 20270118T093005.120-a.c, bytes 0 to 18 are the stamp, byte 19 is the dash and
            // the name a.c starts at byte 20. The size test above makes sure that at least one
            // byte of name is left.
            older.append({entry.sliced(StampLength + 1), entry.first(StampLength), entry, qint64(status.st_size),
                          modifiedTime(status)});
        }
    }
    // A version an earlier server kept, and this one kept again after it was stopped in
    // the middle of a replace, is one version.
    for (const EarlierVersion &version : older) {
        const bool twice = std::any_of(versions.cbegin(), versions.cend(), [&](const EarlierVersion &other) {
            return other.name == version.name && other.stamp == version.stamp;
        });
        if (!twice)
            versions.append(version);
    }
    // trimHistory() removes from the front, so this order decides what is lost first. Stamp and
    // name break ties, which keeps the order the same from one call to the next.
    std::sort(versions.begin(), versions.end(), [](const EarlierVersion &a, const EarlierVersion &b) {
        const qint64 aSent = a.sent.toMSecsSinceEpoch();
        const qint64 bSent = b.sent.toMSecsSinceEpoch();
        if (aSent != bSent)
            return aSent < bSent;
        return std::pair(a.stamp, a.name) < std::pair(b.stamp, b.name);
    });
    return versions;
}

Result<> removeVersion(int history, const EarlierVersion &version)
{
    // A name in a folder cannot hold a slash, so a slash in keptAs tells the two forms apart.
    const qsizetype slash = version.keptAs.indexOf('/');
    if (slash < 0) {
        if (::unlinkat(history, version.keptAs.constData(), 0) != 0 && errno != ENOENT)
            return failure(HistoryShown);
        return {};
    }
    const Result<Fd> named = openFolderAt(history, version.name, HistoryShown);
    if (!named)
        return Failure{named.error()};
    // A version that is already gone counts as removed, so only other errors stop a trim.
    if (::unlinkat(named->get(), version.stamp.constData(), 0) != 0 && errno != ENOENT)
        return failure(HistoryShown);
    // The name's folder goes with its last version; while others are left, this fails.
    ::unlinkat(history, version.name.constData(), AT_REMOVEDIR);
    return {};
}

// Removes the oldest versions beyond `limits`, each name's first, then the oldest of all.
Result<QList<DroppedVersion>> trimHistory(int history, const HistoryLimits &limits)
{
    QList<EarlierVersion> versions = versionsIn(history);
    QList<DroppedVersion> dropped;
    // Takes the version off the list only once it is gone from the disk. The later ones then move
    // down by one, so callers must not step their index after a drop.
    auto drop = [&](qsizetype index, DroppedVersion::Why why, qint64 limit) -> Result<> {
        if (const Result<> removed = removeVersion(history, versions[index]); !removed)
            return removed;
        dropped.append({versions.takeAt(index), why, limit});
        return {};
    };
    if (limits.versionsPerFile > 0) {
        QHash<QByteArray, qsizetype> counts;
        for (const EarlierVersion &version : versions)
            ++counts[version.name];
        // With a limit of 2 and a1, b1, a2, a3 from oldest to newest, the counts are a = 3 and b =
        // 1. a1 is dropped and a falls to 2, so b1, a2 and a3 stay.
        for (qsizetype i = 0; i < versions.size();) {
            qsizetype &count = counts[versions[i].name];
            if (count <= limits.versionsPerFile) {
                ++i;
                continue;
            }
            if (const Result<> removed = drop(i, DroppedVersion::Why::TooMany, limits.versionsPerFile); !removed)
                return Failure{removed.error()};
            --count;
        }
    }
    if (limits.bytes > 0) {
        qint64 total = 0;
        for (const EarlierVersion &version : versions)
            total += historyCost(version.size);
        // With a limit of 10000 and three versions of 5000 bytes, each costs 8192 and the total is
        // 24576. Two are dropped, giving 16384 and then 8192. A version that alone costs more than
        // the limit goes too, even if it was kept just now.
        while (total > limits.bytes && !versions.isEmpty()) {
            // Subtracted before the drop, which takes this version off the list.
            total -= historyCost(versions.first().size);
            if (const Result<> removed = drop(0, DroppedVersion::Why::TooLarge, limits.bytes); !removed)
                return Failure{removed.error()};
        }
    }
    return dropped;
}

// Opens the late record for appending, made if missing, and with the mode and group it
// should have.
Result<Fd> openLateRecord(int folder, std::optional<uint> group)
{
    // O_NOFOLLOW makes the open fail with ELOOP when the record is a symbolic link, which gets its
    // own message below.
    Fd fd(openAtFresh(folder, LateRecord, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, PrivateFileMode));
    if (!fd && errno == ELOOP)
        return Failure{LateShown + QStringLiteral(" is a symbolic link, which the server does not follow")};
    struct stat status{};
    if (!fd || ::fstat(fd.get(), &status) != 0)
        return failure(LateShown);
    if (!S_ISREG(status.st_mode))
        return Failure{LateShown + QStringLiteral(" is not a file")};
    // With a group the mode is set at every opening, without one only when it differs from the
    // private mode.
    if (group || (status.st_mode & 07777) != PrivateFileMode) {
        if (const Result<> mode = setFileMode(fd.get(), group); !mode)
            return Failure{LateShown + QStringLiteral(": ") + mode.error()};
    }
    return fd;
}

QByteArray readAll(int fd)
{
    QFile file;
    // DontCloseHandle leaves the descriptor open when the QFile goes, since it belongs to the
    // caller.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        return {};
    return file.readAll();
}

QSet<VersionKey> parseLateRecord(const QByteArray &text)
{
    QSet<VersionKey> late;
    for (const QByteArray &line : text.split('\n')) {
        // The first blank ends the time, so a name may hold blanks: "1000 my file.c" gives the
        // name "my file.c" and 1000. A line without a blank gives -1, which max() turns into an
        // empty number that does not parse.
        const qsizetype blank = line.indexOf(' ');
        bool ok = false;
        const qint64 time = line.first(std::max<qsizetype>(blank, 0)).toLongLong(&ok);
        if (blank > 0 && ok)
            late.insert({line.sliced(blank + 1), time});
    }
    return late;
}

// Writes the late record again without the lines of versions kept nowhere any more.
Result<> compactLateRecord(int folder, std::optional<uint> group)
{
    // Both the current files and the history count as kept, under the same key of name and
    // milliseconds that the record's lines give.
    QSet<VersionKey> kept;
    for (const QByteArray &entry : entriesOf(folder)) {
        struct stat status{};
        if (checkName(entry) && entryStatus(folder, entry, status) && S_ISREG(status.st_mode))
            kept.insert({entry, modifiedMs(status)});
    }
    for (const EarlierVersion &version : earlierVersions(folder))
        kept.insert({version.name, version.sent.toMSecsSinceEpoch()});
    const Result<Fd> old = openFileAt(folder, LateRecord);
    if (!old)
        return Failure{LateShown + QStringLiteral(": ") + old.error()};
    QByteArray text;
    for (const QByteArray &line : readAll(old->get()).split('\n')) {
        // One line gives at most one key. The empty piece after the last line end gives none, so
        // no blank line is written.
        const QSet<VersionKey> one = parseLateRecord(line);
        if (!one.isEmpty() && kept.contains(*one.cbegin()))
            text += line + '\n';
    }
    if (const Result<> written = replaceFile(folder, LateRecord, LateRecordNew, text,
                                             [group](int fd) { return setFileMode(fd, group); });
        !written)
        return Failure{LateShown + QStringLiteral(": ") + written.error()};
    return {};
}

} // namespace

QByteArray DroppedVersion::logText() const
{
    // Shows the version's real time, which can be a little earlier than its stamp when that one
    // was already taken.
    const QByteArray what = "history: removed the version handed in "
        + version.sent.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toLatin1() + " ("
        + QByteArray::number(version.size) + " bytes), ";
    if (why == Why::TooMany)
        return what + "beyond the " + QByteArray::number(limit) + " earlier versions kept of each file";
    return what + "as the history would take more than " + QByteArray::number(limit) + " bytes";
}

Result<> recordLate(int folder, QByteArrayView name, qint64 modifiedMs, std::optional<uint> group, qint64 compactAt)
{
    Result<Fd> fd = openLateRecord(folder, group);
    if (!fd)
        return Failure{fd.error()};
    struct stat status{};
    if (::fstat(fd->get(), &status) == 0 && status.st_size > compactAt) {
        // Compacting comes before the new line is written: the version it names need not be
        // current yet, and its line would be dropped as matching nothing.
        if (const Result<> compacted = compactLateRecord(folder, group); !compacted)
            return compacted;
        // Compacting puts a new file under the record's name. The old descriptor still leads to
        // the replaced one, where a line would be lost.
        if (!(fd = openLateRecord(folder, group)))
            return Failure{fd.error()};
    }
    const QByteArray line = QByteArray::number(modifiedMs) + ' ' + name.toByteArray() + '\n';
    // One write with O_APPEND: a line is whole or, after a crash, a torn last line that
    // matches no version.
    if (::write(fd->get(), line.constData(), size_t(line.size())) != line.size() || ::fsync(fd->get()) != 0)
        return failure(LateShown);
    return {};
}

QSet<VersionKey> lateVersions(int folder)
{
    const Result<Fd> fd = openFileAt(folder, LateRecord);
    return fd ? parseLateRecord(readAll(fd->get())) : QSet<VersionKey>();
}

QSet<VersionKey> lateVersions(const QString &folder)
{
    const Fd fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return fd ? lateVersions(fd.get()) : QSet<VersionKey>();
}

Result<QList<DroppedVersion>> keepEarlierVersion(int folder, QByteArrayView name, std::optional<uint> group,
                                                 const HistoryLimits &limits)
{
    struct stat kept{};
    if (!entryStatus(folder, name, kept)) {
        // Nothing is there to keep, as at a first hand-in, and that is no failure. The history is
        // then not trimmed either.
        if (errno == ENOENT)
            return QList<DroppedVersion>();
        return failure(QString::fromUtf8(name));
    }
    if (!S_ISREG(kept.st_mode))
        return QList<DroppedVersion>();
    bool madeHistory = false;
    bool madeNamed = false;
    const Result<Fd> history = makeFolderAt(folder, HistoryFolder, HistoryShown, group, &madeHistory);
    if (!history)
        return Failure{history.error()};
    const Result<Fd> named = makeFolderAt(history->get(), name, HistoryShown, group, &madeNamed);
    if (!named)
        return Failure{named.error()};
    const QByteArray current = name.toByteArray();
    for (int bump = 0; bump < MaxSameStamp; ++bump) {
        // If 09:30:05.120 is taken by another file, the next round tries 09:30:05.121. Only the
        // name of the link moves on, the file's own modification time stays.
        const QByteArray stamp = stampOf(modifiedMs(kept) + bump);
        if (::linkat(folder, current.constData(), named->get(), stamp.constData(), 0) == 0) {
            // The link must be on disk before a rename or unlink can take the old name away,
            // and so must the folders made for it.
            Result<> synced = syncFolder(named->get());
            if (synced && madeNamed)
                synced = syncFolder(history->get());
            if (synced && madeHistory)
                synced = syncFolder(folder);
            if (!synced)
                return Failure{HistoryShown + QStringLiteral(": ") + synced.error()};
            return trimHistory(history->get(), limits);
        }
        if (errno != EEXIST)
            return failure(HistoryShown);
        // Kept already, by a replace that the server did not live to finish.
        struct stat there{};
        // Two names of one file share device and inode, so this stamp already is the version to
        // keep, and a second link would count it twice.
        if (entryStatus(named->get(), stamp, there) && sameFile(there, kept))
            return trimHistory(history->get(), limits);
    }
    return Failure{HistoryShown + QStringLiteral(": too many versions handed in at the same time")};
}

QList<EarlierVersion> earlierVersions(int folder)
{
    const Result<Fd> history = openFolderAt(folder, HistoryFolder, HistoryShown);
    return history ? versionsIn(history->get()) : QList<EarlierVersion>();
}

QList<EarlierVersion> earlierVersions(const QString &folder)
{
    const Fd fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return fd ? earlierVersions(fd.get()) : QList<EarlierVersion>();
}

Result<Fd> openEarlierVersion(int folder, const EarlierVersion &version)
{
    const Result<Fd> history = openFolderAt(folder, HistoryFolder, HistoryShown);
    if (!history)
        return Failure{history.error()};
    // Without a slash the version lies straight in the history folder, otherwise in the folder of
    // its name under its stamp.
    if (!version.keptAs.contains('/'))
        return openFileAt(history->get(), version.keptAs);
    const Result<Fd> named = openFolderAt(history->get(), version.name, HistoryShown);
    if (!named)
        return Failure{named.error()};
    return openFileAt(named->get(), version.stamp);
}

} // namespace server
