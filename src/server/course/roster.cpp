/*
 * Turns a roster in CSV into checked accounts, and has the tools for giving them passwords: making
 * them, hashing them on several threads and writing a file that holds private text. Reading is all
 * or nothing: the first bad record fails the whole roster, with its line. The accounts come out
 * with an empty hash, which is for the caller to fill in.
 */
#include "server/course/roster.h"

#include "server/common/durablefile.h"
#include "server/common/fd.h"
#include "server/common/filemodes.h"
#include "server/course/csv.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>
#include <QThreadPool>

#include <atomic>


#include <fcntl.h>
#include <unistd.h>

namespace server {

namespace {

// Without 0, 1, i, l and o, which are easily mistaken for one another on paper. The 31 characters
// left, in 4 groups of 4, give 31^16 passwords, about 2^79.
constexpr char PasswordAlphabet[] = "23456789abcdefghjkmnpqrstuvwxyz";
constexpr int PasswordGroups = 4;
constexpr int PasswordGroupLength = 4;

// Case and outer blanks do not matter, so "User, Full Name ,CLASSES" is a header too; the email
// column may be absent.
bool isHeader(const QList<QByteArray> &fields)
{
    static const QList<QByteArray> header{"user", "full name", "classes", "email"};
    if (fields.size() != 3 && fields.size() != 4)
        return false;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (fields[i].trimmed().toLower() != header[i])
            return false;
    }
    return true;
}

// An unquoted list of classes, as in alice,Alice A,CS101,CS102, has four fields but no '@' in the
// last, and is refused rather than read as one class and an address.
Result<Account> rosterAccount(const QList<QByteArray> &fields)
{
    // A fourth field that is no address is most likely a class that lost its quotes.
    const bool email = fields.size() == 4 && (fields[3].trimmed().isEmpty() || fields[3].contains('@'));
    if (fields.size() != 3 && !email)
        return Failure{QStringLiteral("expected 3 fields (user, full name, classes) or 4 (and email), found %1")
                           .arg(fields.size())};
    // The "$" fills the hash only while checkAccount() looks at the account; it is cleared again
    // below.
    Account account{fields[0].trimmed(), "$", fields[1].trimmed(), {}};
    for (const QByteArray &name : fields[2].split(','))
        account.classes.append(name.trimmed());
    if (const Result<> checked = checkAccount(account); !checked)
        return Failure{checked.error()};
    account.hash.clear();
    return account;
}

} // namespace

Result<QList<RosterEntry>> parseRoster(QByteArrayView text)
{
    const Result<QList<csv::Record>> records = csv::parse(text);
    if (!records)
        return Failure{records.error()};
    QList<RosterEntry> entries;
    for (const csv::Record &record : *records) {
        // Compares addresses, so only the very first record can be a header. The same words
        // further down are read as an account.
        if (&record == &records->first() && isHeader(record.fields))
            continue;
        Result<Account> account = rosterAccount(record.fields);
        const bool twice = account && std::any_of(entries.cbegin(), entries.cend(), [&](const RosterEntry &entry) {
            return entry.account.user == account->user;
        });
        if (twice)
            account = Failure{QStringLiteral("user \"") + QString::fromUtf8(account->user) + QStringLiteral("\" appears twice")};
        // value() gives an empty array when there is no fourth field, where an index would be out
        // of range.
        const QByteArray email = record.fields.value(3).trimmed();
        if (account && !email.isEmpty() && !isMailAddress(email))
            account = Failure{QStringLiteral("\"") + QString::fromUtf8(email) + QStringLiteral("\" is no email address")};
        // The record's own line, not its position in the list: empty lines and quoted line ends
        // make the two differ.
        if (!account)
            return Failure{QStringLiteral("line %1: ").arg(record.line) + account.error()};
        entries.append({record.line, std::move(*account), email});
    }
    return entries;
}

bool isMailAddress(QByteArrayView text)
{
    // What a mail program takes on every system: letters, digits and ._%+- before the '@',
    // a host name after it. Never a '-' first, which a program could read as an option.
    const qsizetype at = text.indexOf('@');
    // `at <= 0` covers both no '@' and nothing before it; a differing last index means a second
    // '@'. With these gone, the slices below stay within the text.
    if (at <= 0 || at != text.lastIndexOf('@') || at == text.size() - 1 || text.startsWith('-')
        || text.size() > 254)
        return false;
    auto isIn = [](QByteArrayView part, QByteArrayView extra) {
        return std::all_of(part.begin(), part.end(), [extra](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || extra.contains(c);
        });
    };
    const QByteArrayView host = text.sliced(at + 1);
    return isIn(text.first(at), "._%+-") && isIn(host, ".-") && !host.startsWith('.') && !host.endsWith('.')
        && !host.startsWith('-');
}

QByteArray makePassword()
{
    // sizeof counts the closing zero byte, hence the - 1. bounded() leaves out its upper end, so
    // the index runs from 0 to 30.
    constexpr quint32 alphabetSize = sizeof PasswordAlphabet - 1;
    // The operating system's generator, not a seeded one whose output could be foretold from its
    // state.
    QRandomGenerator *random = QRandomGenerator::system();
    QByteArray password;
    for (int group = 0; group < PasswordGroups; ++group) {
        if (group)
            password += '-';
        for (int i = 0; i < PasswordGroupLength; ++i)
            password += PasswordAlphabet[random->bounded(alphabetSize)];
    }
    return password;
}

// The hashes come back in the order of the passwords, whichever thread ends first. `progress` may
// be empty; if given, it is called on the caller's thread.
Result<QList<QByteArray>> hashPasswords(const QList<QByteArray> &passwords, unsigned long cost,
                                        const std::function<void(qsizetype done)> &progress)
{
    constexpr int ProgressInterval = 250; // ms
    QList<Result<QByteArray>> hashes(passwords.size(), Failure{});
    Result<QByteArray> *results = hashes.data(); // taken once: the threads must not detach the list
    std::atomic<qsizetype> done = 0;
    QThreadPool pool;
    pool.setMaxThreadCount(QThread::idealThreadCount());
    for (qsizetype i = 0; i < passwords.size(); ++i) {
        // `passwords` and `done` are captured by reference, which holds because this function
        // waits for the pool before it returns. Each task writes its own element only, so the
        // results need no lock.
        pool.start([&passwords, &done, results, cost, i] {
            results[i] = hashPassword(passwords[i], cost);
            ++done;
        });
    }
    // Without `progress` the wait has no limit and the body never runs, so the empty function is
    // not called.
    while (!pool.waitForDone(progress ? ProgressInterval : -1))
        progress(done);
    // Tasks that ended since the last interval are told of here, so the final call has the full
    // count.
    if (progress)
        progress(done);
    QList<QByteArray> out;
    // Looked at only after all are done; the first failure in list order is the one returned, and
    // the other hashes are dropped.
    for (const Result<QByteArray> &hash : hashes) {
        if (!hash)
            return Failure{hash.error()};
        out.append(*hash);
    }
    return out;
}

Result<> writePrivateFile(const QString &path, QByteArrayView bytes)
{
    const QFileInfo file(path);
    // The folder is opened first and the file created by its bare name within it. If the folder
    // cannot be opened, errno gives the reason, and the message names the full path in either
    // case.
    const Fd folder(::open(QFile::encodeName(file.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Result<> written = folder ? createFile(folder.get(), QFile::encodeName(file.fileName()), bytes,
                                           [](int fd) { return setFileMode(fd, std::nullopt); })
                              : Failure{errnoText()};
    if (!written)
        return Failure{path + QStringLiteral(": ") + written.error()};
    return {};
}

} // namespace server
