#include "server/course/coursecommands.h"

#include "server/accounts/accounts.h"
#include "server/course/classesfile.h"
#include "server/course/commandtools.h"
#include "server/course/deadlinecommands.h"
#include "server/course/receiptkey.h"
#include "server/course/sandbox.h"
#include "server/course/collect.h"
#include "server/course/csv.h"
#include "server/course/roster.h"
#include "server/storage/readergroup.h"
#include "server/storage/sharedroot.h"

#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace server {

namespace {

constexpr char AddUserSynopsis[] = "adduser [--pam] FILE USER \"Full Name\" CLASS[,CLASS...]";

// The users file's lock (accounts.h), after saying so when another command holds it;
// nothing after saying why not.
std::optional<UsersFileLock> lockUsers(const QString &path)
{
    Result<UsersFileLock> lock = UsersFileLock::take(path, [&path] {
        say("waiting for another command that changes " + QFile::encodeName(path) + " ...");
    });
    if (!lock) {
        say(lock.error().toLocal8Bit() + "; nothing changed");
        return std::nullopt;
    }
    return std::move(*lock);
}

// How far a long step is, on one line of the terminal written over itself: "hashing
// passwords: 1200 of 10000, 85 a second, 1:43 left". Only when standard error is a
// terminal; written to a file or a pipe it would only be noise.
class Progress
{
public:
    Progress(const char *what, qsizetype total)
        : m_what(what), m_total(total), m_shown(::isatty(STDERR_FILENO) == 1 && total > 0)
    {
        m_clock.start();
        show(0);
    }

    void show(qsizetype done)
    {
        if (!m_shown)
            return;
        QByteArray line = "\rparvel-server: " + m_what + ": " + QByteArray::number(done) + " of "
            + QByteArray::number(m_total);
        const double seconds = m_clock.elapsed() / 1000.0;
        if (done > 0 && seconds > 0) {
            const double rate = done / seconds;
            line += ", " + QByteArray::number(rate, 'f', rate < 10 ? 1 : 0) + " a second, "
                + duration(qint64((m_total - done) / rate + 0.5)) + " left";
        }
        line += "\x1b[K"; // the rest of the line cleared
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        std::fflush(stderr);
    }

    void finish()
    {
        if (m_shown)
            std::fputs("\n", stderr);
        m_shown = false;
    }

private:
    static QByteArray duration(qint64 seconds)
    {
        const QByteArray minutes = QByteArray::number(seconds / 60 % 60).rightJustified(seconds >= 3600 ? 2 : 1, '0');
        const QByteArray minutesAndSeconds = minutes + ':' + QByteArray::number(seconds % 60).rightJustified(2, '0');
        return seconds >= 3600 ? QByteArray::number(seconds / 3600) + ':' + minutesAndSeconds : minutesAndSeconds;
    }

    QByteArray m_what;
    qsizetype m_total;
    bool m_shown;
    QElapsedTimer m_clock;
};

// One line from standard input without its line end; empty at the end of input.
QByteArray readLine()
{
    char *buffer = nullptr;
    size_t capacity = 0;
    const ssize_t length = ::getline(&buffer, &capacity, stdin);
    QByteArray line;
    if (length >= 0) {
        line = QByteArray(buffer, length);
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
    }
    if (buffer) {
        explicit_bzero(buffer, capacity);
        std::free(buffer);
    }
    return line;
}

QByteArray askPasswordWithoutEcho(const char *prompt)
{
    std::fputs(prompt, stderr);
    termios saved{};
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    QByteArray password = readLine();
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
    return password;
}

// Under the users file's lock, so that commands run at once lose nothing of each other.
int storeUser(const QString &path, const Account &account)
{
    const std::optional<UsersFileLock> lock = lockUsers(path);
    if (!lock)
        return ExitFailure;
    const Result<UsersFileChanges> stored = updateUsersFile(*lock, path, {account});
    if (!stored) {
        say(stored.error().toLocal8Bit());
        return ExitFailure;
    }
    say((stored->added ? "added user " : "replaced user ") + account.user + " in " + QFile::encodeName(path)
        + (account.hash == PamHash ? " (password checked through PAM)" : ""));
    return EXIT_SUCCESS;
}

// Adds a student, or replaces one, with a password typed twice without echo at a terminal,
// or read as one line from standard input; with --pam, whose password PAM checks, without
// asking for one. The fields are taken as the bytes given, so that checkAccount() sees what
// would be stored.
int addUser(int argc, char **argv)
{
    const bool pam = argc > 1 && std::strcmp(argv[1], "--pam") == 0;
    if (pam) {
        --argc;
        ++argv;
    }
    if (argc != 5)
        return usage({}, AddUserSynopsis);
    const QString path = QFile::decodeName(argv[1]);
    Account account{argv[2], pam ? PamHash : "$", argv[3], QByteArray(argv[4]).split(',')};
    // Checked before the password is asked for, so that a typo costs no typing.
    if (const Result<> checked = checkAccount(account); !checked)
        return usage(checked.error(), AddUserSynopsis);
    if (QFileInfo::exists(path)) {
        if (const Result<> loaded = Accounts().load(path); !loaded) {
            say(loaded.error().toLocal8Bit());
            return ExitUsage;
        }
    }

    if (pam)
        return storeUser(path, account);

    QByteArray password;
    if (::isatty(STDIN_FILENO)) {
        password = askPasswordWithoutEcho("Password: ");
        QByteArray again = askPasswordWithoutEcho("Password again: ");
        const bool same = password == again;
        explicit_bzero(again.data(), size_t(again.size()));
        if (!same) {
            say("the two passwords differ; nothing changed");
            return ExitUsage;
        }
    } else {
        password = readLine();
    }
    if (password.isEmpty()) {
        say("an empty password is not accepted; nothing changed");
        return ExitUsage;
    }
    const Result<QByteArray> hash = hashPassword(password);
    explicit_bzero(password.data(), size_t(password.size()));
    if (!hash) {
        say("the password could not be hashed (" + hash.error().toLocal8Bit() + "); nothing changed");
        return ExitFailure;
    }
    account.hash = *hash;
    return storeUser(path, account);
}

// A roster's students join the users file: those already there keep their password unless
// it is to be reset, and the others get a new one, written to the passwords file. The
// passwords file is written before the users file, so that no account exists whose password
// is nowhere; should the users file then fail, the passwords file goes again. With --pam,
// every student of the roster becomes an "@pam" account, those already there too, and no
// password is made.
int importRoster(const QStringList &args)
{
    constexpr char Synopsis[] = "import USERSFILE ROSTER.csv (--passwords OUT.csv [--reset-passwords] | --pam)";
    QCommandLineParser parser;
    const QCommandLineOption passwordsOption(QStringLiteral("passwords"), {}, QStringLiteral("OUT"));
    const QCommandLineOption resetOption(QStringLiteral("reset-passwords"));
    const QCommandLineOption pamOption(QStringLiteral("pam"));
    parser.addOptions({passwordsOption, resetOption, pamOption});
    if (!parser.parse(args))
        return usage(parser.errorText(), Synopsis);
    const QStringList paths = parser.positionalArguments(); // the first argument, "import", counts as the program
    const bool pam = parser.isSet(pamOption);
    for (const QCommandLineOption &option : {passwordsOption, resetOption}) {
        if (pam && parser.isSet(option))
            return usage(QStringLiteral("--pam makes no passwords: --%1 goes without it").arg(option.names().first()),
                         Synopsis);
    }
    if (paths.size() != 2 || (!pam && !parser.isSet(passwordsOption)))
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
    // Held to the end: what is read now is what is written back, whatever runs beside.
    const std::optional<UsersFileLock> lock = lockUsers(usersPath);
    if (!lock)
        return ExitFailure;
    const std::optional<Accounts> known = loadUsers(usersPath, true);
    if (!known)
        return ExitUsage;

    QList<Account> accounts;
    QList<qsizetype> needPassword; // indexes into accounts
    for (const RosterEntry &entry : *roster) {
        Account account = entry.account;
        const Account *existing = known->find(account.user);
        if (pam)
            account.hash = PamHash;
        else if (existing && !parser.isSet(resetOption))
            account.hash = existing->hash;
        else
            needPassword.append(accounts.size());
        accounts.append(std::move(account));
    }
    if (!needPassword.isEmpty() && QFileInfo::exists(passwordsPath)) {
        say(QFile::encodeName(passwordsPath)
            + " exists, and may hold passwords not yet handed out; name another file. Nothing changed.");
        return ExitUsage;
    }

    QList<QByteArray> passwords;
    for (qsizetype i = 0; i < needPassword.size(); ++i)
        passwords.append(makePassword());
    Progress progress("hashing passwords", passwords.size());
    const Result<QList<QByteArray>> hashes = hashPasswords(passwords, 0, [&](qsizetype done) { progress.show(done); });
    progress.finish();
    if (!hashes) {
        say("the passwords could not be hashed (" + hashes.error().toLocal8Bit() + "); nothing changed");
        return ExitFailure;
    }
    QByteArray passwordLines = csv::line({"user", "password"});
    for (qsizetype i = 0; i < needPassword.size(); ++i) {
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
    const Result<UsersFileChanges> changes = updateUsersFile(*lock, usersPath, accounts);
    if (!changes) {
        if (!needPassword.isEmpty())
            QFile::remove(passwordsPath);
        say(changes.error().toLocal8Bit() + "; nothing changed");
        return ExitFailure;
    }
    say(QByteArray::number(changes->added) + " users added, " + QByteArray::number(changes->replaced)
        + " updated and " + QByteArray::number(changes->unchanged) + " unchanged in " + QFile::encodeName(usersPath)
        + "; "
        + (pam                      ? QByteArray("their passwords are checked through PAM")
           : needPassword.isEmpty() ? QByteArray("no new passwords")
                                    : QByteArray::number(needPassword.size()) + " new passwords in "
                                          + QFile::encodeName(passwordsPath)));
    return EXIT_SUCCESS;
}

// The users file as a roster would give it, so that its output can be edited and imported.
int listUsers(const QStringList &args)
{
    if (args.size() != 2)
        return usage({}, "users USERSFILE");
    const std::optional<Accounts> accounts = loadUsers(args[1], false);
    if (!accounts)
        return ExitUsage;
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
    const QByteArray user = QFile::encodeName(args[2]);
    if (!QFileInfo::exists(path)) {
        say(QFile::encodeName(path) + ": no such file; nothing changed");
        return ExitUsage;
    }
    const std::optional<UsersFileLock> lock = lockUsers(path);
    if (!lock)
        return ExitFailure;
    const std::optional<Accounts> accounts = loadUsers(path, false);
    if (!accounts)
        return ExitUsage;
    if (!accounts->find(user)) {
        say("no user " + user + " in " + QFile::encodeName(path) + "; nothing changed");
        return ExitUsage;
    }
    if (const Result<UsersFileChanges> changes = updateUsersFile(*lock, path, {}, {user}); !changes) {
        say(changes.error().toLocal8Bit() + "; nothing changed");
        return ExitFailure;
    }
    say("removed user " + user + " from " + QFile::encodeName(path));
    return EXIT_SUCCESS;
}

// A class's hand-ins, copied out for grading with their manifest (collect.h).
int collect(const QStringList &args)
{
    constexpr char Synopsis[] =
        "collect --root DIR [--users USERSFILE] [--classes FILE] [--all-versions] [--group NAME] CLASS OUT";
    QCommandLineParser parser;
    const QCommandLineOption rootOption(QStringLiteral("root"), {}, QStringLiteral("DIR"));
    const QCommandLineOption usersOption(QStringLiteral("users"), {}, QStringLiteral("FILE"));
    const QCommandLineOption allVersionsOption(QStringLiteral("all-versions"));
    const QCommandLineOption groupOption(QStringLiteral("group"), {}, QStringLiteral("NAME"));
    const QCommandLineOption classesOption(QStringLiteral("classes"), {}, QStringLiteral("FILE"));
    parser.addOptions({rootOption, usersOption, allVersionsOption, groupOption, classesOption});
    if (!parser.parse(args))
        return usage(parser.errorText(), Synopsis);
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 2 || !parser.isSet(rootOption))
        return usage({}, Synopsis);
    const QByteArray className = QFile::encodeName(positional[0]);
    const QString &out = positional[1];
    if (const Result<> named = checkName(className); !named)
        return usage(QStringLiteral("class: ") + named.error(), Synopsis);
    const Storage storage(parser.value(rootOption));
    std::optional<Accounts> accounts;
    if (parser.isSet(usersOption) && !(accounts = loadUsers(parser.value(usersOption), false)))
        return ExitUsage;
    // Its times and teams only: the checks are the server's business.
    ClassesFile classes;
    if (parser.isSet(classesOption) && !readClassesFile(parser.value(classesOption), classes, "nothing collected"))
        return ExitUsage;
    CollectOptions options;
    options.allVersions = parser.isSet(allVersionsOption);
    if (parser.isSet(classesOption))
        options.classes = &classes;
    if (parser.isSet(groupOption)) {
        const Result<uint> group = readerGroup(parser.value(groupOption));
        if (!group)
            return usage(QStringLiteral("--group: ") + group.error(), Synopsis);
        options.group = *group;
    }

    // A class nobody has handed in for yet is fine when the users file knows it; any other
    // unknown class is more likely a typo. A class folder that is a link is not followed.
    const bool known = std::ranges::any_of(accounts ? accounts->all() : QList<Account>(),
                                           [&](const Account &account) { return account.classes.contains(className); });
    struct stat classFolder{};
    if (::lstat(QFile::encodeName(storage.root() + u'/' + positional[0]).constData(), &classFolder) == 0) {
        if (const Result<Fd> opened = storage.openClassFolder(className); !opened) {
            say(opened.error().toLocal8Bit() + "; nothing collected");
            return ExitUsage;
        }
    } else if (!known) {
        say("no hand-ins for the class " + className + " in " + QFile::encodeName(storage.root()));
        return ExitUsage;
    }
    const Result<Fd> folder = openCollectFolder(out, storage, options.group);
    if (!folder) {
        say(folder.error().toLocal8Bit() + "; nothing collected");
        return ExitUsage;
    }
    const Result<CollectSummary> collected = collectClass(storage, accounts ? &*accounts : nullptr, className,
                                                           folder->get(), options);
    if (!collected) {
        say(collected.error().toLocal8Bit());
        return ExitFailure;
    }
    for (const QString &problem : collected->problems)
        say("not collected: " + problem.toLocal8Bit());
    QByteArray summary = "collected " + QByteArray::number(collected->files) + " files of "
        + QByteArray::number(collected->students) + " students"
        + (collected->teams ? " and " + QByteArray::number(collected->teams) + (collected->teams == 1 ? " team" : " teams")
                            : QByteArray())
        + " into " + QFile::encodeName(out);
    if (accounts) {
        summary += "; students of the class with nothing handed in: " + QByteArray::number(collected->missing.size())
            + " (missing.csv)";
    }
    if (!collected->problems.isEmpty())
        summary += "; not collected: " + QByteArray::number(collected->problems.size()) + " (see above)";
    say(summary);
    return collected->problems.isEmpty() ? EXIT_SUCCESS : ExitFailure;
}

// Reads the users file and the classes file as the server would and says every fault, and
// what the server would warn about; starts nothing. For a unit's ExecStartPre and
// ExecReload, and for an administrator after an edit.
int checkFiles(const QStringList &args)
{
    constexpr char Synopsis[] = "check --users FILE [--classes FILE] [--root DIR]";
    QCommandLineParser parser;
    const QCommandLineOption usersOption(QStringLiteral("users"), {}, QStringLiteral("FILE"));
    const QCommandLineOption classesOption(QStringLiteral("classes"), {}, QStringLiteral("FILE"));
    const QCommandLineOption rootOption(QStringLiteral("root"), {}, QStringLiteral("DIR"));
    parser.addOptions({usersOption, classesOption, rootOption});
    if (!parser.parse(args))
        return usage(parser.errorText(), Synopsis);
    if (!parser.positionalArguments().isEmpty() || !parser.isSet(usersOption))
        return usage({}, Synopsis);

    int faults = 0;
    // The text of `path`, or nothing after saying why not.
    auto read = [&](const QString &path) -> std::optional<QByteArray> {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            say(QFile::encodeName(path) + ": " + file.errorString().toLocal8Bit());
            ++faults;
            return std::nullopt;
        }
        return file.readAll();
    };
    auto sayFaults = [&](const QString &path, const QStringList &found) {
        for (const QString &fault : found)
            say(QFile::encodeName(path) + ": " + fault.toLocal8Bit());
        faults += int(found.size());
        return found.isEmpty();
    };

    const QString usersPath = parser.value(usersOption);
    std::optional<Accounts> accounts;
    QByteArray report = QFile::encodeName(usersPath);
    const std::optional<QByteArray> usersText = read(usersPath);
    if (usersText && sayFaults(usersPath, Accounts::faultsOf(*usersText))) {
        accounts.emplace();
        if (const Result<> parsed = accounts->parse(*usersText); !parsed) // cannot fail once faultsOf() found none
            return ExitFailure;
        report += ": " + QByteArray::number(accounts->size()) + " students";
    }
    if (parser.isSet(classesOption)) {
        const QString classesPath = parser.value(classesOption);
        const std::optional<QByteArray> text = read(classesPath);
        if (text && sayFaults(classesPath, ClassesFile::faultsOf(*text))) {
            // Read as the server reads it, its checks tried in a sandbox made here: under the
            // service's unit, the sandbox the server would make.
            ClassesFile classes;
            Sandbox sandbox;
            classes.setSandbox(&sandbox);
            classes.warnAboutClassesNobodyHas(accounts ? &*accounts : nullptr, [](const QString &warning) {
                say("warning: " + warning.toLocal8Bit());
            });
            if (const Result<> loaded = classes.load(classesPath); !loaded) {
                say(loaded.error().toLocal8Bit());
                ++faults;
            } else {
                report += ", " + QFile::encodeName(classesPath) + ": " + QByteArray::number(classes.classCount())
                    + " classes with rules";
                if (const qsizetype checks = classes.checks().size())
                    report += ", " + QByteArray::number(checks) + (checks == 1 ? " check" : " checks")
                        + " that can run";
            }
        }
    }
    // What can be told of a root that several servers share: warnings, not faults.
    if (parser.isSet(rootOption)) {
        const QString root = QFileInfo(parser.value(rootOption)).canonicalFilePath();
        QFile mounts(QStringLiteral("/proc/self/mountinfo"));
        if (!root.isEmpty() && mounts.open(QIODevice::ReadOnly)) {
            for (const QString &warning : sharedRootWarnings(root, mounts.readAll()))
                say("warning: " + warning.toLocal8Bit());
        }
    }
    if (faults) {
        say(QByteArray::number(faults) + (faults == 1 ? " fault" : " faults")
            + "; the server would not start with them");
        return ExitUsage;
    }
    say(report + "; no faults");
    return EXIT_SUCCESS;
}

} // namespace

std::optional<int> runCourseCommand(int argc, char **argv)
{
    if (argc < 2)
        return std::nullopt;
    const QStringList args = arguments(argc - 1, argv + 1);
    if (std::strcmp(argv[1], "adduser") == 0)
        return addUser(argc - 1, argv + 1);
    if (std::strcmp(argv[1], "import") == 0)
        return importRoster(args);
    if (std::strcmp(argv[1], "users") == 0)
        return listUsers(args);
    if (std::strcmp(argv[1], "deluser") == 0)
        return deleteUser(args);
    if (std::strcmp(argv[1], "collect") == 0)
        return collect(args);
    if (std::strcmp(argv[1], "check") == 0)
        return checkFiles(args);
    if (std::strcmp(argv[1], "late-days") == 0)
        return listLateDays(args);
    if (std::strcmp(argv[1], "remind") == 0)
        return remind(args);
    if (std::strcmp(argv[1], "receipt-key") == 0)
        return receiptKeyCommand(args);
    return std::nullopt;
}

} // namespace server
