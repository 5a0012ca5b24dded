/*
 * Runs the program's one-shot subcommands, which edit or list the users file or copy hand-ins out,
 * before main has built an application object. runCourseCommand picks a handler by the first
 * argument, and its result becomes the exit code. Each handler checks its arguments and loads what
 * it needs first, and writes only after that, so a refusal with ExitUsage leaves the disk as it
 * was. Messages go to stderr, which leaves stdout to the user listing alone.
 */
#include "server/coursecommands.h"

#include "server/accounts.h"
#include "server/collect.h"
#include "server/csv.h"
#include "server/roster.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace server {

namespace {

// Also covers input that is refused before anything is written, such as an unreadable roster, an
// unknown user or an output folder that is not empty.
constexpr int ExitUsage = 2;
constexpr int ExitFailure = 1;

void say(const QByteArray &text)
{
    const QByteArray line = "parvel-server: " + text + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
}

// Returns ExitUsage so that a handler can print and leave in one statement. An empty `problem`
// prints the synopsis alone.
int usage(const QString &problem, const char *synopsis)
{
    if (!problem.isEmpty())
        say(problem.toLocal8Bit());
    say(QByteArray("usage: parvel-server ") + synopsis);
    return ExitUsage;
}

// Built by hand because QCoreApplication::arguments() needs an application object, and none exists
// yet when these commands run.
QStringList arguments(int argc, char **argv)
{
    QStringList list;
    for (int i = 0; i < argc; ++i)
        list.append(QFile::decodeName(argv[i]));
    return list;
}

// The accounts of the users file at `path`; none when it does not exist yet and `mayBeNew`.
std::optional<Accounts> loadUsers(const QString &path, bool mayBeNew)
{
    // An empty Accounts finds nobody, so a first import treats every student as new. A nullopt
    // means the reason has already been printed, and callers just return.
    Accounts accounts;
    if (mayBeNew && !QFileInfo::exists(path))
        return accounts;
    if (const Result<> loaded = accounts.load(path); !loaded) {
        say(loaded.error().toLocal8Bit());
        return std::nullopt;
    }
    return accounts;
}

// A roster's students join the users file: those already there keep their password unless
// it is to be reset, and the others get a new one, written to the passwords file. The
// passwords file is written before the users file, so that no account exists whose password
// is nowhere; should the users file then fail, the passwords file goes again.
int importRoster(const QStringList &args)
{
    constexpr char Synopsis[] = "import USERSFILE ROSTER.csv --passwords OUT.csv [--reset-passwords]";
    QCommandLineParser parser;
    const QCommandLineOption passwordsOption(QStringLiteral("passwords"), {}, QStringLiteral("OUT"));
    const QCommandLineOption resetOption(QStringLiteral("reset-passwords"));
    parser.addOptions({passwordsOption, resetOption});
    if (!parser.parse(args))
        return usage(parser.errorText(), Synopsis);
    const QStringList paths = parser.positionalArguments(); // the first argument, "import", counts as the program
    if (paths.size() != 2 || !parser.isSet(passwordsOption))
        return usage({}, Synopsis);
    const QString &usersPath = paths[0];
    const QString &rosterPath = paths[1];
    const QString passwordsPath = parser.value(passwordsOption);

    QFile rosterFile(rosterPath);
    if (!rosterFile.open(QIODevice::ReadOnly)) {
        say(QFile::encodeName(rosterPath) + ": " + rosterFile.errorString().toLocal8Bit());
        return ExitUsage;
    }
    const Result<QList<RosterEntry>> roster = parseRoster(rosterFile.readAll());
    if (!roster) {
        say(QFile::encodeName(rosterPath) + ": " + roster.error().toLocal8Bit() + "; nothing changed");
        return ExitUsage;
    }
    if (roster->isEmpty()) {
        say(QFile::encodeName(rosterPath) + ": no students; nothing changed");
        return ExitUsage;
    }
    const std::optional<Accounts> known = loadUsers(usersPath, true);
    if (!known)
        return ExitUsage;

    // The accounts keep the roster's order, and needPassword notes positions rather than pointers
    // because append() may move the elements. With three students of whom only the second is
    // known, needPassword is {0, 2}, so passwords[1] and hashes[1] belong to accounts[2].
    QList<Account> accounts;
    QList<qsizetype> needPassword; // indexes into accounts
    for (const RosterEntry &entry : *roster) {
        Account account = entry.account;
        const Account *existing = known->find(account.user);
        if (existing && !parser.isSet(resetOption))
            account.hash = existing->hash;
        else
            needPassword.append(accounts.size());
        // Must come after the branch above, which records the size before the append as this
        // account's index.
        accounts.append(std::move(account));
    }
    // Tested only when there are passwords to write: importing a roster of known students again,
    // without a reset, works with the same OUT name and leaves that file alone.
    if (!needPassword.isEmpty() && QFileInfo::exists(passwordsPath)) {
        say(QFile::encodeName(passwordsPath)
            + " exists, and may hold passwords not yet handed out; name another file. Nothing changed.");
        return ExitUsage;
    }

    QList<QByteArray> passwords;
    for (qsizetype i = 0; i < needPassword.size(); ++i)
        passwords.append(makePassword());
    // Hashing comes before either file is written, so a failure here has nothing to undo.
    const Result<QList<QByteArray>> hashes = hashPasswords(passwords);
    if (!hashes) {
        say("the passwords could not be hashed (" + hashes.error().toLocal8Bit() + "); nothing changed");
        return ExitFailure;
    }
    QByteArray passwordLines = csv::line({"user", "password"});
    for (qsizetype i = 0; i < needPassword.size(); ++i) {
        // The reference stays valid because the list no longer grows. The clear password goes into
        // the passwords file only, and its hash into the account.
        Account &account = accounts[needPassword[i]];
        account.hash = (*hashes)[i];
        passwordLines += csv::line({account.user, passwords[i]});
    }
    if (!needPassword.isEmpty()) {
        if (const Result<> written = writePrivateFile(passwordsPath, passwordLines); !written) {
            say(written.error().toLocal8Bit() + "; nothing changed");
            return ExitFailure;
        }
    }
    const Result<UsersFileChanges> changes = updateUsersFile(usersPath, accounts);
    if (!changes) {
        // Only a file written by this run is removed. With no new passwords the existence test
        // above was skipped, so a file of that name may be left from an earlier import.
        if (!needPassword.isEmpty())
            QFile::remove(passwordsPath);
        say(changes.error().toLocal8Bit() + "; nothing changed");
        return ExitFailure;
    }
    say(QByteArray::number(changes->added) + " users added and " + QByteArray::number(changes->replaced)
        + " updated in " + QFile::encodeName(usersPath) + "; "
        + (needPassword.isEmpty() ? QByteArray("no new passwords")
                                  : QByteArray::number(needPassword.size()) + " new passwords in "
                                        + QFile::encodeName(passwordsPath)));
    return EXIT_SUCCESS;
}

// The users file as a roster would give it, so that its output can be edited and imported.
int listUsers(const QStringList &args)
{
    // args[0] is the command itself, so a size of 2 means exactly one operand.
    if (args.size() != 2)
        return usage({}, "users USERSFILE");
    const std::optional<Accounts> accounts = loadUsers(args[1], false);
    if (!accounts)
        return ExitUsage;
    // Password hashes are left out, and a user's classes share one field, joined by commas.
    QByteArray out = csv::line({"user", "full name", "classes"});
    for (const Account &account : accounts->all())
        out += csv::line({account.user, account.fullName, account.classes.join(',')});
    std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
    return EXIT_SUCCESS;
}

// The student's hand-ins stay where they are: only the login goes.
int deleteUser(const QStringList &args)
{
    if (args.size() != 3)
        return usage({}, "deluser USERSFILE USER");
    const QString &path = args[1];
    // Turned back into bytes, the form in which find() and updateUsersFile() take user names.
    const QByteArray user = QFile::encodeName(args[2]);
    const std::optional<Accounts> accounts = loadUsers(path, false);
    if (!accounts)
        return ExitUsage;
    // Looked up first so that a mistyped name ends with a message and ExitUsage instead of an
    // update that removes nobody.
    if (!accounts->find(user)) {
        say("no user " + user + " in " + QFile::encodeName(path) + "; nothing changed");
        return ExitUsage;
    }
    // The empty list means no account is added or replaced; the last argument names the one to
    // remove.
    if (const Result<UsersFileChanges> changes = updateUsersFile(path, {}, {user}); !changes) {
        say(changes.error().toLocal8Bit() + "; nothing changed");
        return ExitFailure;
    }
    say("removed user " + user + " from " + QFile::encodeName(path));
    return EXIT_SUCCESS;
}

// A class's hand-ins, copied out for grading with their manifest (collect.h).
int collect(const QStringList &args)
{
    constexpr char Synopsis[] = "collect --root DIR [--users USERSFILE] [--all-versions] CLASS OUT";
    QCommandLineParser parser;
    const QCommandLineOption rootOption(QStringLiteral("root"), {}, QStringLiteral("DIR"));
    const QCommandLineOption usersOption(QStringLiteral("users"), {}, QStringLiteral("FILE"));
    const QCommandLineOption allVersionsOption(QStringLiteral("all-versions"));
    parser.addOptions({rootOption, usersOption, allVersionsOption});
    if (!parser.parse(args))
        return usage(parser.errorText(), Synopsis);
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 2 || !parser.isSet(rootOption))
        return usage({}, Synopsis);
    const QByteArray className = QFile::encodeName(positional[0]);
    const QString &out = positional[1];
    // The name is checked before it becomes part of a path under the root.
    if (const Result<> named = checkName(className); !named)
        return usage(QStringLiteral("class: ") + named.error(), Synopsis);
    const Storage storage(parser.value(rootOption));
    std::optional<Accounts> accounts;
    // The assignment runs only when --users was given, so a false result here means that loading
    // failed. Without the option `accounts` stays empty, which is no error.
    if (parser.isSet(usersOption) && !(accounts = loadUsers(parser.value(usersOption), false)))
        return ExitUsage;

    // A class nobody has handed in for yet is fine when the users file knows it; any other
    // unknown class is more likely a typo.
    const bool known = std::ranges::any_of(accounts ? accounts->all() : QList<Account>(),
                                           [&](const Account &account) { return account.classes.contains(className); });
    // Either a folder under the root or a student in the class is enough to go on. Without --users
    // `known` is false, and the folder alone decides.
    if (!QFileInfo(storage.root() + u'/' + positional[0]).isDir() && !known) {
        say("no hand-ins for the class " + className + " in " + QFile::encodeName(storage.root()));
        return ExitUsage;
    }
    // A folder that does not exist counts as empty and is accepted. A plain file has no entries
    // either, hence the second test. Hidden entries count as content.
    if (!QDir(out).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
        || (QFileInfo::exists(out) && !QFileInfo(out).isDir())) {
        say(QFile::encodeName(out) + " is not an empty folder; nothing collected");
        return ExitUsage;
    }
    // Without a users file collectClass gets a null pointer; otherwise the pointer refers to the
    // local `accounts`, which outlives the call.
    const Result<CollectSummary> collected = collectClass(storage, accounts ? &*accounts : nullptr, className, out,
                                                           parser.isSet(allVersionsOption));
    if (!collected) {
        say(collected.error().toLocal8Bit());
        return ExitFailure;
    }
    say("collected " + QByteArray::number(collected->files) + " files of " + QByteArray::number(collected->students)
        + " students into " + QFile::encodeName(out));
    return EXIT_SUCCESS;
}

} // namespace

// An exit code means a command ran, successfully or not; nullopt tells main to go on and parse the
// server's own options.
std::optional<int> runCourseCommand(int argc, char **argv)
{
    if (argc < 2)
        return std::nullopt;
    // Dropping the program name puts the command at args[0]: "parvel-server deluser USERSFILE
    // USER" gives three entries, the count deleteUser expects.
    const QStringList args = arguments(argc - 1, argv + 1);
    if (std::strcmp(argv[1], "import") == 0)
        return importRoster(args);
    if (std::strcmp(argv[1], "users") == 0)
        return listUsers(args);
    if (std::strcmp(argv[1], "deluser") == 0)
        return deleteUser(args);
    if (std::strcmp(argv[1], "collect") == 0)
        return collect(args);
    return std::nullopt;
}

} // namespace server
