/*
 * Copies the hand-ins of one class into an output folder and writes the tables that describe them.
 * openCollectFolder() must come first: it vets and opens the folder, and collectClass() takes the
 * open descriptor. For each student and then each team, collectClass() lists the versions to take,
 * opens each one, has OutFolders make the place for it and lets copyInto() copy and measure it in
 * one pass. A manifest line is added only once its copy has succeeded. Trouble with one file or
 * one owner's folder goes into the summary's problems and the work goes on, while trouble with the
 * output folders or the tables ends it.
 */
#include "server/course/collect.h"

#include "server/common/durablefile.h"
#include "server/common/filemodes.h"
#include "server/course/csv.h"
#include "server/storage/folders.h"
#include "server/storage/latedayledger.h"
#include "server/storage/versions.h"
#include "wire/hexcodec.h"
#include "wire/isotime.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server {

namespace {

// Files are copied through one buffer of this size, so the memory needed does not grow with the
// size of a hand-in.
constexpr qint64 CopyBlock = 64 * 1024;
// A team may bear the same name as a user, so the two kinds get separate top folders and cannot
// meet.
constexpr char FilesFolder[] = "files";
constexpr char HistoryFolder[] = "history";
constexpr char TeamFilesFolder[] = "team-files";
constexpr char TeamHistoryFolder[] = "team-history";

// What was measured on the bytes as they were copied, so the manifest describes the copy itself
// and not what a listing said of the original.
struct Copied
{
    qint64 size = 0;
    // Sixteen bits wide, so the sum wraps at 65536: 65530 and further bytes adding up to 10 give
    // 4.
    quint16 sum = 0;
    QByteArray sha256; // lower-case hexadecimal
};

// Makes the file `name` in `folder`, new, with the output's mode and group.
Result<Fd> makeOutFile(int folder, QByteArrayView name, std::optional<uint> group)
{
    // O_EXCL makes a name that is already there an error, so no copy ever overwrites another. The
    // file starts out private and gets its final mode and group through the open descriptor.
    Fd fd(::openat(folder, name.toByteArray().constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   PrivateFileMode));
    if (!fd)
        return Failure{errnoText()};
    if (const Result<> mode = setFileMode(fd.get(), group); !mode)
        return Failure{mode.error()};
    return fd;
}

// Copies the open file `in` to the new file `name` of `folder`, summing what it copies, and
// gives the copy the time the original has, the time it was handed in. A copy that fails
// is removed.
Result<Copied> copyInto(int in, int folder, const QByteArray &name, std::optional<uint> group)
{
    // Taken before the first read, because reading may itself move the access time that is given
    // to the copy below.
    struct stat original{};
    if (::fstat(in, &original) != 0)
        return Failure{errnoText()};
    // Faults of the output begin with "the copy: ", which tells them from faults in reading the
    // original; both end up in the same list of problems.
    const Result<Fd> out = makeOutFile(folder, name, group);
    if (!out)
        return Failure{QStringLiteral("the copy: ") + out.error()};
    Copied copied;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block(CopyBlock, Qt::Uninitialized);
    QString fault;
    // A read may give fewer bytes than asked for, so only a count of 0 ends the file. One
    // interrupted by a signal is simply tried again.
    for (;;) {
        const ssize_t count = ::read(in, block.data(), size_t(block.size()));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            fault = errnoText();
            break;
        }
        if (count == 0)
            break;
        // Only the first `count` bytes are from this read; the rest of the block is uninitialized
        // or left from the read before.
        const QByteArrayView bytes(block.constData(), count);
        if (!writeAll(out->get(), bytes)) {
            fault = QStringLiteral("the copy: ") + errnoText();
            break;
        }
        copied.sum = wire::addToByteSum(copied.sum, bytes);
        hash.addData(bytes);
        copied.size += count;
    }
    copied.sha256 = hash.result().toHex();
    // After the last write, which would move it.
    const timespec times[2] = {original.st_atim, original.st_mtim};
    if (fault.isEmpty() && ::futimens(out->get(), times) != 0)
        fault = QStringLiteral("the copy: ") + errnoText();
    // The reason was put into words at the point of failure, since unlinkat() may change errno.
    // The figures gathered so far are dropped with the partial file.
    if (!fault.isEmpty()) {
        ::unlinkat(folder, name.constData(), 0);
        return Failure{fault};
    }
    return copied;
}

// OUT's path with every link above it resolved, also where it does not exist yet.
QString resolvedPath(const QString &path)
{
    // canonicalFilePath() gives nothing for a path that does not exist, so missing parts are taken
    // off the end until something exists. With /srv/link pointing to /data and nothing below it,
    // /srv/link/a/b leaves /srv/link and the rest "/a/b", which gives /data/a/b. The last
    // cleanPath() also mends the double slash that comes up when only "/" exists.
    QString existing = QDir::cleanPath(QDir(path).absolutePath());
    QString rest;
    while (!QFileInfo(existing).exists() && existing != QLatin1String("/")) {
        rest = u'/' + QFileInfo(existing).fileName() + rest;
        existing = QFileInfo(existing).path();
    }
    return QDir::cleanPath(QFileInfo(existing).canonicalFilePath() + rest);
}

QString shown(QByteArrayView className, QByteArrayView user, QByteArrayView name = {})
{
    QString text = QString::fromUtf8(className) + u'/' + QString::fromUtf8(user);
    if (!name.isEmpty())
        text += u'/' + QString::fromUtf8(name);
    return text;
}

// The output's folders, each made when first needed.
class OutFolders
{
public:
    // `out` stays the caller's and is not closed here; the folders made below it are owned by the
    // maps.
    OutFolders(int out, std::optional<uint> group) : m_out(out), m_group(group) { }

    // OUT/<top>/<user>[/<name>], made as needed.
    Result<int> folder(const char *top, const QByteArray &user, const QByteArray &name = {})
    {
        // The lookup puts in an empty Fd on first use, which tests false and so leads to the
        // folder being made. When that fails the entry stays empty. The descriptor returned is
        // only lent: one below a user's folder is good until closeStudent().
        Fd *topFd = &m_tops[top];
        if (!*topFd) {
            Result<Fd> made = makeFolderAt(m_out, top, QString::fromLatin1(top), m_group);
            if (!made)
                return Failure{made.error()};
            *topFd = std::move(*made);
        }
        // The top folder is part of the key, because one user can have both files/ada and
        // history/ada open at once.
        const QString key = QString::fromLatin1(top) + u'/' + QString::fromUtf8(user);
        Fd &userFd = m_users[key];
        if (!userFd) {
            Result<Fd> made = makeFolderAt(topFd->get(), user, key, m_group);
            if (!made)
                return Failure{made.error()};
            userFd = std::move(*made);
        }
        if (name.isEmpty())
            return userFd.get();
        Fd &nameFd = m_names[key + u'/' + QString::fromUtf8(name)];
        if (!nameFd) {
            Result<Fd> made = makeFolderAt(userFd.get(), name, key + u'/' + QString::fromUtf8(name), m_group);
            if (!made)
                return Failure{made.error()};
            nameFd = std::move(*made);
        }
        return nameFd.get();
    }

    // Only one student's folders at a time stay open.
    void closeStudent()
    {
        // Keeps the number of open descriptors from growing with the number of students. The top
        // folders stay open, as the next owner needs them again.
        m_users.clear();
        m_names.clear();
    }

private:
    int m_out;
    std::optional<uint> m_group;
    // Keyed by the text of the name, not by the address of the constant passed in.
    std::map<std::string, Fd> m_tops;
    std::map<QString, Fd> m_users;
    std::map<QString, Fd> m_names;
};

// A file to collect: current, or kept in the history.
struct Version
{
    QByteArray name; // as it was handed in
    QDateTime sent;
    // Points into the list of earlier versions that collectClass() holds, which must outlive this
    // and stay unchanged.
    const EarlierVersion *earlier = nullptr; // null: the current file
};

// The mode and group are set by the function handed to createFile(), and a fault is given the
// file's name, since the caller passes it on as it is.
Result<> writeCsv(int out, const char *name, const QByteArray &text, std::optional<uint> group)
{
    if (const Result<> written = createFile(out, name, text, [group](int fd) { return setFileMode(fd, group); });
        !written)
        return Failure{QString::fromLatin1(name) + QStringLiteral(": ") + written.error()};
    return {};
}

} // namespace

Result<Fd> openCollectFolder(const QString &out, const Storage &storage, std::optional<uint> group)
{
    const QString &shownOut = out;
    const QByteArray path = QFile::encodeName(out);
    struct stat status{};
    // lstat() looks at the link itself, where stat() would look at its target. When it fails, as
    // for a missing OUT, the path goes on to be made or refused below.
    if (::lstat(path.constData(), &status) == 0) {
        if (S_ISLNK(status.st_mode))
            return Failure{shownOut + QStringLiteral(" is a symbolic link; name the folder itself")};
        if (!S_ISDIR(status.st_mode))
            return Failure{shownOut + QStringLiteral(" is not an empty folder")};
    }
    // Both sides are resolved before they are compared, so a link higher up cannot hide that OUT
    // lies in the root. The slash added keeps neighbours apart: /srv/work-out is not inside
    // /srv/work. A root that does not exist resolves to an empty string, and the comparison is
    // skipped.
    const QString root = QFileInfo(storage.root()).canonicalFilePath();
    const QString resolved = resolvedPath(out);
    if (!root.isEmpty() && (resolved == root || resolved.startsWith(root + u'/')))
        return Failure{shownOut + QStringLiteral(" is inside the storage root ") + storage.root()
                       + QStringLiteral(", where students could see it; collect somewhere else")};
    // Remembered so that a refusal below removes only a folder made here, never one that was there
    // before.
    const bool existed = QFileInfo::exists(out);
    // mkpath() makes only the folders above. The last one is made by mkdir(), which sets the
    // private mode from the start and fails if something has taken the name meanwhile.
    if (!existed && (!QDir().mkpath(QFileInfo(QDir(out).absolutePath()).path())
                     || ::mkdir(path.constData(), PrivateFolderMode) != 0))
        return Failure{QStringLiteral("cannot make the folder ") + shownOut + QStringLiteral(": ") + errnoText()};
    // The path may have changed since lstat(), so links and non-folders are refused again here,
    // and it is this open folder that is tested for emptiness and handed on.
    Fd fd(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || !entriesOf(fd.get()).isEmpty()) {
        // Worded before rmdir(), which may change errno.
        const QString reason = fd ? shownOut + QStringLiteral(" is not an empty folder")
                                  : shownOut + QStringLiteral(": ") + errnoText();
        if (!existed)
            ::rmdir(path.constData());
        return Failure{reason};
    }
    // Only after the test for emptiness, so a folder that is refused keeps the mode and group it
    // had.
    if (const Result<> mode = setFolderMode(fd.get(), group); !mode)
        return Failure{shownOut + QStringLiteral(": ") + mode.error()};
    return fd;
}

namespace {

// A folder of the class to collect: a student's, or a team's.
struct Collected
{
    Owner owner;
    // Borrowed from collectClass(), which must keep the class's and the teams' folders open while
    // it goes through the list.
    int parent = -1; // the folder that holds it
};

// The owners' folders of `classFolder`, students' then teams', each in name order; a link is
// reported, not followed.
QList<Collected> ownersOf(QByteArrayView className, int classFolder, int teamsFolder, CollectSummary &summary)
{
    QList<Collected> owners;
    // A negative descriptor means there is no such folder, and that round is passed over.
    for (const auto &[parent, isTeam] : {std::pair{classFolder, false}, std::pair{teamsFolder, true}}) {
        if (parent < 0)
            continue;
        QList<QByteArray> names;
        // Names that checkName() refuses and entries whose status cannot be read are left out
        // without a report; so is anything that is neither a link nor a folder.
        for (QByteArray &entry : entriesOf(parent)) {
            struct stat status{};
            if (!checkName(entry) || !entryStatus(parent, entry, status))
                continue;
            if (S_ISLNK(status.st_mode))
                summary.problems.append(QString::fromUtf8(className.toByteArray() + '/'
                                                          + (isTeam ? QByteArray(TeamsFolder) + '/' : QByteArray()) + entry)
                                        + QStringLiteral(" is a symbolic link, which collect does not follow"));
            else if (S_ISDIR(status.st_mode))
                names.append(std::move(entry));
        }
        // Sorted within each round, which keeps all students ahead of all teams. The order is by
        // bytes, so "Zoe" comes before "ada".
        std::sort(names.begin(), names.end());
        for (const QByteArray &name : std::as_const(names))
            owners.append({isTeam ? Owner::team(name) : Owner(name), parent});
    }
    return owners;
}

} // namespace

Result<CollectSummary> collectClass(const Storage &storage, const Accounts *accounts, QByteArrayView className,
                                    int out, const CollectOptions &options)
{
    CollectSummary summary;
    // A class nobody has handed in for has no folder; any other fault stops here.
    struct stat classStatus{};
    const QByteArray classPath = QFile::encodeName(storage.root()) + '/' + className.toByteArray();
    // errno is read right after lstat(), before another call can change it. With no folder the
    // collection still runs, without owners: the manifest has its header alone, and missing.csv
    // names every enrolled student.
    const bool noFolder = ::lstat(classPath.constData(), &classStatus) != 0 && errno == ENOENT;
    const Result<Fd> classFolder = storage.openClassFolder(className);
    if (!classFolder && !noFolder)
        return Failure{classFolder.error()};
    // Declared out here because the owners found below keep its descriptor number until the loop
    // is done.
    Fd teamsFolder;
    if (classFolder) {
        if (Result<Fd> teams = openFolderAt(classFolder->get(), TeamsFolder, {}))
            teamsFolder = std::move(*teams);
    }
    const QList<Collected> owners = classFolder ? ownersOf(className, classFolder->get(), teamsFolder.get(), summary)
                                                : QList<Collected>();
    const ClassesFile *classes = options.classes;
    const std::optional<ClassesFile::LateDays> lateDays = classes ? classes->lateDays(className) : std::nullopt;

    OutFolders folders(out, options.group);
    // The cells of each line added in the loop below must keep this order.
    QByteArray manifest = csv::spreadsheetLine({"user", "full name", "file", "size", "byte sum", "handed in", "late",
                                                "copy", "sha256", "team", "members", "late days"});
    QSet<QByteArray> handedIn; // students, and the members of teams, with a current file
    for (const Collected &owner : owners) {
        const QByteArray &name = owner.owner.name;
        const bool team = owner.owner.isTeam;
        const QString whose = team ? QString::fromUtf8(className.toByteArray() + '/' + TeamsFolder + '/' + name)
                                   : shown(className, name);
        const Result<Fd> folder = openFolderAt(owner.parent, name, whose);
        if (!folder) {
            summary.problems.append(folder.error());
            continue;
        }
        // Without a classes file the members are not known, so a team's files then take nobody off
        // the missing list.
        const QList<QByteArray> members = team && classes ? classes->members(className, name) : QList<QByteArray>();
        QList<Version> versions;
        for (const StoredFile &file : listFolder(folder->get()))
            versions.append({file.name, file.sent, nullptr});
        // Must come before the earlier versions are appended: only current files count here. A
        // student with nothing but history is not counted and is listed as missing, though
        // --all-versions still copies that history.
        if (!versions.isEmpty()) {
            if (team) {
                ++summary.teams;
                for (const QByteArray &member : members)
                    handedIn.insert(member);
            } else {
                handedIn.insert(name);
                ++summary.students;
            }
        }
        // The versions point into this list, so it has to live until the loop over them is done.
        const QList<EarlierVersion> earlier = options.allVersions ? earlierVersions(folder->get())
                                                                  : QList<EarlierVersion>();
        for (const EarlierVersion &version : earlier)
            versions.append({version.name, version.sent, &version});
        if (versions.isEmpty())
            continue;
        const Account *account = accounts && !team ? accounts->find(name) : nullptr;
        // Marks are looked up by file name and hand-in time in milliseconds, so each version has
        // its own. They can only be forgiven: a version marked late at 21:00 becomes "no" once the
        // closing time is 22:00, but stays "yes" at exactly 21:00 or without a closing time. One
        // that was not marked never becomes late.
        const QSet<VersionKey> late = lateVersions(folder->get());
        // A team's files were late by the closing time of the class: its members' extensions
        // are their own.
        const std::optional<ClassesFile::Deadline> deadline = classes
            ? classes->deadline(className, team ? QByteArrayView() : QByteArrayView(name))
            : std::nullopt;
        QByteArray daysSpent;
        // The ledger is asked with the pool, but only the days spent on this class go into the
        // table. If it cannot be read the cell stays empty, which differs from 0, and the files
        // are collected all the same.
        if (lateDays) {
            const Result<SpentDays> spent = readSpentDays(storage, {className.toByteArray(), lateDays->pool, owner.owner});
            daysSpent = spent ? QByteArray::number(spent->value(className.toByteArray())) : QByteArray();
            if (!spent)
                summary.problems.append(whose + QStringLiteral(": ") + spent.error());
        }
        const char *filesTop = team ? TeamFilesFolder : FilesFolder;
        const char *historyTop = team ? TeamHistoryFolder : HistoryFolder;
        for (const Version &version : versions) {
            const QString where = whose + u'/'
                + QString::fromUtf8(version.earlier ? ".history/" + version.earlier->keptAs : version.name);
            const Result<Fd> in = version.earlier ? openEarlierVersion(folder->get(), *version.earlier)
                                                  : openFileAt(folder->get(), version.name);
            // Earlier versions of one file share a folder named after it and are told apart by
            // their stamp, as history/ada/lab1.c/STAMP; a current file keeps its name, as
            // files/ada/lab1.c.
            const QByteArray copyName = version.earlier ? version.earlier->stamp : version.name;
            const Result<int> outFolder = version.earlier ? folders.folder(historyTop, name, version.name)
                                                          : folders.folder(filesTop, name);
            // A folder that cannot be made in the output ends the whole collection, unlike a file
            // that cannot be copied.
            if (!outFolder)
                return Failure{outFolder.error()};
            // A fault in opening the original is passed on as if the copy had failed, so both are
            // reported in one place.
            const Result<Copied> copied = in ? copyInto(in->get(), *outFolder, copyName, options.group)
                                             : Result<Copied>(Failure{in.error()});
            if (!copied) {
                summary.problems.append(where + QStringLiteral(": ") + copied.error());
                continue;
            }
            // The brackets matter: without them '/' would be added to a char pointer, which moves
            // the pointer instead of joining text.
            const QByteArray copy = version.earlier ? historyTop + ('/' + name) + '/' + version.name + '/' + copyName
                                                    : filesTop + ('/' + name) + '/' + copyName;
            // An extension granted after the hand-in, or a closing time moved, forgives it.
            const bool wasLate = late.contains({version.name, version.sent.toMSecsSinceEpoch()})
                && !(deadline && version.sent < deadline->closes);
            manifest += csv::spreadsheetLine({team ? QByteArray() : name, account ? account->fullName : QByteArray(),
                                              version.name, QByteArray::number(copied->size),
                                              QByteArray::number(copied->sum), wire::localIsoTime(version.sent),
                                              wasLate ? "yes" : "no", copy, copied->sha256, team ? name : QByteArray(),
                                              members.join(' '), daysSpent});
            ++summary.files;
        }
        // Only now are the descriptors from folder() no longer needed. The skips earlier in the
        // loop may bypass this, since they come before any folder of the owner is made.
        folders.closeStudent();
    }
    // Written after all the copying, so a collection that ended early has no manifest.
    if (const Result<> written = writeCsv(out, "manifest.csv", manifest, options.group); !written)
        return Failure{written.error()};

    if (accounts) {
        QByteArray missing = csv::spreadsheetLine({"user", "full name"});
        for (const Account &account : accounts->all()) {
            // Enrolment comes from the users file alone; someone who handed in without being
            // enrolled is in the manifest but has no part in this list.
            if (account.classes.contains(className) && !handedIn.contains(account.user)) {
                summary.missing.append(account.user);
                missing += csv::spreadsheetLine({account.user, account.fullName});
            }
        }
        if (const Result<> written = writeCsv(out, "missing.csv", missing, options.group); !written)
            return Failure{written.error()};
    }
    // Comes last, when both tables and all top folders have their entries in OUT.
    if (const Result<> synced = syncFolder(out); !synced)
        return Failure{QStringLiteral("the folder of the collection: ") + synced.error()};
    return summary;
}

} // namespace server
