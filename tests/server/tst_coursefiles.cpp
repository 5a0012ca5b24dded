// The files a course writes by hand or exports from a spreadsheet, read without a server:
// CSV and the roster in it, and the passwords made for a roster.
#include "server/csv.h"
#include "server/roster.h"

#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace server;

using Rows = QList<QList<QByteArray>>;
// QTest keeps table cells as QVariant, so a column of Rows needs the type known to Qt's meta-type
// system.
Q_DECLARE_METATYPE(Rows)

class TestCourseFiles final : public QObject
{
    Q_OBJECT

private slots:
    // QTest finds these slots by name: a slot ending in _data fills the table, and the slot of the
    // same name without the ending then runs once for each row. Renaming one of a pair means
    // renaming both.
    void csvGrammar_data();
    void csvGrammar();
    void csvWritesWhatItReads();
    void roster_data();
    void roster();
    void passwords();
    void privateFile();
};

// An empty fault marks a row as good, so a bad row must name at least the start of its reason, or
// csvGrammar() would expect the text to parse.
void TestCourseFiles::csvGrammar_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<Rows>("rows");       // when good
    QTest::addColumn<QString>("fault");   // when bad: the start of the reason

    QTest::newRow("plain") << QByteArray("a,b,c\nd,e,f\n") << Rows{{"a", "b", "c"}, {"d", "e", "f"}} << QString();
    QTest::newRow("CR LF, last line end missing") << QByteArray("a,b\r\nc,d") << Rows{{"a", "b"}, {"c", "d"}} << QString();
    QTest::newRow("empty fields") << QByteArray(",x,\n") << Rows{{"", "x", ""}} << QString();
    QTest::newRow("quoted comma") << QByteArray("a,\"b,c\"\n") << Rows{{"a", "b,c"}} << QString();
    QTest::newRow("doubled quote") << QByteArray("\"say \"\"hi\"\"\",x\n") << Rows{{"say \"hi\"", "x"}} << QString();
    QTest::newRow("line end inside quotes") << QByteArray("\"a\nb\",c\nd\n") << Rows{{"a\nb", "c"}, {"d"}} << QString();
    // The quotes make the difference: two of them alone on a line give one record with one empty
    // field, while a bare line end gives no record.
    QTest::newRow("empty quoted field is a record") << QByteArray("\"\"\n") << Rows{{""}} << QString();
    QTest::newRow("blank lines skipped") << QByteArray("\na\n\r\n\nb\n\n") << Rows{{"a"}, {"b"}} << QString();
    // The literal is in two parts because a hex escape takes every hex digit that follows: written
    // as one, the "a" would be read into \xbf.
    QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf" "a,b\n") << Rows{{"a", "b"}} << QString();
    QTest::newRow("lone CR is data") << QByteArray("a\rb\n") << Rows{{"a\rb"}} << QString();
    QTest::newRow("nothing") << QByteArray() << Rows{} << QString();

    // The fault names the line where the quote opened, 2, though the text runs on past it before
    // it ends.
    QTest::newRow("quote never closed") << QByteArray("a\nb,\"c\nd\n") << Rows{} << QStringLiteral("line 2: a quoted");
    QTest::newRow("quote inside plain field") << QByteArray("a,b\"c\n") << Rows{} << QStringLiteral("line 1: a double quote");
    QTest::newRow("text after closing quote") << QByteArray("x\n\"a\nb\"c,d\n") << Rows{} << QStringLiteral("line 3: text after");
}

void TestCourseFiles::csvGrammar()
{
    QFETCH(QByteArray, text);
    QFETCH(Rows, rows);
    QFETCH(QString, fault);

    const Result<QList<csv::Record>> records = csv::parse(text);
    // Fails both ways: when a bad text is accepted and when a good one is refused.
    QCOMPARE(bool(records), fault.isEmpty());
    if (!records) {
        QVERIFY2(records.error().startsWith(fault), qPrintable(records.error()));
        return;
    }
    Rows got;
    for (const csv::Record &record : *records)
        got.append(record.fields);
    QCOMPARE(got, rows);
}

void TestCourseFiles::csvWritesWhatItReads()
{
    const QList<QByteArray> fields{"plain", "", "a,b", "say \"hi\"", "two\nlines", " blank "};
    const QByteArray line = csv::line(fields);
    // Only a comma, a quote or a line end brings quotes around a field; the empty field and the
    // one with blanks at its ends go out bare and must still come back unchanged.
    QCOMPARE(line, QByteArray("plain,,\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\", blank \n"));
    const Result<QList<csv::Record>> records = csv::parse(line + csv::line({"next"}));
    QVERIFY(records);
    QCOMPARE(records->size(), 2);
    QCOMPARE(records->first().fields, fields);
    QCOMPARE(records->last().line, 3); // counted through the quoted line end
}

void TestCourseFiles::roster_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("students"); // user|full name|classes, when good
    QTest::addColumn<QString>("fault");

    QTest::newRow("header, several classes, blanks dropped")
        << QByteArray("User, Full Name ,Classes\r\nalice,Alice Example,\"CS101, CS202\"\n bob , Bob ,CS303\n")
        << QStringList{"2|alice|Alice Example|CS101,CS202", "3|bob|Bob|CS303"} << QString();
    QTest::newRow("no header, empty full name") << QByteArray("carol,,CS101\n")
                                                << QStringList{"1|carol||CS101"} << QString();
    QTest::newRow("header only") << QByteArray("user,full name,classes\n") << QStringList{} << QString();

    QTest::newRow("two fields") << QByteArray("user,full name,classes\nalice,Alice\n") << QStringList{}
                                << QStringLiteral("line 2: expected 3 fields");
    // Without quotes the comma between the classes separates fields, which makes four of them.
    QTest::newRow("classes not quoted") << QByteArray("alice,Alice,CS101,CS202\n") << QStringList{}
                                        << QStringLiteral("line 1: expected 3 fields");
    QTest::newRow("no class") << QByteArray("alice,Alice,\n") << QStringList{} << QStringLiteral("line 1: class");
    QTest::newRow("class twice") << QByteArray("alice,Alice,\"CS1,CS1\"\n") << QStringList{}
                                 << QStringLiteral("line 1: class \"CS1\" appears twice");
    // The good first line does not save the roster: one bad entry refuses the whole of it.
    QTest::newRow("bad user name") << QByteArray("ok,Ok,CS1\n.alice,Alice,CS1\n") << QStringList{}
                                   << QStringLiteral("line 2: user name");
    // A colon separates the fields of a line in the users file, so a name holding one would shift
    // those after it.
    QTest::newRow("colon in the full name") << QByteArray("alice,Alice: the first,CS1\n") << QStringList{}
                                            << QStringLiteral("line 1: the full name");
    QTest::newRow("line end in the full name") << QByteArray("a,A,CS1\nalice,\"Alice\nExample\",CS1\n") << QStringList{}
                                               << QStringLiteral("line 2: the full name");
    QTest::newRow("user twice") << QByteArray("alice,A,CS1\nbob,B,CS1\nalice,A,CS2\n") << QStringList{}
                                << QStringLiteral("line 3: user \"alice\" appears twice");
    // A fault in the CSV itself comes out of parseRoster() with its line number, just as one in an
    // entry does.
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
        // A roster carries no passwords, so the hash stays empty until one is made and hashed for
        // the entry.
        QVERIFY(a.hash.isEmpty());
        got.append(QString::number(entry.line) + u'|' + QString::fromUtf8(a.user + '|' + a.fullName + '|' + a.classes.join(',')));
    }
    QCOMPARE(got, students);
}

void TestCourseFiles::passwords()
{
    QSet<QByteArray> seen;
    for (int i = 0; i < 200; ++i) {
        const QByteArray password = makePassword();
        const QList<QByteArray> groups = password.split('-');
        QCOMPARE(groups.size(), 4);
        for (const QByteArray &group : groups) {
            QCOMPARE(group.size(), 4);
            // The alphabet leaves out 0, 1, i, l and o, which are easily mistaken for one another
            // when copied by hand.
            for (char c : group)
                QVERIFY2(QByteArray("23456789abcdefghjkmnpqrstuvwxyz").contains(c), password.constData());
        }
        seen.insert(password);
    }
    // Sixteen characters from an alphabet of 31 give about 7e23 passwords, so a repeat among 200
    // points to a broken generator, not to chance.
    QCOMPARE(seen.size(), 200);

    const QList<QByteArray> some{makePassword(), makePassword(), makePassword()};
    const Result<QList<QByteArray>> hashes = hashPasswords(some, 1);
    QVERIFY2(hashes, qPrintable(hashes.error()));
    QCOMPARE(hashes->size(), 3);
    for (qsizetype i = 0; i < some.size(); ++i) {
        QVERIFY(passwordMatches(some[i], hashes->at(i))); // each hash in its password's place
        // The neighbour's password must fail, wrapping round from the last to the first: for i = 2
        // it is some[0]. Hashes returned in another order would be caught here.
        QVERIFY(!passwordMatches(some[(i + 1) % 3], hashes->at(i)));
    }
}

void TestCourseFiles::privateFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("passwords.csv");
    const mode_t saved = ::umask(0); // even a careless umask must not open it up
    const Result<> written = writePrivateFile(path, "user,password\n");
    ::umask(saved);
    // Checked only after the umask is back: a failing QVERIFY2 returns at once and would leave the
    // whole process with a umask of 0.
    QVERIFY2(written, qPrintable(written.error()));
    struct stat info{};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    // The mask drops the file type from st_mode and keeps the permissions with the set-ID and
    // sticky bits.
    QCOMPARE(info.st_mode & 07777, mode_t(0600));

    // A file already there is refused, not replaced, and the read below shows that the attempt did
    // not truncate it either.
    const Result<> again = writePrivateFile(path, "other");
    QVERIFY(!again);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("user,password\n"));
}

QTEST_GUILESS_MAIN(TestCourseFiles)
#include "tst_coursefiles.moc"
