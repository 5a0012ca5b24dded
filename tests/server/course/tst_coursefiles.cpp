// The files a course writes by hand or exports from a spreadsheet, read without a server:
// CSV and the roster in it, the passwords made for a roster, and the classes file.
#include "testfiles.h"
#include "server/common/namecheck.h"
#include "server/course/classesfile.h"
#include "server/course/csv.h"
#include "server/course/roster.h"

#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <ctime>

#include <sys/stat.h>

using namespace server;

using Rows = QList<QList<QByteArray>>;
// Lets a test table hold whole files of rows: addColumn and QFETCH pass their values through Qt's
// metatype system, which looks them up by type.
Q_DECLARE_METATYPE(Rows)

class TestCourseFiles final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds these slots by name. initTestCase runs once before the others, and a slot
    // ending in _data fills the table for the slot named without that ending, which then runs once
    // for each row. Renaming one of a pair without the other parts a test from its rows.
    void initTestCase();
    void csvGrammar_data();
    void csvGrammar();
    void csvWritesWhatItReads();
    void roster_data();
    void roster();
    void passwords();
    void privateFile();
    void classesGrammar_data();
    void classesGrammar();
    void classesTimes_data();
    void classesTimes();
    void classesFaultsAreAllFound();
    void extensions_data();
    void extensions();
    void checksAndLimits();
    void classesNobodyHasAreNamed();
    void spreadsheetCells_data();
    void spreadsheetCells();
    void classesFileIsReadAgainWhenItChanges();
    void daysLate_data();
    void daysLate();
    void teamsAndTheirMoves();

private:
    // Set once by initTestCase and read by classesGrammar and extensions, which leave out their
    // comparison of the closed text when it is false. Their other checks run either way.
    bool m_berlinKnown = false; // without tzdata every zone is UTC
};

// The closing times are local times: in a zone that has both a winter and a summer time,
// so that the tests can cross a clock change, and whose winter time is named CET.
void TestCourseFiles::initTestCase()
{
    // This comes before any test builds a local QDateTime, as the tables of extensions and
    // daysLate do. tzset makes the C library take up the changed variable.
    qputenv("TZ", "Europe/Berlin");
    ::tzset();
    // Two probes, one in each half of the year: 3600 seconds is one hour ahead of UTC, 7200 is
    // two. A zone that fell back to UTC gives 0 for both, and one without summer time fails the
    // second.
    m_berlinKnown = QDateTime(QDate(2027, 1, 20), QTime(12, 0)).offsetFromUtc() == 3600
        && QDateTime(QDate(2027, 7, 1), QTime(12, 0)).offsetFromUtc() == 7200;
}

// A row is good or bad by its fault alone: an empty fault means that the text must parse into the
// rows given. A bad row leaves its rows empty, and they are not compared.
void TestCourseFiles::csvGrammar_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<Rows>("rows");       // when good
    QTest::addColumn<QString>("fault");   // when bad: the start of the reason

    QTest::newRow("plain") << QByteArray("a,b,c\nd,e,f\n") << Rows{{"a", "b", "c"}, {"d", "e", "f"}} << QString();
    // The end of the text ends a record just as a line end does, so \"c,d\" is not lost.
    QTest::newRow("CR LF, last line end missing") << QByteArray("a,b\r\nc,d") << Rows{{"a", "b"}, {"c", "d"}} << QString();
    // Two commas make three fields: one before the first comma and one after the last, both empty.
    QTest::newRow("empty fields") << QByteArray(",x,\n") << Rows{{"", "x", ""}} << QString();
    QTest::newRow("quoted comma") << QByteArray("a,\"b,c\"\n") << Rows{{"a", "b,c"}} << QString();
    QTest::newRow("doubled quote") << QByteArray("\"say \"\"hi\"\"\",x\n") << Rows{{"say \"hi\"", "x"}} << QString();
    QTest::newRow("line end inside quotes") << QByteArray("\"a\nb\",c\nd\n") << Rows{{"a\nb", "c"}, {"d"}} << QString();
    // The quotes make the difference between a record with one empty field, as here, and a blank
    // line, which gives no record at all.
    QTest::newRow("empty quoted field is a record") << QByteArray("\"\"\n") << Rows{{""}} << QString();
    QTest::newRow("blank lines skipped") << QByteArray("\na\n\r\n\nb\n\n") << Rows{{"a"}, {"b"}} << QString();
    // The literal is in two pieces because a hexadecimal escape takes every hexadecimal digit that
    // follows: written as one, the \"a\" of the data would be read as part of the last escape.
    QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf" "a,b\n") << Rows{{"a", "b"}} << QString();
    // A CR belongs to a line end only when an LF follows it; elsewhere it stays in the field.
    QTest::newRow("lone CR is data") << QByteArray("a\rb\n") << Rows{{"a\rb"}} << QString();
    QTest::newRow("nothing") << QByteArray() << Rows{} << QString();

    QTest::newRow("quote never closed") << QByteArray("a\nb,\"c\nd\n") << Rows{} << QStringLiteral("line 2: a quoted");
    QTest::newRow("quote inside plain field") << QByteArray("a,b\"c\n") << Rows{} << QStringLiteral("line 1: a double quote");
    QTest::newRow("text after closing quote") << QByteArray("x\n\"a\nb\"c,d\n") << Rows{} << QStringLiteral("line 3: text after");
}

void TestCourseFiles::csvGrammar()
{
    QFETCH(QByteArray, text);
    QFETCH(Rows, rows);
    QFETCH(QString, fault);

    // Good and bad rows take the same way up to here. A bad one is then held only to the start of
    // its reason, so that the rest of the message can change without breaking the table.
    const Result<QList<csv::Record>> records = csv::parse(text);
    QCOMPARE(bool(records), fault.isEmpty());
    if (!records) {
        QVERIFY2(records.error().startsWith(fault), qPrintable(records.error()));
        return;
    }
    // A record also carries its line number. Only the fields are gathered here;
    // csvWritesWhatItReads checks a line number.
    Rows got;
    for (const csv::Record &record : *records)
        got.append(record.fields);
    QCOMPARE(got, rows);
}

void TestCourseFiles::csvWritesWhatItReads()
{
    // One field for each case of the writer: a comma, a double quote and a line end call for
    // quotes, while a plain field, an empty one and one with blanks at its ends are written bare.
    const QList<QByteArray> fields{"plain", "", "a,b", "say \"hi\"", "two\nlines", " blank "};
    const QByteArray line = csv::line(fields);
    QCOMPARE(line, QByteArray("plain,,\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\", blank \n"));
    // The second record shows that the parser finds where the first one ends, in spite of the line
    // end inside its quoted field.
    const Result<QList<csv::Record>> records = csv::parse(line + csv::line({"next"}));
    QVERIFY(records);
    QCOMPARE(records->size(), 2);
    QCOMPARE(records->first().fields, fields);
    QCOMPARE(records->last().line, 3); // counted through the quoted line end
}

// Each student is written as one string with bars between the parts, so that a whole roster
// compares as a list of strings. The number in front is the line in the file, with a header
// counted.
void TestCourseFiles::roster_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("students"); // line|user|full name|classes[|email], when good
    QTest::addColumn<QString>("fault");

    QTest::newRow("header, several classes, blanks dropped")
        << QByteArray("User, Full Name ,Classes\r\nalice,Alice Example,\"CS101, CS202\"\n bob , Bob ,CS303\n")
        << QStringList{"2|alice|Alice Example|CS101,CS202", "3|bob|Bob|CS303"} << QString();
    // Without a header the first line is already a student, so its number is 1. The full name may
    // be empty, which leaves two bars side by side.
    QTest::newRow("no header, empty full name") << QByteArray("carol,,CS101\n")
                                                << QStringList{"1|carol||CS101"} << QString();
    QTest::newRow("header only") << QByteArray("user,full name,classes\n") << QStringList{} << QString();
    // The address may be left empty: bob's entry then ends in a bare bar.
    QTest::newRow("with email addresses")
        << QByteArray("user,full name,classes,email\nalice,Alice,CS101,alice@example.edu\nbob,Bob,CS101,\n")
        << QStringList{"2|alice|Alice|CS101|alice@example.edu", "3|bob|Bob|CS101|"} << QString();
    // The address begins with a minus sign, which is enough to refuse it although it has an @ and
    // a domain.
    QTest::newRow("an address a mail program could take for an option")
        << QByteArray("alice,Alice,CS101,-oQ/tmp@x.org\n") << QStringList{}
        << QStringLiteral("line 1: \"-oQ/tmp@x.org\" is no email address");

    QTest::newRow("two fields") << QByteArray("user,full name,classes\nalice,Alice\n") << QStringList{}
                                << QStringLiteral("line 2: expected 3 fields");
    // A forgotten pair of quotes turns a list of two classes into a fourth field. The fault is
    // about the number of fields, unlike the row above whose fourth field has an @ and is judged
    // as an address.
    QTest::newRow("classes not quoted") << QByteArray("alice,Alice,CS101,CS202\n") << QStringList{}
                                        << QStringLiteral("line 1: expected 3 fields");
    QTest::newRow("no class") << QByteArray("alice,Alice,\n") << QStringList{} << QStringLiteral("line 1: class");
    QTest::newRow("class twice") << QByteArray("alice,Alice,\"CS1,CS1\"\n") << QStringList{}
                                 << QStringLiteral("line 1: class \"CS1\" appears twice");
    // A good line before the bad one does not help: the result is the fault, not a roster of the
    // students read so far.
    QTest::newRow("bad user name") << QByteArray("ok,Ok,CS1\n.alice,Alice,CS1\n") << QStringList{}
                                   << QStringLiteral("line 2: user name");
    // The users file separates its fields with colons, as the accounts in later tests show, so a
    // colon in a name would shift the fields after it.
    QTest::newRow("colon in the full name") << QByteArray("alice,Alice: the first,CS1\n") << QStringList{}
                                            << QStringLiteral("line 1: the full name");
    QTest::newRow("line end in the full name") << QByteArray("a,A,CS1\nalice,\"Alice\nExample\",CS1\n") << QStringList{}
                                               << QStringLiteral("line 2: the full name");
    // The second appearance is the one reported, and another class on it does not make it
    // acceptable.
    QTest::newRow("user twice") << QByteArray("alice,A,CS1\nbob,B,CS1\nalice,A,CS2\n") << QStringList{}
                                << QStringLiteral("line 3: user \"alice\" appears twice");
    // A fault of the CSV itself comes through parseRoster with the line and wording that
    // csv::parse gives it.
    QTest::newRow("broken quoting") << QByteArray("alice,\"A,CS1\n") << QStringList{}
                                    << QStringLiteral("line 1: a quoted field");
}

void TestCourseFiles::roster()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, students);
    QFETCH(QString, fault);

    const Result<QList<RosterEntry>> roster = parseRoster(text);
    QCOMPARE(bool(roster), fault.isEmpty());
    if (!roster) {
        QVERIFY2(roster.error().startsWith(fault), qPrintable(roster.error()));
        return;
    }
    QStringList got;
    for (const RosterEntry &entry : *roster) {
        const Account &a = entry.account;
        // A roster holds no passwords, so an entry must not come with a hash.
        QVERIFY(a.hash.isEmpty());
        // The address is added only when the text has the word \"email\" in it, as a header with
        // that column does. A row with such a header must therefore write the fifth part for every
        // student, even an empty one.
        got.append(QString::number(entry.line) + u'|' + QString::fromUtf8(a.user + '|' + a.fullName + '|' + a.classes.join(','))
                   + (text.contains("email") ? u'|' + QString::fromUtf8(entry.email) : QString()));
    }
    QCOMPARE(got, students);
}

void TestCourseFiles::passwords()
{
    QSet<QByteArray> seen;
    // Many passwords are made so that a character outside the alphabet, or a repeated password,
    // has a chance to show.
    for (int i = 0; i < 200; ++i) {
        const QByteArray password = makePassword();
        // The hyphen is not in the alphabet below, so splitting at it gives exactly the groups.
        const QList<QByteArray> groups = password.split('-');
        QCOMPARE(groups.size(), 4);
        for (const QByteArray &group : groups) {
            QCOMPARE(group.size(), 4);
            // The alphabet leaves out 0, 1, i, l and o, which are easily misread for one another
            // when a password is copied from paper. 31 characters remain.
            for (char c : group)
                QVERIFY2(QByteArray("23456789abcdefghjkmnpqrstuvwxyz").contains(c), password.constData());
        }
        seen.insert(password);
    }
    // The set drops duplicates, so its size is 200 only if no two passwords were equal. With 16
    // characters out of 31 each, a repeat by chance is as good as impossible.
    QCOMPARE(seen.size(), 200);

    const QList<QByteArray> some{makePassword(), makePassword(), makePassword()};
    const Result<QList<QByteArray>> hashes = hashPasswords(some, 1);
    QVERIFY2(hashes, qPrintable(hashes.error()));
    QCOMPARE(hashes->size(), 3);
    for (qsizetype i = 0; i < some.size(); ++i) {
        QVERIFY(passwordMatches(some[i], hashes->at(i))); // each hash in its password's place
        // Each hash is also tried with the next password, and the remainder wraps the last one
        // round to the first: hash 2 meets password 0. A check that accepted everything would pass
        // the line above but not this one.
        QVERIFY(!passwordMatches(some[(i + 1) % 3], hashes->at(i)));
    }
}

void TestCourseFiles::privateFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("passwords.csv");
    // With a umask of 0 the system takes no permissions away, so the mode found below is the one
    // the function asked for. The old umask is put back before the first check, because a failing
    // QVERIFY leaves the function at once and would leave the umask at 0 for the tests after it.
    const mode_t saved = ::umask(0); // even a careless umask must not open it up
    const Result<> written = writePrivateFile(path, "user,password\n");
    ::umask(saved);
    QVERIFY2(written, qPrintable(written.error()));
    struct stat info{};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    // The mask drops the bits for the type of file and keeps the permissions together with the
    // set-user, set-group and sticky bits, so none of those may be set either.
    QCOMPARE(info.st_mode & 07777, mode_t(0600));

    // A second write to the same path must fail and leave the first content as it was: passwords
    // already written are not replaced.
    const Result<> again = writePrivateFile(path, "other");
    QVERIFY(!again);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("user,password\n"));
}

void TestCourseFiles::classesGrammar_data()
{
    QTest::addColumn<QByteArray>("text");
    // When good: "CLASS TIME PUT DELETE", the admissions of a PUT and a DELETE at that time.
    QTest::addColumn<QStringList>("probes");
    QTest::addColumn<QString>("fault");

    // The text also covers the layout: a comment, a blank line, CR LF beside LF, a tab and runs of
    // blanks between words, blanks at both ends of a line, and a last line without a line end.
    const QByteArray course = "# CS101's essay\r\n\n  CS101   closes\t2027-01-20T23:59  \nCS101 late-until 2027-01-22T12:00\n"
                              "CS202 closes 2027-02-01T08:00";
    // A closing time is the first moment that is no longer open: 23:58:59 is open, 23:59:00 is
    // late. The late window's end works the same way, and the window admits a PUT but no DELETE.
    // CS202 has no window and goes straight to closed; CS303 is not in the file and stays open.
    QTest::newRow("closing and late window")
        << course
        << QStringList{"CS101 2027-01-20T23:58:59 open open", "CS101 2027-01-20T23:59:00 late closed",
                       "CS101 2027-01-22T11:59:59 late closed", "CS101 2027-01-22T12:00:00 closed closed",
                       "CS202 2027-02-01T07:59:59 open open", "CS202 2027-02-01T08:00:00 closed closed",
                       "CS303 2030-01-01T00:00:00 open open"}
        << QString();
    // The order of the lines does not matter, so what one rule needs of another can only be judged
    // once the whole text is read.
    QTest::newRow("late window before the closing line") << QByteArray("A late-until 2027-01-02T00:00\nA closes 2027-01-01T00:00\n")
                                                         << QStringList{"A 2027-01-01T12:00:00 late closed"} << QString();
    QTest::newRow("empty") << QByteArray() << QStringList{"CS101 2027-01-01T00:00:00 open open"} << QString();

    // Comment lines count towards the line number, so the fault points at the line an editor would
    // show.
    QTest::newRow("unknown word") << QByteArray("# x\nCS101 due 2027-01-20T23:59\n") << QStringList{} << QStringLiteral("line 2: expected");
    QTest::newRow("missing time") << QByteArray("CS101 closes\n") << QStringList{} << QStringLiteral("line 1: expected");
    // A # after a rule does not begin a comment; it and what follows are words too many.
    QTest::newRow("trailing words") << QByteArray("CS101 closes 2027-01-20T23:59 # soon\n") << QStringList{} << QStringLiteral("line 1: expected");
    QTest::newRow("date only") << QByteArray("CS101 closes 2027-01-20\n") << QStringList{} << QStringLiteral("line 1: expected a local time");
    // The blank splits the time into two words, so the line fails by its form, before its time is
    // looked at. The rows around it have the right number of words and fail as times.
    QTest::newRow("blank for T") << QByteArray("CS101 closes 2027-01-20 23:59\n") << QStringList{} << QStringLiteral("line 1: expected CLASS");
    QTest::newRow("seconds") << QByteArray("CS101 closes 2027-01-20T23:59:00\n") << QStringList{} << QStringLiteral("line 1: expected a local time");
    QTest::newRow("one-digit month") << QByteArray("CS101 closes 2027-1-20T23:59\n") << QStringList{} << QStringLiteral("line 1: expected a local time");
    QTest::newRow("no such day") << QByteArray("CS101 closes 2027-02-30T12:00\n") << QStringList{} << QStringLiteral("line 1: expected a local time");
    QTest::newRow("bad class name") << QByteArray("\n.hidden closes 2027-01-20T23:59\n") << QStringList{} << QStringLiteral("line 2: class");
    QTest::newRow("closes twice") << QByteArray("A closes 2027-01-20T23:59\nA closes 2027-01-21T23:59\n") << QStringList{}
                                  << QStringLiteral("line 2: A closes appears twice");
    // The fault stands at the late-until line, the one that lacks its partner. A's closing time
    // does not serve for B.
    QTest::newRow("late window without closing") << QByteArray("A closes 2027-01-20T23:59\nB late-until 2027-01-21T23:59\n")
                                                 << QStringList{} << QStringLiteral("line 2: late-until without");
    QTest::newRow("late window ends first") << QByteArray("A closes 2027-01-20T23:59\n\nA late-until 2027-01-20T23:59\n")
                                            << QStringList{} << QStringLiteral("line 3: late-until is not after");
    // The probe of A names no user, so alice's extension does not keep it open on the 20th. B has
    // a check but no closing time, so it is open even in 2030.
    QTest::newRow("every kind of rule")
        << QByteArray("A extend alice 2027-01-25T23:59 late-until 2027-01-26T23:59\nA closes 2027-01-20T23:59\n"
                      "A check /usr/bin/true -x\nA max-submissions 10\nB check /usr/bin/true\nC max-submissions 1\n")
        << QStringList{"A 2027-01-20T23:59:00 closed closed", "B 2030-01-01T00:00:00 open open"} << QString();
    QTest::newRow("extension without a closing time") << QByteArray("A extend alice 2027-01-25T23:59\n") << QStringList{}
                                                      << QStringLiteral("line 1: an extension without a closing time for A");
    // An extension may only add time: the 19th is before the class's own 20th.
    QTest::newRow("extension that takes time")
        << QByteArray("A closes 2027-01-20T23:59\nA extend alice 2027-01-19T23:59\n") << QStringList{}
        << QStringLiteral("line 2: the extension closes before the class does");
    // The second extension for the same student is refused even though its time differs, so there
    // is no question of which one holds.
    QTest::newRow("extension twice")
        << QByteArray("A closes 2027-01-20T23:59\nA extend alice 2027-01-21T23:59\nA extend alice 2027-01-22T23:59\n")
        << QStringList{} << QStringLiteral("line 3: A extend alice appears twice");
    QTest::newRow("extension's late window ends first")
        << QByteArray("A closes 2027-01-20T23:59\nA extend alice 2027-01-25T23:59 late-until 2027-01-25T23:59\n")
        << QStringList{} << QStringLiteral("line 2: late-until is not after the extension's closing time");
    QTest::newRow("extension of a bad user name")
        << QByteArray("A closes 2027-01-20T23:59\nA extend .alice 2027-01-25T23:59\n") << QStringList{}
        << QStringLiteral("line 2: user: ");
    QTest::newRow("extension with another word") << QByteArray("A extend alice 2027-01-25T23:59 until 2027-01-26T23:59\n")
                                                 << QStringList{} << QStringLiteral("line 1: expected CLASS extend USER TIME");
    QTest::newRow("extension's time") << QByteArray("A closes 2027-01-20T23:59\nA extend alice tomorrow\n")
                                      << QStringList{} << QStringLiteral("line 2: expected a local time");
    // A relative path would depend on the directory the server happens to run in.
    QTest::newRow("check by a relative path") << QByteArray("A check checks/pdf\n") << QStringList{}
                                              << QStringLiteral("line 1: the check program must be named by its absolute path");
    QTest::newRow("check without a program") << QByteArray("A check \n") << QStringList{}
                                             << QStringLiteral("line 1: expected CLASS check PROGRAM");
    QTest::newRow("check twice") << QByteArray("A check /a\nA check /b\n") << QStringList{}
                                 << QStringLiteral("line 2: A check appears twice");
    QTest::newRow("check with a control character") << QByteArray("A check /a --x\x1b[1m\n") << QStringList{}
                                                    << QStringLiteral("line 1: the check's words hold a control character");
    // 0 is refused and does not stand for \"no limit\". A class without a limit has no such line,
    // and maxSubmissions then answers 0, as checksAndLimits shows.
    QTest::newRow("no hand-in allowed") << QByteArray("A max-submissions 0\n") << QStringList{}
                                        << QStringLiteral("line 1: expected a number of hand-ins from 1 to 1000000, not 0");
    QTest::newRow("limit in words") << QByteArray("A max-submissions ten\n") << QStringList{}
                                    << QStringLiteral("line 1: expected a number of hand-ins");
    // Only digits count as a number here: the value 5 is within the range, but the sign is not
    // accepted.
    QTest::newRow("limit with a sign") << QByteArray("A max-submissions +5\n") << QStringList{}
                                       << QStringLiteral("line 1: expected a number of hand-ins");
    // One more than the highest number allowed.
    QTest::newRow("limit beyond reason") << QByteArray("A max-submissions 1000001\n") << QStringList{}
                                         << QStringLiteral("line 1: expected a number of hand-ins");
    QTest::newRow("limit twice") << QByteArray("A max-submissions 5\nA max-submissions 6\n") << QStringList{}
                                 << QStringLiteral("line 2: A max-submissions appears twice");
    // A and B share the pool hw, which works because both give it 3 days. Team names and members
    // belong to their class: t07 is in both classes, and carol is in t08 of A and t07 of B. One
    // minute after closing, the admission is closed in spite of the late days, which admission
    // does not apply here.
    QTest::newRow("late days and teams")
        << QByteArray("A closes 2027-01-20T23:59\nA late-days 3 hw\nB closes 2027-01-20T23:59\nB late-days 3 hw\n"
                      "A team t07 alice bob\nA team t08 carol\nB team t07 carol\n")
        << QStringList{"A 2027-01-21T00:00:00 closed closed"} << QString();
    // The pool name may be left out, so this line is well formed and fails only for want of a
    // closing time.
    QTest::newRow("late days without a closing time") << QByteArray("A late-days 3\n") << QStringList{}
                                                      << QStringLiteral("line 1: late days without a closing time for A");
    QTest::newRow("no late days") << QByteArray("A closes 2027-01-20T23:59\nA late-days 0\n") << QStringList{}
                                  << QStringLiteral("line 2: expected a number of late days from 1 to 365, not 0");
    QTest::newRow("a pool of two sizes")
        << QByteArray("A closes 2027-01-20T23:59\nA late-days 3 hw\nB closes 2027-01-20T23:59\nB late-days 4 hw\n")
        << QStringList{} << QStringLiteral("line 4: the pool hw has 3 days on line 2");
    QTest::newRow("a bad pool name") << QByteArray("A closes 2027-01-20T23:59\nA late-days 3 .hw\n") << QStringList{}
                                     << QStringLiteral("line 2: pool: ");
    QTest::newRow("late days with another word")
        << QByteArray("A closes 2027-01-20T23:59\nA late-days 3 hw extra\n") << QStringList{}
        << QStringLiteral("line 2: expected CLASS late-days DAYS");
    QTest::newRow("a team without members") << QByteArray("A team t07\n") << QStringList{}
                                            << QStringLiteral("line 1: expected CLASS team TEAM USER...");
    // A student has at most one team in a class. The fault names the team he already has, so both
    // lines can be found.
    QTest::newRow("a student in two teams") << QByteArray("A team t07 alice bob\nA team t08 carol bob\n") << QStringList{}
                                            << QStringLiteral("line 2: bob is in the team t07 of A already");
    QTest::newRow("a student named twice") << QByteArray("A team t07 alice alice\n") << QStringList{}
                                           << QStringLiteral("line 1: alice is named twice");
    QTest::newRow("a team twice") << QByteArray("A team t07 alice\nA team t07 bob\n") << QStringList{}
                                  << QStringLiteral("line 2: A team t07 appears twice");
    // The word before the colon tells which of the names on the line is bad: \"team\" here,
    // \"user\" in the next row.
    QTest::newRow("a bad team name") << QByteArray("A team .t07 alice\n") << QStringList{} << QStringLiteral("line 1: team: ");
    QTest::newRow("a bad member name") << QByteArray("A team t07 alice a,b\n") << QStringList{}
                                       << QStringLiteral("line 1: user: ");
}

void TestCourseFiles::classesGrammar()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, probes);
    QFETCH(QString, fault);

    ClassesFile classes;
    QDateTime now;
    // The clock holds a reference to now, so giving now another value in the loop below moves the
    // clock without parsing again.
    classes.setClock([&now] { return now; });
    const Result<> parsed = classes.parse(text);
    QCOMPARE(bool(parsed), fault.isEmpty());
    if (!parsed) {
        QVERIFY2(parsed.error().startsWith(fault), qPrintable(parsed.error()));
        return;
    }
    // The enum's value is the index, so this list has to keep the order of Admission: open 0, late
    // 1, closed 2.
    const QStringList names{"open", "late", "closed"};
    for (const QString &probe : probes) {
        const QStringList words = probe.split(u' ');
        // The probe has no zone, so it is read as local time, like the times in the classes file.
        now = QDateTime::fromString(words[1], Qt::ISODate);
        QVERIFY(now.isValid());
        QCOMPARE(names[int(classes.admission(words[0].toUtf8(), Change::Put))] + u' '
                     + names[int(classes.admission(words[0].toUtf8(), Change::Delete))],
                 words[2] + u' ' + words[3]);
    }
    // Only the first row meets this: it alone has probes and CS101 in its text. The text names the
    // closing time on the 20th, not the end of the late window on the 22nd.
    if (!probes.isEmpty() && text.contains("CS101") && m_berlinKnown)
        QCOMPARE(classes.closedText("CS101"), QByteArray("CS101 closed at 2027-01-20 23:59 CET"));
}

void TestCourseFiles::classesTimes_data()
{
    QTest::addColumn<QByteArray>("zone"); // TZ
    QTest::addColumn<QByteArray>("time"); // of "CS101 closes TIME"
    QTest::addColumn<QString>("result");  // the closed text's time and zone, or the start of the fault

    // In Berlin the clocks go forward from 02:00 to 03:00 on 28 March 2027, and back from
    // 03:00 to 02:00 on 31 October 2027.
    const QByteArray berlin = "Europe/Berlin";
    QTest::newRow("winter") << berlin << QByteArray("2027-01-20T23:59") << "2027-01-20 23:59 CET";
    QTest::newRow("summer") << berlin << QByteArray("2027-07-01T12:00") << "2027-07-01 12:00 CEST";
    QTest::newRow("before the spring gap") << berlin << QByteArray("2027-03-28T01:59") << "2027-03-28 01:59 CET";
    // The gap includes its first minute but not its end: 02:00 is refused, 03:00 is accepted and
    // is already summer time.
    QTest::newRow("first minute of the gap") << berlin << QByteArray("2027-03-28T02:00") << "line 1: 2027-03-28T02:00 does not happen";
    QTest::newRow("inside the gap") << berlin << QByteArray("2027-03-28T02:30") << "line 1: 2027-03-28T02:30 does not happen";
    QTest::newRow("after the gap") << berlin << QByteArray("2027-03-28T03:00") << "2027-03-28 03:00 CEST";
    QTest::newRow("before the hour passed twice") << berlin << QByteArray("2027-10-31T01:59") << "2027-10-31 01:59 CEST";
    // The two moments lie an hour apart: 02:00 CEST is 00:00 UTC and 02:00 CET is 01:00 UTC. The
    // fault gives both readings, so that whoever wrote the line sees why it is refused.
    QTest::newRow("first minute passed twice")
        << berlin << QByteArray("2027-10-31T02:00")
        << "line 1: 2027-10-31T02:00 happens twice in this machine's time zone, as 02:00 CEST and then as 02:00 CET";
    QTest::newRow("last minute passed twice") << berlin << QByteArray("2027-10-31T02:59") << "line 1: 2027-10-31T02:59 happens twice";
    // At 03:00 summer time the clocks went back to 02:00, so 03:00 itself happens only once, as
    // CET.
    QTest::newRow("after the hour passed twice") << berlin << QByteArray("2027-10-31T03:00") << "2027-10-31 03:00 CET";
    // Where the zone has no letters for its time, the offset stands for them.
    QTest::newRow("zone without letters") << QByteArray("America/Sao_Paulo") << QByteArray("2027-01-20T23:59")
                                          << "2027-01-20 23:59 UTC-03:00";
    QTest::newRow("half-hour offset") << QByteArray("Asia/Kolkata") << QByteArray("2027-01-20T23:59")
                                      << "2027-01-20 23:59 IST";
    QTest::newRow("universal time") << QByteArray("UTC") << QByteArray("2027-01-20T23:59") << "2027-01-20 23:59 UTC";
}

// A closing time must name one moment: the file refuses a time the clocks skip or pass twice,
// naming the line, and the closed text names the zone of that moment.
void TestCourseFiles::classesTimes()
{
    QFETCH(QByteArray, zone);
    QFETCH(QByteArray, time);
    QFETCH(QString, result);

    // An unknown zone would pass for UTC and make the row fail for the wrong reason. The skip
    // leaves the function, so it has to come before TZ is changed.
    if (!QTimeZone(zone).isValid())
        QSKIP("this time zone is not known here (install tzdata)");
    // All that depends on the zone is done before TZ is put back, and the results are checked only
    // afterwards: a failing check returns at once and would leave the tests that follow in this
    // row's zone.
    const QByteArray saved = qgetenv("TZ");
    qputenv("TZ", zone);
    ::tzset();
    ClassesFile classes;
    const Result<> parsed = classes.parse("CS101 closes " + time + '\n');
    // Asked for while the row's zone is still set, because the text gives the time and the zone's
    // name as local time.
    const QByteArray closed = parsed ? classes.closedText("CS101") : QByteArray();
    const QStringList faults = ClassesFile::faultsOf("# a comment\nCS101 closes " + time + '\n');
    qputenv("TZ", saved);
    ::tzset();

    if (result.startsWith("line 1: ")) {
        QVERIFY(!parsed);
        QVERIFY2(parsed.error().startsWith(result), qPrintable(parsed.error()));
        QCOMPARE(faults.size(), 1);
        QVERIFY2(faults.first().startsWith("line 2: "), qPrintable(faults.first())); // the line's own number
    } else {
        QVERIFY2(parsed, qPrintable(parsed.error()));
        QCOMPARE(closed, "CS101 closed at " + result.toUtf8());
        QVERIFY(faults.isEmpty());
    }
}

// Every fault, not only the first, for the check command.
void TestCourseFiles::classesFaultsAreAllFound()
{
    const QByteArray text = "A closes 2027-01-20T23:59\n"
                            "B closes soon\n"
                            "\n"
                            "C late-until 2027-01-21T00:00\n"
                            ".hidden closes 2027-01-20T23:59\n"
                            "A closes 2027-01-21T23:59\n"
                            "D closes 2027-01-20T23:59\n"
                            "D late-until 2027-01-20T23:00\n";
    // The faults are not in the order of their lines: those found while reading come first, 2, 5
    // and 6, and those that need the whole text follow, 4 and 8.
    QCOMPARE(ClassesFile::faultsOf(text),
             (QStringList{"line 2: expected a local time such as 2027-01-20T23:59, not soon",
                          "line 5: class: " + checkName(".hidden").error(), "line 6: A closes appears twice",
                          "line 4: late-until without a closing time for C", "line 8: late-until is not after the closing time"}));
    QVERIFY(ClassesFile::faultsOf("A closes 2027-01-20T23:59\n# fine\n").isEmpty());
    ClassesFile classes;
    const Result<> parsed = classes.parse(text);
    QVERIFY(!parsed);
    // parse and faultsOf have to agree on the order, so that the check command's first line is the
    // fault the server would give.
    QCOMPARE(parsed.error(), ClassesFile::faultsOf(text).first()); // the server names the first
}

void TestCourseFiles::extensions_data()
{
    QTest::addColumn<QByteArray>("className");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QDateTime>("at");
    QTest::addColumn<QString>("put");
    QTest::addColumn<QString>("remove");

    // CS101 closes on the 20th with a late window to the 22nd; alice has until the 25th with
    // a late window to the 26th, bob until noon on the 24th and no late window.
    auto day = [](int d, QTime t) { return QDateTime(QDate(2027, 1, d), t); };
    // 23:59:00 is the closing time itself and no longer open; one second earlier, 23:58:59, still
    // is.
    const QTime lastMinute(23, 59);
    const QTime justBefore(23, 58, 59);
    QTest::newRow("before the class closes: alice") << QByteArray("CS101") << QByteArray("alice") << day(20, QTime(12, 0)) << "open" << "open";
    QTest::newRow("before the class closes: carol") << QByteArray("CS101") << QByteArray("carol") << day(20, QTime(12, 0)) << "open" << "open";
    // This row and the next ask about the same moment, 9:00 on the 21st: carol is in the class's
    // late window, while alice has until the 25th and is on time.
    QTest::newRow("class's late window: carol late") << QByteArray("CS101") << QByteArray("carol") << day(21, QTime(9, 0)) << "late" << "closed";
    QTest::newRow("class's late window: alice on time") << QByteArray("CS101") << QByteArray("alice") << day(21, QTime(9, 0)) << "open" << "open";
    QTest::newRow("after the class's late window: carol") << QByteArray("CS101") << QByteArray("carol") << day(23, QTime(9, 0)) << "closed" << "closed";
    QTest::newRow("her own last second: alice") << QByteArray("CS101") << QByteArray("alice") << day(25, justBefore) << "open" << "open";
    QTest::newRow("her own closing minute: alice late") << QByteArray("CS101") << QByteArray("alice") << day(25, lastMinute) << "late" << "closed";
    QTest::newRow("her own late window over: alice") << QByteArray("CS101") << QByteArray("alice") << day(26, lastMinute) << "closed" << "closed";
    // The extension replaces both of the class's times, so bob does not get the class's late
    // window: at noon on the 24th he goes from open straight to closed.
    QTest::newRow("no late window of his own: bob before") << QByteArray("CS101") << QByteArray("bob") << day(24, QTime(11, 59, 59)) << "open" << "open";
    QTest::newRow("no late window of his own: bob after") << QByteArray("CS101") << QByteArray("bob") << day(24, QTime(12, 0)) << "closed" << "closed";
    // An empty user stands for nobody in particular and gets the class's own times.
    QTest::newRow("nobody named: the class's times") << QByteArray("CS101") << QByteArray() << day(21, QTime(9, 0)) << "late" << "closed";
    // CS202 closes on the 20th without a late window, and alice's extension in CS101 does not
    // carry over to it.
    QTest::newRow("another class of alice's") << QByteArray("CS202") << QByteArray("alice") << day(21, QTime(9, 0)) << "closed" << "closed";
}

// An extension replaces the class's times for one student, and for nobody else.
void TestCourseFiles::extensions()
{
    QFETCH(QByteArray, className);
    QFETCH(QByteArray, user);
    QFETCH(QDateTime, at);
    QFETCH(QString, put);
    QFETCH(QString, remove);

    ClassesFile classes;
    classes.setClock([&at] { return at; });
    // Alice's extension stands before the closing line it builds on, and bob's after it: both must
    // work.
    QVERIFY(classes.parse("CS101 extend alice 2027-01-25T23:59 late-until 2027-01-26T23:59\n"
                          "CS101 closes 2027-01-20T23:59\nCS101 late-until 2027-01-22T23:59\n"
                          "CS101 extend bob 2027-01-24T12:00\nCS202 closes 2027-01-20T23:59\n"));
    const QStringList names{"open", "late", "closed"};
    QCOMPARE(names[int(classes.admission(className, Change::Put, user))], put);
    QCOMPARE(names[int(classes.admission(className, Change::Delete, user))], remove);
    // The refusal names the closing time that holds for the student.
    if (m_berlinKnown && put == "closed") {
        // Alice is refused from the 26th on, but the text names the 25th, her closing time, not
        // the end of her late window. Carol has no extension, and both classes close at the same
        // time, so one text serves for the rest.
        const QByteArray closes = className == "CS101" && user == "alice" ? "2027-01-25 23:59 CET"
            : className == "CS101" && user == "bob"                       ? "2027-01-24 12:00 CET"
                                                                          : "2027-01-20 23:59 CET";
        QCOMPARE(classes.closedText(className, user), className + " closed at " + closes);
    }
}

void TestCourseFiles::checksAndLimits()
{
    ClassesFile classes;
    // A tab and a double blank separate words just as a single blank does and add no empty
    // arguments.
    QVERIFY(classes.parse("CS101 check /etc/parvel/checks/c\t-Wall  --std=c17 $HOME 'two words'\n"
                          "CS101 max-submissions 10\nCS202 closes 2027-01-20T23:59\n"));
    // The words as they stand, each one argument: no variable, no quoting.
    QCOMPARE(classes.check("CS101"), (CheckCommand{"/etc/parvel/checks/c", {"-Wall", "--std=c17", "$HOME", "'two", "words'"}}));
    // Each check comes with the line it stands on, here 1, so that a complaint about its program
    // can name the line.
    QCOMPARE(classes.checks(), (QList<std::pair<int, CheckCommand>>{{1, *classes.check("CS101")}}));
    QCOMPARE(classes.maxSubmissions("CS101"), 10);
    // Without a check line the answer is empty, and without a limit it is 0, a number the file
    // itself cannot give.
    QVERIFY(!classes.check("CS202"));
    QCOMPARE(classes.maxSubmissions("CS202"), 0);
    // CS101 counts as a class of the file although it has no closing time, only a check and a
    // limit.
    QCOMPARE(classes.classCount(), 2);
}

// A class that no student has is most likely a typo: each is named with its line.
void TestCourseFiles::classesNobodyHasAreNamed()
{
    Accounts accounts;
    // The fields are the user, the password hash, the full name and the classes, with colons
    // between them.
    QVERIFY(accounts.parse("alice:$y$x:Alice:CS101,CS202\nbob:$y$x:Bob:CS202\n"));
    ClassesFile classes;
    QVERIFY(classes.parse("CS202 closes 2027-01-20T23:59\n# CS10l's essay\nCS10l closes 2027-01-20T23:59\n"
                          "CS10l late-until 2027-01-21T23:59\nCS303 closes 2027-02-01T08:00\n"));
    QCOMPARE(classes.classesNobodyHas(accounts),
             (QStringList{"line 3: no student in the users file has the class CS10l",
                          "line 5: no student in the users file has the class CS303"}));
    // So is an extension for someone the class does not have.
    QVERIFY(classes.parse("CS202 closes 2027-01-20T23:59\nCS202 extend bob 2027-01-21T23:59\n"
                          "CS202 extend alce 2027-01-21T23:59\nCS101 closes 2027-01-20T23:59\n"
                          "CS101 extend bob 2027-01-21T23:59\n"));
    QCOMPARE(classes.extensionsOfNobody(accounts),
             (QStringList{"line 3: the users file does not enrol alce in CS202; the extension changes nothing",
                          "line 5: the users file does not enrol bob in CS101; the extension changes nothing"}));

    // At each load, at start and when the file changes, the warnings go where they are sent.
    QTemporaryDir dir;
    const QString path = dir.filePath("classes");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("CS101 closes 2027-01-20T23:59\nCS909 closes 2027-01-20T23:59\n");
    // Closing writes out what the file object still holds in its buffer, so that load finds the
    // whole text.
    file.close();
    QStringList warned;
    // This has to come before load, which is when the warnings are made. It is given the address
    // of accounts, which therefore has to last as long as classes may load.
    classes.warnAboutClassesNobodyHas(&accounts, [&warned](const QString &warning) { warned.append(warning); });
    QVERIFY(classes.load(path));
    QCOMPARE(warned, QStringList{path + ": line 2: no student in the users file has the class CS909"});
}

void TestCourseFiles::spreadsheetCells_data()
{
    QTest::addColumn<QByteArray>("cell");
    QTest::addColumn<QByteArray>("written"); // as the line has it

    // Two steps in a fixed order: the \"'\" goes in front of the cell, and then the usual CSV
    // quoting wraps the result, so the \"'\" stands inside the quotes.
    QTest::newRow("formula") << QByteArray("=HYPERLINK(\"http://x\")") << QByteArray("\"'=HYPERLINK(\"\"http://x\"\")\"");
    QTest::newRow("plus") << QByteArray("+1+1") << QByteArray("'+1+1");
    QTest::newRow("minus") << QByteArray("-2+3") << QByteArray("'-2+3");
    QTest::newRow("at") << QByteArray("@SUM(A1:A2)") << QByteArray("'@SUM(A1:A2)");
    QTest::newRow("tab") << QByteArray("\t=1") << QByteArray("'\t=1");
    // The lone CR gets quotes as well as the \"'\", while the tab in the row above needs only the
    // \"'\".
    QTest::newRow("carriage return") << QByteArray("\r=1") << QByteArray("\"'\r=1\"");
    // Only the first character decides, so an equals sign further on changes nothing.
    QTest::newRow("equals inside") << QByteArray("a=b") << QByteArray("a=b");
    QTest::newRow("plain") << QByteArray("essay.txt") << QByteArray("essay.txt");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    // A cell that begins with a \"'\" already is left as it is and gets no second one.
    QTest::newRow("quote first") << QByteArray("'quoted") << QByteArray("'quoted");
    QTest::newRow("comma") << QByteArray("-a,b") << QByteArray("\"'-a,b\"");
}

// What collect writes for spreadsheets holds no formula: a cell that would begin one is made
// text with a leading "'", as spreadsheet programs expect.
void TestCourseFiles::spreadsheetCells()
{
    QFETCH(QByteArray, cell);
    QFETCH(QByteArray, written);

    QCOMPARE(csv::spreadsheetLine({cell}), written + '\n');
    // The same cell in second place: the rule is for each cell, not only for the start of the
    // line.
    QCOMPARE(csv::spreadsheetLine({"x", cell}), "x," + written + '\n');
}

void TestCourseFiles::classesFileIsReadAgainWhenItChanges()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("classes");
    // The seconds count back from now and get smaller with each call below, 30, 20, 10, 5 and 0,
    // so every edit is newer than the one before.
    auto write = [&](const QByteArray &text, int secondsAgo) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        // The flush comes before the time is set: bytes still in the buffer would be written at
        // closing and give the file the current time again.
        QVERIFY(file.flush());
        // Each edit gets a time of its own, as edits a second apart would.
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-secondsAgo), QFileDevice::FileModificationTime));
    };
    ClassesFile classes;
    // Noon on the 21st lies between the two closing times used below, so the 20th reads as closed
    // and the 22nd as open.
    classes.setClock([] { return QDateTime(QDate(2027, 1, 21), QTime(12, 0)); });
    write("CS101 closes 2027-01-20T23:59\n", 30);
    QVERIFY(classes.load(path));
    QCOMPARE(classes.admission("CS101", Change::Put), Admission::Closed);
    // An unchanged file counts as success, not as a failure to reload.
    QVERIFY(classes.reloadIfChanged()); // unchanged

    write("CS101 closes 2027-01-22T23:59\n", 20); // extended
    QVERIFY(classes.reloadIfChanged());
    QCOMPARE(classes.admission("CS101", Change::Put), Admission::Open);

    write("CS101 closes 2027-01-20T23:59\nCS101 closes soon\n", 10);
    const Result<> broken = classes.reloadIfChanged();
    QVERIFY(!broken);
    QVERIFY2(broken.error().contains("line 2"), qPrintable(broken.error()));
    QCOMPARE(classes.admission("CS101", Change::Put), Admission::Open); // the old rules stay
    QVERIFY(classes.reloadIfChanged()); // told once, not at every hand-in

    // After a broken file the next edit is read as usual, and its rules replace the ones that were
    // kept.
    write("CS101 closes 2027-01-20T23:59\n", 5);
    QVERIFY(classes.reloadIfChanged());
    QCOMPARE(classes.admission("CS101", Change::Put), Admission::Closed);

    // An extension granted holds at once, for its student alone.
    write("CS101 closes 2027-01-20T23:59\nCS101 extend alice 2027-01-22T23:59\n", 0);
    // Noon on the 21st is past the class's closing time but before alice's, so the one file gives
    // two answers.
    QVERIFY(classes.reloadIfChanged());
    QCOMPARE(classes.admission("CS101", Change::Put, "alice"), Admission::Open);
    QCOMPARE(classes.admission("CS101", Change::Put, "bob"), Admission::Closed);
}

void TestCourseFiles::daysLate_data()
{
    QTest::addColumn<QDateTime>("at");
    QTest::addColumn<int>("days");
    // CS101 closes on 27 March 2027 at 12:00; the clocks go forward the next night.
    const QDate closing(2027, 3, 27);
    QTest::newRow("before") << QDateTime(closing, QTime(11, 59, 59)) << 0;
    // The closing time itself is already late, so the first day begins there and not a moment
    // after.
    QTest::newRow("at the closing time") << QDateTime(closing, QTime(12, 0)) << 1;
    QTest::newRow("within the first day") << QDateTime(closing.addDays(1), QTime(11, 59, 59)) << 1;
    // Only 23 hours have passed, since the clocks went forward in the night; days of 24 hours
    // would still give 1 here.
    QTest::newRow("the second begins") << QDateTime(closing.addDays(1), QTime(12, 0)) << 2;
    // Seven whole days and one hour: the eighth day has begun and counts whole.
    QTest::newRow("a week on") << QDateTime(closing.addDays(7), QTime(13, 0)) << 8;
    // The word \"extension\" in this name makes the test ask for bob, whose own time is noon on 30
    // March. A minute before it he is 0 days late, where alice would be 3.
    QTest::newRow("an extension's own time") << QDateTime(closing.addDays(3), QTime(11, 59)) << 0;
}

// Whole days from the student's own closing time, the last begun counted whole; a day across
// the change of the clocks ends at the same clock time, 23 hours on.
void TestCourseFiles::daysLate()
{
    QFETCH(QDateTime, at);
    QFETCH(int, days);
    ClassesFile classes;
    QVERIFY(classes.parse("CS101 closes 2027-03-27T12:00\nCS101 late-days 9\nCS101 extend bob 2027-03-30T12:00\n"));
    // The row's name picks the student, so renaming the extension row would silently test alice
    // instead.
    const QByteArray user = QByteArray(QTest::currentDataTag()).contains("extension") ? "bob" : "alice";
    QCOMPARE(classes.daysLate("CS101", user, at), days);
    QCOMPARE(classes.daysLate("CS202", user, at), 0); // a class that does not close
    QCOMPARE(classes.lateDays("CS101")->days, 9);
}

// Who is in which team, and what a changed file says about the students it moves.
void TestCourseFiles::teamsAndTheirMoves()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("classes");
    QVERIFY(writeFile(path, "CS101 team t07 alice bob\nCS101 team t08 carol\n"));
    ClassesFile classes;
    QStringList warnings;
    Accounts accounts;
    QVERIFY(accounts.parse("alice:$y$x:Alice:CS101\nbob:$y$x:Bob:CS101\ncarol:$y$x:Carol:CS101\ndave:$y$x:Dave:CS202\n"));
    // Set before the load, so that the load's own warnings, if there were any, would be caught as
    // well.
    classes.warnAboutClassesNobodyHas(&accounts, [&warnings](const QString &warning) { warnings << warning; });
    QVERIFY(classes.load(path));
    // The first load has no earlier teams to compare with, so it reports no moves, and all three
    // members are enrolled in CS101.
    QCOMPARE(warnings, QStringList());
    QCOMPARE(classes.teamOf("CS101", "bob"), QByteArray("t07"));
    // No team is an empty name, whether the student is in none, as dave, or the class has none, as
    // CS202.
    QCOMPARE(classes.teamOf("CS101", "dave"), QByteArray());
    QCOMPARE(classes.teamOf("CS202", "bob"), QByteArray());
    QCOMPARE(classes.members("CS101", "t07"), (QList<QByteArray>{"alice", "bob"}));
    QCOMPARE(classes.teams("CS101"), (QList<QByteArray>{"t07", "t08"}));

    // Each edit with a time of its own, as edits a while apart would have.
    auto edit = [&path](const QByteArray &text, int secondsOn) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size() && file.flush()
            && file.setFileTime(QDateTime::currentDateTime().addSecs(secondsOn), QFileDevice::FileModificationTime);
    };
    // The seconds lie ahead of now, because the first version was written just before with the
    // current time; the file must not keep the same time. t08 is gone, and its only member is now
    // in t09.
    QVERIFY(edit("CS101 team t07 alice\nCS101 team t09 carol bob dave\n", 5));
    QVERIFY(classes.reloadIfChanged());
    const QString at = path + QStringLiteral(": ");
    // The moves come first, by the students' names and not as the line lists them, and then the
    // complaint that dave is not enrolled. Alice stays in t07 and is not mentioned.
    QCOMPARE(warnings, (QStringList{at + "CS101: bob moves from the team t07 to t09; t07's files stay with t07",
                                    at + "CS101: carol moves from the team t08 to t09; t08's files stay with t08",
                                    at + "CS101: dave joins the team t09; what dave handed in alone stays in dave's own folder",
                                    at + "line 2: the users file does not enrol dave in CS101; the team t09 changes nothing "
                                         "for dave"}));
    // Clearing the list makes the first entry below one of the second reload.
    warnings.clear();
    QVERIFY(edit("CS101 team t09 carol bob dave\n", 10));
    QVERIFY(classes.reloadIfChanged());
    // t07 is no longer in the file at all, so alice's leaving can only be told from the rules held
    // before the reload. Only the first warning is compared, whatever else this file gives rise
    // to.
    QCOMPARE(warnings.first(), at + "CS101: alice leaves the team t07, whose files stay with it; alice hands in alone from "
                                    "now on");
}

// The main function made here sets up a QCoreApplication, so the tests run without a display. The
// .moc file is included below because the class with Q_OBJECT is declared in this source file and
// not in a header.
QTEST_GUILESS_MAIN(TestCourseFiles)
#include "tst_coursefiles.moc"
