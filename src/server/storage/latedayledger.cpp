/*
 * Keeps each account's late days in a small text file, read into a map from class to days and
 * written back whole. openAccountFolder() turns an account into its folder, for reading and for
 * changing alike. A change has a fixed order: open or make the folder, lock it, read, let the
 * caller decide, replace the file. Reading before the lock would let one server overwrite days
 * another had just recorded. Plain reads take no lock and rely on the file being replaced in one
 * piece.
 */
#include "server/storage/latedayledger.h"

#include "server/common/durablefile.h"
#include "server/common/filemodes.h"
#include "server/storage/folderlock.h"
#include "server/storage/folders.h"

#include <QList>

#include <algorithm>

namespace server {

namespace {

constexpr char LedgerRoot[] = ".late-days";
constexpr char SpentFile[] = "spent";
constexpr char SpentFileNew[] = ".spent-new";
// A line for each class of a pool: far below this.
constexpr qsizetype MaxSpentText = 1024 * 1024;

// The account's folder, made when `make`; a missing one fails.
Result<Fd> openAccountFolder(const Storage &storage, const LateDayAccount &account, bool make)
{
    Result<Fd> root = storage.openRootFolder(make);
    if (!root)
        return Failure{root.error()};
    // The pool, when set, decides the path and className plays no part: pool "labs" and team "t1"
    // give .late-days/pool/labs/teams/t1.
    const bool pooled = !account.pool.isEmpty();
    const QList<QByteArray> path{LedgerRoot, pooled ? "pool" : "class", pooled ? account.pool : account.className,
                                 account.owner.isTeam ? "teams" : "students", account.owner.name};
    Fd folder = std::move(*root);
    QString shown = QStringLiteral("the late days");
    for (const QByteArray &name : path) {
        // The next folder is opened while its parent is still held; only the assignment below lets
        // the parent go. Without `make` nothing is created, so a mere reading leaves no folders
        // behind.
        Result<Fd> next = make ? makeFolderAt(folder.get(), name, shown, storage.readerGroup())
                               : openFolderAt(folder.get(), name, shown);
        if (!next)
            return Failure{next.error()};
        folder = std::move(*next);
    }
    return folder;
}

// The last blank divides a line, so a class name may hold blanks itself: "CS 101 3" is 3 days for
// "CS 101". A line without a name, or without a number above 0, is passed over and is gone after
// the next write. Of two lines for one class the later counts.
SpentDays parseSpent(QByteArrayView text)
{
    SpentDays spent;
    for (const QByteArray &line : text.toByteArray().split('\n')) {
        const qsizetype blank = line.lastIndexOf(' ');
        bool ok = false;
        const int days = blank > 0 ? line.sliced(blank + 1).toInt(&ok) : 0;
        if (ok && days > 0)
            spent.insert(line.first(blank), days);
    }
    return spent;
}

// A class with 0 days gets no line, and reads back as 0 because the map's value() gives that for a
// missing key. QMap keeps its keys sorted, so the lines are in class order.
QByteArray spentText(const SpentDays &spent)
{
    QByteArray text;
    for (auto it = spent.cbegin(); it != spent.cend(); ++it) {
        if (it.value() > 0)
            text += it.key() + ' ' + QByteArray::number(it.value()) + '\n';
    }
    return text;
}

// A missing file is an empty map, but a failed read stays a failure: taken for empty, it would let
// the next change wipe the days already recorded.
Result<SpentDays> readSpentAt(int folder)
{
    const Result<std::optional<QByteArray>> text = readFileAt(folder, SpentFile, MaxSpentText);
    if (!text)
        return Failure{QStringLiteral("the late days: ") + text.error()};
    return parseSpent(text->value_or(QByteArray()));
}

} // namespace

QList<Owner> ownersWithSpentDays(const Storage &storage, QByteArrayView className, QByteArrayView pool)
{
    QList<Owner> owners;
    const Result<Fd> root = storage.openRootFolder(false);
    if (!root)
        return owners;
    const bool pooled = !pool.isEmpty();
    Fd folder;
    for (const QByteArrayView name : {QByteArrayView(LedgerRoot), QByteArrayView(pooled ? "pool" : "class"),
                                      pooled ? pool : className}) {
        // `folder` holds nothing in the first round, so the walk starts at the root and goes on
        // from the folder just opened.
        Result<Fd> next = openFolderAt(folder ? folder.get() : root->get(), name, {});
        if (!next)
            return owners;
        folder = std::move(*next);
    }
    for (const bool teams : {false, true}) {
        const Result<Fd> kind = openFolderAt(folder.get(), teams ? "teams" : "students", {});
        if (!kind)
            continue;
        QList<QByteArray> names = entriesOf(kind->get());
        std::sort(names.begin(), names.end());
        for (const QByteArray &name : std::as_const(names)) {
            // Owners are found by their folders, which changeSpentDays() makes before it asks for
            // a decision, so a listed owner may have no days recorded.
            if (!name.startsWith('.'))
                owners.append(teams ? Owner::team(name) : Owner(name));
        }
    }
    return owners;
}

Result<SpentDays> readSpentDays(const Storage &storage, const LateDayAccount &account)
{
    const Result<Fd> folder = openAccountFolder(storage, account, false);
    if (!folder)
        return SpentDays(); // no day spent yet
    return readSpentAt(folder->get());
}

Result<SpentDays> changeSpentDays(const Storage &storage, const LateDayAccount &account, QByteArrayView className,
                                  const SpendDecision &decide, std::chrono::milliseconds *lockWaited)
{
    const Result<Fd> folder = openAccountFolder(storage, account, true);
    if (!folder)
        return Failure{folder.error()};
    // Held until the function returns, so the reading, the decision and the replacement are one
    // step to other servers.
    const Result<FolderLock> lock = FolderLock::take(folder->get(), storage.lockWait(), lockWaited);
    if (!lock)
        return Failure{QStringLiteral("the late days: ") + lock.error()};
    Result<SpentDays> spent = readSpentAt(folder->get());
    if (!spent)
        return spent;
    // Runs with the lock held, so `decide` must be quick and must not change the same account:
    // flock() counts per open file, and the inner call would wait for this one until its time ran
    // out.
    const std::optional<int> decided = decide(*spent);
    // An unchanged count is not written. A class without a line counts as 0, so deciding 0 for it
    // leaves the file alone.
    if (!decided || *decided == spent->value(className.toByteArray()))
        return spent;
    (*spent)[className.toByteArray()] = *decided;
    const std::optional<uint> group = storage.readerGroup();
    if (const Result<> written = replaceFile(folder->get(), SpentFile, SpentFileNew, spentText(*spent),
                                             [group](int fd) { return setFileMode(fd, group); });
        !written)
        return Failure{QStringLiteral("the late days: ") + written.error()};
    return spent;
}

} // namespace server
