/*
 * Two commands over a class's deadlines: one prints a CSV table of late days, the other tells of
 * students whose closing time is near and who have nothing stored, and can mail them. Both go
 * through their options and input files first and return ExitUsage if one is unusable, so the
 * loops over owners or accounts start from complete data. Inside the loops a failure is reported
 * through say(), counted and passed over, so one unreadable ledger or undelivered message does not
 * stop the rest. That count alone then decides between ExitFailure and success.
 */
#include "server/course/deadlinecommands.h"

#include "server/course/commandtools.h"
#include "server/course/csv.h"
#include "server/course/roster.h"
#include "server/storage/latedayledger.h"
#include "server/storage/storage.h"
#include "wire/classtimes.h"

#include <QCommandLineParser>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>

#include <cstdio>
#include <cstdlib>

namespace server {

namespace {

// How long a mail program may take for one message.
constexpr int MailTimeoutMs = 60000;

// Written by its length, so a zero byte does not cut the text short. It may stay in the C
// library's buffer until a flush or the program's end.
void print(const QByteArray &text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
}

// "24h", "90m", "2d", "1d12h", "3600s"; nothing when it is no duration.
std::optional<qint64> durationSeconds(const QString &text)
{
    // The anchors make the whole text number and unit pairs: "24", "-1h" and "1d 12h" are refused,
    // and so is an empty text. Units may come in any order and more than once, so "1h1h" is 7200
    // s.
    static const QRegularExpression form(QStringLiteral("^(?:\\d+[smhd])+$"));
    if (!form.match(text).hasMatch())
        return std::nullopt;
    qint64 seconds = 0;
    static const QRegularExpression part(QStringLiteral("(\\d+)([smhd])"));
    for (const QRegularExpressionMatch &match : part.globalMatch(text)) {
        bool ok = false;
        // A run of digits too long for 64 bits leaves `ok` false and is refused below.
        const qint64 count = match.captured(1).toLongLong(&ok);
        const qint64 unit = match.captured(2) == u"s" ? 1 : match.captured(2) == u"m" ? 60
                          : match.captured(2) == u"h" ? 3600 : 86400;
        // Each part may be 3650 days at most. Dividing the bound, rather than multiplying the
        // count, keeps a huge count from overflowing: for hours the limit is 315360000 / 3600 =
        // 87600.
        if (!ok || count > 3650 * 86400 / unit)
            return std::nullopt;
        // "1d12h" adds 86400 and then 12 * 3600 = 43200, 129600 s in all.
        seconds += count * unit;
    }
    return seconds;
}

// A user name a mail program delivers to as a mailbox of this machine.
bool isLocalMailbox(QByteArrayView user)
{
    // No '@', blank, comma or line end gets through, so the name stands in a To header as one
    // recipient and cannot add another header.
    return !user.isEmpty() && !user.startsWith('-') && user.size() <= 64
        && std::all_of(user.begin(), user.end(), [](char c) {
               // Plain ranges, not isalnum(): the locale has no say, and the bytes of a non-ASCII
               // letter are refused.
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'
                   || c == '_' || c == '-';
           });
}

// A header's text: as it is when it is ASCII, else an RFC 2047 encoded word.
QByteArray headerText(const QByteArray &text)
{
    // The cast matters where char is signed, as bytes from 0x80 up would be negative there.
    // Control characters count as not plain too, so a line end in the text is encoded and cannot
    // begin a header of its own.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return uchar(c) >= 0x20 && uchar(c) < 0x7f; });
    return ascii ? text : "=?UTF-8?B?" + text.toBase64() + "?=";
}

// `to` and `from` go into the headers as they are, so the caller must have checked them with
// isMailAddress() or isLocalMailbox(). remind() does so for the options and the user name, and
// parseRoster() for the roster's addresses.
QByteArray reminderMail(const QByteArray &to, const QByteArray &from, const Account &account,
                        const QByteArray &className, const QString &closing)
{
    QByteArray mail;
    // Without a From header the sender is left to the mail program.
    if (!from.isEmpty())
        mail += "From: " + from + '\n';
    mail += "To: " + to + '\n';
    mail += "Subject: " + headerText("Nothing handed in yet for " + className) + '\n';
    // The empty line at the end closes the headers; what follows is body. It is declared 8bit
    // because the full name and the closing text go out as raw UTF-8.
    mail += "MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: 8bit\n\n";
    mail += "Hello " + account.fullName + ",\n\n" + closing.toUtf8() + ", and nothing has been handed in for it under "
        + "your user name " + account.user + " yet.\n\nThis reminder was sent by the hand-in server.\n";
    return mail;
}

// Gives `mail` to the mail program; the reason when it did not take it.
QString sendMail(const QString &program, const QByteArray &mail)
{
    QProcess process;
    // What the program writes to its standard error appears on ours, beside the short reason
    // returned from here.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // With -t a sendmail takes the recipients from the headers, and with -i a line holding a
    // single '.' does not end the message. The arguments go to the program as a list, with no
    // shell between.
    process.start(program, {QStringLiteral("-t"), QStringLiteral("-i")});
    if (!process.waitForStarted())
        return process.errorString();
    process.write(mail);
    // The program reads until its input ends. Left open, the channel would keep it waiting until
    // the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(MailTimeoutMs)) {
        process.kill();
        // Waits for the killed program to be gone, so that the QProcess is not destroyed while it
        // still runs.
        process.waitForFinished();
        return QStringLiteral("the mail program did not finish within %1 s").arg(MailTimeoutMs / 1000);
    }
    // Only a normal end with status 0 counts as taken; a crash is a failure whatever the exit code
    // says.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("the mail program ended with status %1").arg(process.exitCode());
    // The null string means success; the caller tests with isEmpty().
    return {};
}

} // namespace

// Gathers the owners from the accounts, the class's teams and the ledger, each owner once, then
// reads what each has spent and makes a row of it. An owner whose ledger cannot be read gets a
// message in place of a row.
int listLateDays(const QStringList &args)
{
    constexpr char Synopsis[] = "late-days --root DIR --classes FILE [--users USERSFILE] CLASS";
    QCommandLineParser parser;
    const QCommandLineOption rootOption(QStringLiteral("root"), {}, QStringLiteral("DIR"));
    const QCommandLineOption classesOption(QStringLiteral("classes"), {}, QStringLiteral("FILE"));
    const QCommandLineOption usersOption(QStringLiteral("users"), {}, QStringLiteral("FILE"));
    parser.addOptions({rootOption, classesOption, usersOption});
    if (!parser.parse(args))
        return usage(parser.errorText(), Synopsis);
    if (parser.positionalArguments().size() != 1 || !parser.isSet(rootOption) || !parser.isSet(classesOption))
        return usage({}, Synopsis);
    const QByteArray className = QFile::encodeName(parser.positionalArguments().first());
    ClassesFile classes;
    if (!readClassesFile(parser.value(classesOption), classes, "nothing listed"))
        return ExitUsage;
    const std::optional<ClassesFile::LateDays> days = classes.lateDays(className);
    if (!days) {
        say(className + " has no late days in " + QFile::encodeName(parser.value(classesOption)));
        return ExitUsage;
    }
    std::optional<Accounts> accounts;
    // The file is loaded only when --users is given, and then it must load. Without it the full
    // names stay empty, and students come into the table only through the days they have spent.
    if (parser.isSet(usersOption) && !(accounts = loadUsers(parser.value(usersOption), false)))
        return ExitUsage;
    const Storage storage(parser.value(rootOption));

    // Everyone who can spend them, and everyone who has.
    QList<Owner> owners;
    // The prefix keeps a student and a team of the same name apart.
    QSet<QByteArray> seen; // "s:alice", "t:t07"
    auto add = [&](const Owner &owner) {
        const QByteArray key = (owner.isTeam ? "t:" : "s:") + owner.name;
        if (!seen.contains(key)) {
            seen.insert(key);
            owners.append(owner);
        }
    };
    if (accounts) {
        for (const Account &account : accounts->all()) {
            // A student in a team is passed over, as the team spends the days and is added below.
            // Days recorded under the student's own name can still bring them in through
            // ownersWithSpentDays().
            if (account.classes.contains(className) && classes.teamOf(className, account.user).isEmpty())
                add(Owner(account.user));
        }
    }
    for (const QByteArray &team : classes.teams(className))
        add(Owner::team(team));
    // Adds owners who have spent days but are not among the accounts or teams above, such as a
    // student no longer enrolled.
    for (const Owner &owner : ownersWithSpentDays(storage, className, days->pool))
        add(owner);
    // false sorts before true, so the students come first and the teams after them, each by name
    // in byte order.
    std::stable_sort(owners.begin(), owners.end(), [](const Owner &a, const Owner &b) {
        return std::pair(a.isTeam, a.name) < std::pair(b.isTeam, b.name);
    });

    QByteArray table = csv::spreadsheetLine({"user", "full name", "team", "members", "on this class", "in all", "days", "left"});
    int faults = 0;
    for (const Owner &owner : std::as_const(owners)) {
        const Result<SpentDays> spent = readSpentDays(storage, {className, days->pool, owner});
        if (!spent) {
            say(owner.name + ": " + spent.error().toLocal8Bit());
            ++faults;
            continue;
        }
        // Null for a team, without --users, or for a student the users file does not have; the row
        // then has an empty full name.
        const Account *account = accounts && !owner.isTeam ? accounts->find(owner.name) : nullptr;
        const int all = totalOf(*spent);
        // The days left never go below 0: with 3 days allowed, 2 spent in all leave 1, and 4 spent
        // leave 0 rather than -1.
        table += csv::spreadsheetLine({owner.isTeam ? QByteArray() : owner.name, account ? account->fullName : QByteArray(),
                                       owner.isTeam ? owner.name : QByteArray(),
                                       owner.isTeam ? classes.members(className, owner.name).join(' ') : QByteArray(),
                                       QByteArray::number(spent->value(className)), QByteArray::number(all),
                                       QByteArray::number(days->days), QByteArray::number(std::max(0, days->days - all))});
    }
    print(table);
    // The rows that could be made are printed even so; the exit status tells a script that some
    // are lacking.
    return faults ? ExitFailure : EXIT_SUCCESS;
}

// Everything that can be refused as a whole (options, addresses, users, classes, roster) is
// checked before the first student is looked at, so a run that returns ExitUsage has mailed
// nobody.
int remind(const QStringList &args)
{
    constexpr char Synopsis[] = "remind --root DIR --users USERSFILE --classes FILE --before DURATION "
                                "[--roster ROSTER.csv] [--mail-domain DOMAIN] [--mail PROGRAM] [--from ADDRESS] CLASS";
    QCommandLineParser parser;
    const QCommandLineOption rootOption(QStringLiteral("root"), {}, QStringLiteral("DIR"));
    const QCommandLineOption usersOption(QStringLiteral("users"), {}, QStringLiteral("FILE"));
    const QCommandLineOption classesOption(QStringLiteral("classes"), {}, QStringLiteral("FILE"));
    const QCommandLineOption beforeOption(QStringLiteral("before"), {}, QStringLiteral("DURATION"));
    const QCommandLineOption rosterOption(QStringLiteral("roster"), {}, QStringLiteral("FILE"));
    const QCommandLineOption domainOption(QStringLiteral("mail-domain"), {}, QStringLiteral("DOMAIN"));
    const QCommandLineOption mailOption(QStringLiteral("mail"), {}, QStringLiteral("PROGRAM"));
    const QCommandLineOption fromOption(QStringLiteral("from"), {}, QStringLiteral("ADDRESS"));
    parser.addOptions({rootOption, usersOption, classesOption, beforeOption, rosterOption, domainOption, mailOption,
                       fromOption});
    if (!parser.parse(args))
        return usage(parser.errorText(), Synopsis);
    if (parser.positionalArguments().size() != 1 || !parser.isSet(rootOption) || !parser.isSet(usersOption)
        || !parser.isSet(classesOption) || !parser.isSet(beforeOption))
        return usage({}, Synopsis);
    const QByteArray className = QFile::encodeName(parser.positionalArguments().first());
    const std::optional<qint64> before = durationSeconds(parser.value(beforeOption));
    if (!before)
        return usage(QStringLiteral("--before: expected a duration such as 24h, 90m, 2d or 1d12h"), Synopsis);
    const QByteArray domain = parser.value(domainOption).toUtf8();
    // isMailAddress() judges whole addresses only, so the domain is tried behind a one-letter user
    // name.
    if (!domain.isEmpty() && !isMailAddress("x@" + domain))
        return usage(QStringLiteral("--mail-domain: no host name: ") + parser.value(domainOption), Synopsis);
    const QByteArray from = parser.value(fromOption).toUtf8();
    if (!from.isEmpty() && !isMailAddress(from))
        return usage(QStringLiteral("--from: no email address: ") + parser.value(fromOption), Synopsis);
    const std::optional<Accounts> accounts = loadUsers(parser.value(usersOption), false);
    if (!accounts)
        return ExitUsage;
    ClassesFile classes;
    if (!readClassesFile(parser.value(classesOption), classes, "nobody reminded"))
        return ExitUsage;
    QHash<QByteArray, QByteArray> emails;
    if (parser.isSet(rosterOption)) {
        QFile file(parser.value(rosterOption));
        if (!file.open(QIODevice::ReadOnly)) {
            say(QFile::encodeName(file.fileName()) + ": " + file.errorString().toLocal8Bit() + "; nobody reminded");
            return ExitUsage;
        }
        const Result<QList<RosterEntry>> roster = parseRoster(file.readAll());
        if (!roster) {
            say(QFile::encodeName(file.fileName()) + ": " + roster.error().toLocal8Bit() + "; nobody reminded");
            return ExitUsage;
        }
        for (const RosterEntry &entry : *roster) {
            // Entries without an address are left out, so that their users fall through to
            // --mail-domain or the local mailbox below. No entry replaces another, since
            // parseRoster() refuses a user who appears twice.
            if (!entry.email.isEmpty())
                emails.insert(entry.account.user, entry.email);
        }
    }
    const Storage storage(parser.value(rootOption));
    // Taken once for all students: a single message may take up to a minute, and the window must
    // not move while the mail goes out.
    const QDateTime now = QDateTime::currentDateTime();

    int reminded = 0;
    int mailed = 0;
    int faults = 0;
    for (const Account &account : accounts->all()) {
        if (!account.classes.contains(className))
            continue;
        const std::optional<ClassesFile::Deadline> deadline = classes.deadline(className, account.user);
        // Passes over a class without a deadline for this student, one already closed and one too
        // far off. With --before 24h a closing time 86400 s ahead is still reminded of, one 86401
        // s ahead is not.
        if (!deadline || deadline->closes <= now || now.secsTo(deadline->closes) > *before)
            continue;
        const QByteArray team = classes.teamOf(className, account.user);
        // A team's hand-ins are stored under the team, so one from any member spares all of them
        // the reminder.
        if (!storage.list(className, team.isEmpty() ? Owner(account.user) : Owner::team(team)).isEmpty())
            continue;
        wire::ClassTimes times;
        times.closes = deadline->closes;
        times.zone = ClassesFile::zoneOf(deadline->closes);
        // The same instant the window was checked against, so that the time left in the text
        // agrees with it.
        times.serverNow = now;
        const QString closing = wire::closingText(className, times, 0);
        // The first source that gives an address wins: the roster, then the user name at
        // --mail-domain, then the user name as a local mailbox.
        QByteArray address = emails.value(account.user);
        if (address.isEmpty() && !domain.isEmpty() && isMailAddress(account.user + '@' + domain))
            address = account.user + '@' + domain;
        if (address.isEmpty() && isLocalMailbox(account.user))
            address = account.user;
        // Printed and counted as reminded whether or not mail is asked for or gets through.
        print(account.user + (address.isEmpty() ? QByteArray(" (no address)") : " <" + address + '>') + ": "
              + closing.toUtf8() + "; nothing handed in yet\n");
        ++reminded;
        if (!parser.isSet(mailOption))
            continue;
        if (address.isEmpty()) {
            say("not mailed: no address for " + account.user);
            ++faults;
            continue;
        }
        const QString fault = sendMail(parser.value(mailOption), reminderMail(address, from, account, className, closing));
        if (!fault.isEmpty()) {
            say("not mailed to " + address + ": " + fault.toLocal8Bit());
            ++faults;
            continue;
        }
        ++mailed;
    }
    // Pushes the students' lines out before the summary, which would otherwise overtake them where
    // both go to one place.
    std::fflush(stdout);
    say("reminded " + QByteArray::number(reminded) + (reminded == 1 ? " student" : " students") + " of " + className
        + (parser.isSet(mailOption) ? ", " + QByteArray::number(mailed) + " by mail" : QByteArray()));
    return faults ? ExitFailure : EXIT_SUCCESS;
}

} // namespace server
