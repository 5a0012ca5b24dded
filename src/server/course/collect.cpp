#include "server/course/collect.h"

#include "server/course/csv.h"
#include "server/storage/versions.h"
#include "wire/hexcodec.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <algorithm>

namespace server {

namespace {

constexpr qint64 CopyBlock = 64 * 1024;

// A file to collect: current, or kept in the history.
struct Version
{
    QByteArray outName; // under OUT/<user>/
    QByteArray name;    // as it was handed in
    QString path;
    QDateTime sent;
};

struct Copied
{
    qint64 size = 0;
    quint16 sum = 0;
};

// Copies `from` to `to`, summing what it copies, and gives the copy the time it was
// handed in.
Result<Copied> copyHandIn(const QString &from, const QString &to, const QDateTime &handedIn)
{
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly))
        return Failure{from + QStringLiteral(": ") + in.errorString()};
    QFile out(to);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return Failure{to + QStringLiteral(": ") + out.errorString()};
    Copied copied;
    for (;;) {
        const QByteArray block = in.read(CopyBlock);
        if (block.isEmpty()) {
            if (in.error() != QFileDevice::NoError)
                return Failure{from + QStringLiteral(": ") + in.errorString()};
            break;
        }
        if (out.write(block) != block.size())
            return Failure{to + QStringLiteral(": ") + out.errorString()};
        copied.sum = wire::addToByteSum(copied.sum, block);
        copied.size += block.size();
    }
    if (!out.flush())
        return Failure{to + QStringLiteral(": ") + out.errorString()};
    out.setFileTime(handedIn, QFileDevice::FileModificationTime); // after the last write, which would move it
    return copied;
}

QByteArray isoTime(const QDateTime &time)
{
    const QDateTime local = time.toLocalTime();
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODate).toLatin1();
}

// The students with a folder in the class, in byte order.
QList<QByteArray> studentsOf(const Storage &storage, QByteArrayView className)
{
    const QDir classFolder(storage.root() + u'/' + QFile::decodeName(className.toByteArray()));
    QList<QByteArray> users;
    for (const QString &entry : classFolder.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        QByteArray user = QFile::encodeName(entry);
        if (checkName(user))
            users.append(std::move(user));
    }
    std::sort(users.begin(), users.end());
    return users;
}

} // namespace

Result<CollectSummary> collectClass(const Storage &storage, const Accounts *accounts, QByteArrayView className,
                                    const QString &out, bool allVersions)
{
    if (!QDir().mkpath(out))
        return Failure{QStringLiteral("cannot make the folder ") + out};
    CollectSummary summary;
    QByteArray manifest = csv::line({"user", "full name", "file", "size", "byte sum", "handed in", "late"});
    for (const QByteArray &user : studentsOf(storage, className)) {
        const QString folder = storage.folder(className, user);
        QList<Version> versions;
        for (const StoredFile &file : storage.list(className, user))
            versions.append({file.name, file.name, storage.filePath(className, user, file.name), file.sent});
        if (allVersions) {
            for (const EarlierVersion &earlier : earlierVersions(folder))
                versions.append({"history/" + earlier.keptAs, earlier.name, earlier.path, earlier.sent});
        }
        if (versions.isEmpty())
            continue;
        const Account *account = accounts ? accounts->find(user) : nullptr;
        const QSet<VersionKey> late = lateVersions(folder);
        const QString userOut = out + u'/' + QFile::decodeName(user);
        if (!QDir().mkpath(userOut + QStringLiteral("/history")))
            return Failure{QStringLiteral("cannot make the folder ") + userOut};
        for (const Version &version : versions) {
            const Result<Copied> copied = copyHandIn(version.path, userOut + u'/' + QFile::decodeName(version.outName),
                                                     version.sent);
            if (!copied)
                return Failure{copied.error()};
            manifest += csv::line({user, account ? account->fullName : QByteArray(), version.outName,
                                   QByteArray::number(copied->size), QByteArray::number(copied->sum),
                                   isoTime(version.sent),
                                   late.contains({version.name, version.sent.toMSecsSinceEpoch()}) ? "yes" : "no"});
            ++summary.files;
        }
        QDir(userOut).rmdir(QStringLiteral("history")); // when it stayed empty
        ++summary.students;
    }
    QSaveFile save(out + QStringLiteral("/manifest.csv"));
    if (!save.open(QIODevice::WriteOnly) || save.write(manifest) != manifest.size() || !save.commit())
        return Failure{save.fileName() + QStringLiteral(": ") + save.errorString()};
    return summary;
}

} // namespace server
