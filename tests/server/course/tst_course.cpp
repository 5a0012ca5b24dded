// The course's commands as an instructor runs them, each as a child process on a real users
// file and storage root: their exit codes, what they print and what they leave on disk.
#include "server/accounts/accounts.h"
#include "server/storage/storage.h"
#include "server/storage/versions.h"
#include "wire/hexcodec.h"
#include "wire/uploadstream.h"
#include "programrun.h"
#include "testbytes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace server;

class TestCourse final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void importAddsAndUpdatesStudents();
    void importRefusesABadRosterWritingNothing_data();
    void importRefusesABadRosterWritingNothing();
    void pamAccountsNeedNoPassword();
    void usersAndDeluser();
    void collectCopiesAClassWithItsManifest();
    void collectRefuses_data();
    void collectRefuses();
    void collectAllVersions();
    void killedServerLosesNoVersion();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    void writeFile(const QString &name, const QByteArray &bytes) const;
    // A hand-in as the server leaves it, handed in at `sent`.
    void handIn(const QString &name, const QByteArray &bytes, const QDateTime &sent) const;
    QByteArray readFile(const QString &name) const;
    // user -> password, from a passwords file the import wrote.
    QHash<QByteArray, QByteArray> passwordsIn(const QString &name) const;

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestCourse::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestCourse::writeFile(const QString &name, const QByteArray &bytes) const
{
    QVERIFY(QDir().mkpath(QFileInfo(path(name)).absolutePath()));
    QFile file(path(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

void TestCourse::handIn(const QString &name, const QByteArray &bytes, const QDateTime &sent) const
{
    writeFile(name, bytes);
    QFile file(path(name));
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(sent, QFileDevice::FileModificationTime));
}

QByteArray TestCourse::readFile(const QString &name) const
{
    QFile file(path(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QHash<QByteArray, QByteArray> TestCourse::passwordsIn(const QString &name) const
{
    QHash<QByteArray, QByteArray> passwords;
    QList<QByteArray> lines = readFile(name).split('\n');
    if (lines.takeFirst() != "user,password")
        return {};
    for (const QByteArray &line : lines) {
        if (!line.isEmpty())
            passwords.insert(line.split(',').first(), line.split(',').last());
    }
    return passwords;
}

void TestCourse::importAddsAndUpdatesStudents()
{
    const Result<QByteArray> oldHash = hashPassword("alice's own", 1);
    QVERIFY(oldHash);
    const QByteArray before = "# the course's students\nalice:" + *oldHash + ":Alice:CS101\n# keep me\n";
    writeFile("users", before);
    writeFile("roster.csv", "user,full name,classes\n"
                            "bob,\"Bob, Jr.\",CS101\n"
                            "alice,Alice Example,\"CS101,CS202\"\n"
                            "carol,Carol,CS202\n");

    ProgramRun run = runProgram({"import", path("users"), path("roster.csv"), "--passwords", path("pw.csv")});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains("2 users added and 1 updated"), run.err.constData());

    struct stat info{};
    QCOMPARE(::stat(QFile::encodeName(path("pw.csv")).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0600));
    const QHash<QByteArray, QByteArray> passwords = passwordsIn("pw.csv");
    QCOMPARE(passwords.keys().size(), 2); // the new students only
    QVERIFY(passwords.value("bob").size() >= 12);
    QVERIFY(passwords.value("bob") != passwords.value("carol"));

    Accounts accounts;
    QVERIFY(accounts.load(path("users")));
    QCOMPARE(accounts.size(), 3);
    QVERIFY(accounts.check("alice", "alice's own")); // her hash was kept
    QCOMPARE(accounts.find("alice")->classes, (QList<QByteArray>{"CS101", "CS202"}));
    QCOMPARE(accounts.find("bob")->fullName, QByteArray("Bob, Jr."));
    QVERIFY(accounts.check("bob", passwords.value("bob")));
    QVERIFY(accounts.check("carol", passwords.value("carol")));
    // Alice's line is replaced where it stood, the comments stay, new students come last.
    const QList<QByteArray> lines = readFile("users").split('\n');
    QCOMPARE(lines[0], QByteArray("# the course's students"));
    QVERIFY(lines[1].startsWith("alice:" + *oldHash + ":Alice Example:CS101,CS202"));
    QCOMPARE(lines[2], QByteArray("# keep me"));
    QVERIFY(lines[3].startsWith("bob:") && lines[4].startsWith("carol:"));

    // Again with the same passwords file: nobody new, so nothing to write there.
    run = runProgram({"import", path("users"), path("roster.csv"), "--passwords", path("pw.csv")});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains("no new passwords"), run.err.constData());
    QVERIFY(accounts.load(path("users")));
    QVERIFY(accounts.check("bob", passwords.value("bob")));

    // Resetting makes new passwords for everyone on the roster, but not into a file that
    // may hold passwords not yet handed out.
    const QByteArray users = readFile("users");
    run = runProgram({"import", path("users"), path("roster.csv"), "--passwords", path("pw.csv"), "--reset-passwords"});
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains("exists"), run.err.constData());
    QCOMPARE(readFile("users"), users);
    run = runProgram({"import", path("users"), path("roster.csv"), "--passwords", path("pw2.csv"), "--reset-passwords"});
    QCOMPARE(run.exitCode, 0);
    const QHash<QByteArray, QByteArray> reset = passwordsIn("pw2.csv");
    QCOMPARE(reset.size(), 3);
    QVERIFY(accounts.load(path("users")));
    QVERIFY(accounts.check("alice", reset.value("alice")));
    QVERIFY(!accounts.check("alice", "alice's own"));
}

void TestCourse::importRefusesABadRosterWritingNothing_data()
{
    QTest::addColumn<QByteArray>("roster");
    QTest::addColumn<QStringList>("arguments"); // after the command
    QTest::addColumn<QByteArray>("message");

    const QStringList plain{"USERS", "ROSTER", "--passwords", "PW"};
    QTest::newRow("bad line") << QByteArray("user,full name,classes\nalice,A,CS1\nbob,B\ncarol,C,CS1\n") << plain
                              << QByteArray("line 3: expected 3 fields");
    QTest::newRow("line of a broken quote") << QByteArray("alice,A,CS1\nbob,\"B,CS1\ncarol,C,CS1\n") << plain
                                            << QByteArray("line 2: a quoted field is never closed");
    QTest::newRow("empty roster") << QByteArray("user,full name,classes\n") << plain << QByteArray("no students");
    QTest::newRow("roster missing") << QByteArray() << QStringList{"USERS", "NONE", "--passwords", "PW"}
                                    << QByteArray("none");
    QTest::newRow("no passwords file named") << QByteArray("alice,A,CS1\n") << QStringList{"USERS", "ROSTER"}
                                             << QByteArray("usage");
    QTest::newRow("broken users file") << QByteArray("alice,A,CS1\n") << QStringList{"BROKEN", "ROSTER", "--passwords", "PW"}
                                       << QByteArray("line 1");
    QTest::newRow("PAM and a passwords file") << QByteArray("alice,A,CS1\n") << (plain + QStringList{"--pam"})
                                              << QByteArray("--passwords goes without it");
    QTest::newRow("PAM and new passwords") << QByteArray("alice,A,CS1\n")
                                           << QStringList{"USERS", "ROSTER", "--pam", "--reset-passwords"}
                                           << QByteArray("--reset-passwords goes without it");
}

void TestCourse::importRefusesABadRosterWritingNothing()
{
    QFETCH(QByteArray, roster);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);

    const QByteArray users = "# before\n";
    writeFile("users", users);
    writeFile("broken", "not an account\n");
    if (!roster.isEmpty())
        writeFile("roster.csv", roster);
    for (QString &argument : arguments) {
        argument.replace("USERS", path("users")).replace("BROKEN", path("broken")).replace("ROSTER", path("roster.csv"))
            .replace("NONE", path("none")).replace("PW", path("pw.csv"));
    }
    const ProgramRun run = runProgram(QStringList{"import"} + arguments);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(message), run.err.constData());
    QCOMPARE(readFile("users"), users);
    QVERIFY(!QFileInfo::exists(path("pw.csv")));
}

// A course whose students log in with the university's accounts: the users file says who is
// enrolled, PAM checks the passwords, and no password is made or asked for.
void TestCourse::pamAccountsNeedNoPassword()
{
    const Result<QByteArray> aliceHash = hashPassword("alice's own", 1);
    QVERIFY(aliceHash);
    writeFile("users", "alice:" + *aliceHash + ":Alice:CS101\n");
    writeFile("roster.csv", "alice,Alice Example,CS101\nbob,Bob,\"CS101,CS202\"\n");

    ProgramRun run = runProgram({"import", path("users"), path("roster.csv"), "--pam"});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains("1 users added and 1 updated") && run.err.contains("checked through PAM"),
             run.err.constData());
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files), (QStringList{"roster.csv", "users"}));
    // Alice, who had a password of the file, now logs in through PAM as well.
    QCOMPARE(readFile("users"), QByteArray("alice:@pam:Alice Example:CS101\nbob:@pam:Bob:CS101,CS202\n"));

    // Standard input is never read: there is no password to ask for.
    run = runProgram({"adduser", "--pam", path("users"), "carol", "Carol", "CS202"}, "not a password\n");
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains("added user carol"), run.err.constData());
    QVERIFY(readFile("users").endsWith("carol:@pam:Carol:CS202\n"));

    // An import with passwords keeps the PAM accounts as they are and makes a password only
    // for the student who is new.
    writeFile("roster.csv", "alice,Alice Example,CS101\ndave,Dave,CS101\n");
    run = runProgram({"import", path("users"), path("roster.csv"), "--passwords", path("pw.csv")});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(passwordsIn("pw.csv").keys(), QList<QByteArray>{"dave"});
    Accounts accounts;
    QVERIFY(accounts.load(path("users")));
    QCOMPARE(accounts.find("alice")->hash, QByteArray(PamHash));
    QVERIFY(accounts.check("dave", passwordsIn("pw.csv").value("dave")));
}

void TestCourse::usersAndDeluser()
{
    writeFile("roster.csv", "zed,\"Zed \"\"Z\"\" Last, Esq.\",CS101\nalice,Alice,\"CS101,CS202\"\n");
    QCOMPARE(runProgram({"import", path("users"), path("roster.csv"), "--passwords", path("pw.csv")}).exitCode, 0);

    ProgramRun run = runProgram({"users", path("users")});
    QCOMPARE(run.exitCode, 0);
    // The same form as a roster, so that it can be edited and imported again; never a hash.
    QCOMPARE(run.out, QByteArray("user,full name,classes\n"
                                 "alice,Alice,\"CS101,CS202\"\n"
                                 "zed,\"Zed \"\"Z\"\" Last, Esq.\",CS101\n"));
    QVERIFY(!run.out.contains("$y$") && !run.err.contains("$y$"));

    run = runProgram({"deluser", path("users"), "alice"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(runProgram({"users", path("users")}).out.count('\n'), 2);
    const QByteArray users = readFile("users");
    for (const QStringList &bad : {QStringList{"deluser", path("users"), "alice"}, QStringList{"deluser", path("users")},
                                   QStringList{"deluser", path("none"), "zed"}, QStringList{"users", path("none")}}) {
        run = runProgram(bad);
        QCOMPARE(run.exitCode, 2);
        QVERIFY(!run.err.isEmpty());
    }
    QCOMPARE(readFile("users"), users);
}

void TestCourse::collectCopiesAClassWithItsManifest()
{
    const QDateTime monday(QDate(2027, 1, 18), QTime(9, 30, 5));
    const QByteArray essay = patternedBytes(70000, 1); // more than one block of the copy
    handIn("root/CS101/bob/essay.txt", essay, monday);
    handIn("root/CS101/bob/empty.txt", "", monday.addSecs(60));
    handIn("root/CS101/alice/my notes.md", "notes", monday.addDays(1));
    handIn("root/CS101/carol/.upload-abc123", "half an upload", monday); // never collected
    QVERIFY(QDir().mkpath(path("root/CS101/dave"))); // a student with nothing handed in
    handIn("root/CS202/alice/other.txt", "another class", monday);
    writeFile("users", "alice:$y$x:Alice \"Al\" Example, PhD:CS101\nbob:$y$x:Bob:CS101\n");
    // Bob's essay was taken late; so were an earlier essay of his and a version that never
    // became current, which match none of his files now.
    QVERIFY(recordLate(path("root/CS101/bob"), "essay.txt", monday.addSecs(-5), std::nullopt));
    QVERIFY(recordLate(path("root/CS101/bob"), "essay.txt", monday, std::nullopt));
    QVERIFY(recordLate(path("root/CS101/bob"), "empty.txt", monday, std::nullopt));

    ProgramRun run = runProgram({"collect", "--root", path("root"), "--users", path("users"), "CS101", path("out")});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains("collected 3 files of 2 students"), run.err.constData());

    QCOMPARE(readFile("out/bob/essay.txt"), essay);
    QCOMPARE(QFileInfo(path("out/bob/essay.txt")).lastModified(), monday);
    QCOMPARE(readFile("out/alice/my notes.md"), QByteArray("notes"));
    QCOMPARE(QDir(path("out")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{"alice", "bob", "manifest.csv"}));
    auto iso = [](const QDateTime &t) { return t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODate).toLatin1(); };
    QCOMPARE(readFile("out/manifest.csv"),
             "user,full name,file,size,byte sum,handed in,late\n"
             "alice,\"Alice \"\"Al\"\" Example, PhD\",my notes.md,5,"
                 + QByteArray::number(wire::addToByteSum(0, "notes")) + ',' + iso(monday.addDays(1)) + ",no\n"
             "bob,Bob,empty.txt,0,0," + iso(monday.addSecs(60)) + ",no\n"
             "bob,Bob,essay.txt,70000," + QByteArray::number(wire::addToByteSum(0, essay)) + ',' + iso(monday) + ",yes\n");

    // Without a users file the names are left empty.
    run = runProgram({"collect", "--root", path("root"), "CS202", path("out2")});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(readFile("out2/manifest.csv").split('\n').value(1), "alice,,other.txt,13,"
             + QByteArray::number(wire::addToByteSum(0, "another class")) + ',' + iso(monday) + ",no");
}

void TestCourse::collectRefuses_data()
{
    QTest::addColumn<QStringList>("arguments"); // after the command
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("no root") << QStringList{"CS101", "OUT"} << QByteArray("usage");
    QTest::newRow("no folder") << QStringList{"--root", "ROOT", "CS101"} << QByteArray("usage");
    QTest::newRow("unknown class") << QStringList{"--root", "ROOT", "CS999", "OUT"} << QByteArray("no hand-ins for the class CS999");
    QTest::newRow("bad class name") << QStringList{"--root", "ROOT", "../CS101", "OUT"} << QByteArray("class");
    QTest::newRow("folder not empty") << QStringList{"--root", "ROOT", "CS101", "FULL"} << QByteArray("not an empty folder");
    QTest::newRow("folder is a file") << QStringList{"--root", "ROOT", "CS101", "USERS"} << QByteArray("not an empty folder");
    QTest::newRow("users file broken") << QStringList{"--root", "ROOT", "--users", "ROOT", "CS101", "OUT"} << QByteArray("root");
}

void TestCourse::collectRefuses()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);

    handIn("root/CS101/bob/essay.txt", "x", QDateTime::currentDateTime());
    writeFile("users", "bob:$y$x:Bob:CS101\n");
    writeFile("full/earlier.csv", "x");
    for (QString &argument : arguments) {
        argument.replace("ROOT", path("root")).replace("OUT", path("out")).replace("FULL", path("full"))
            .replace("USERS", path("users"));
    }
    const ProgramRun run = runProgram(QStringList{"collect"} + arguments);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(message), run.err.constData());
    QVERIFY(!QFileInfo::exists(path("out")));
    QCOMPARE(QDir(path("full")).entryList(QDir::Files), QStringList{"earlier.csv"});
}

void TestCourse::collectAllVersions()
{
    const Storage storage(path("root"));
    auto handIn = [&](const QByteArray &name, const QByteArray &bytes, bool late) {
        Result<std::unique_ptr<Upload>> upload = storage.beginUpload("CS101", "bob", name);
        QVERIFY(upload);
        if (late)
            (*upload)->markLate();
        QVERIFY((*upload)->write(bytes) && (*upload)->commit());
        QTest::qWait(5); // each version a time of its own
    };
    handIn("essay.txt", "first draft", true);
    handIn("notes.txt", "notes", false);
    handIn("essay.txt", "final essay", false);
    QVERIFY(storage.remove("CS101", "bob", "notes.txt"));

    QCOMPARE(runProgram({"collect", "--root", path("root"), "CS101", path("now")}).exitCode, 0);
    QCOMPARE(QDir(path("now/bob")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"essay.txt"});

    const ProgramRun run = runProgram({"collect", "--root", path("root"), "--all-versions", "CS101", path("all")});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains("collected 3 files of 1 students"), run.err.constData());
    QCOMPARE(readFile("all/bob/essay.txt"), QByteArray("final essay"));
    const QStringList history = QDir(path("all/bob/history")).entryList(QDir::Files, QDir::Name);
    QCOMPARE(history.size(), 2);
    QVERIFY(history[0].endsWith("-essay.txt") && history[1].endsWith("-notes.txt"));
    QCOMPARE(readFile("all/bob/history/" + history[0]), QByteArray("first draft"));
    QCOMPARE(readFile("all/bob/history/" + history[1]), QByteArray("notes"));
    // file and late of each line; the late version stays late after it was replaced.
    QStringList rows;
    for (const QByteArray &line : readFile("all/manifest.csv").split('\n').mid(1, 3))
        rows.append(QString::fromUtf8(line.split(',')[2] + ' ' + line.split(',')[6]));
    QCOMPARE(rows, (QStringList{"essay.txt no", "history/" + history[0] + " yes", "history/" + history[1] + " no"}));
}

// The server is killed at some moment while one client replaces the same file again and
// again: whatever the moment, the file is one version whole, every kept version is whole,
// and none is lost.
void TestCourse::killedServerLosesNoVersion()
{
    const Result<QByteArray> hash = hashPassword("pw", 1);
    QVERIFY(hash);
    writeFile("users", "bob:" + *hash + ":Bob:CS101\n");
    QList<QByteArray> versions;
    QByteArray script = "bob\r\npw\r\n";
    for (int i = 0; i < 300; ++i) {
        versions.append(patternedBytes(2000 + i, i));
        script += "PUT essay.txt\r\n" + wire::uploadStream(versions.last());
    }
    const QString folder = path("root/CS101/bob");

    for (int round = 0; round < 4; ++round) {
        QProcess server;
        QByteArray log;
        const quint16 port = startServerProgram(server, {"--users", path("users"), "--root", path("root")}, log);
        QVERIFY(port);

        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(5000));
        client.write(script);
        int verdicts = 0;
        const int killAfter = 20 + round * 25; // stored versions, from round to round further in
        while (verdicts < killAfter && client.waitForReadyRead(5000)) {
            while (client.canReadLine()) {
                if (client.readLine() == ".OK\r\n")
                    ++verdicts;
            }
        }
        server.kill(); // SIGKILL: no clean-up of any kind
        QVERIFY(server.waitForFinished(5000));

        const QByteArray current = readFile("root/CS101/bob/essay.txt");
        QVERIFY2(versions.contains(current), "the hand-in is no version whole");
        QSet<QByteArray> kept;
        for (const EarlierVersion &version : earlierVersions(folder)) {
            QFile file(version.path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            QVERIFY2(versions.contains(bytes), "a kept version is not whole");
            kept.insert(bytes);
        }
        // Each round sends the same versions in the same order: every one that was current
        // before the last is kept.
        const qsizetype last = versions.indexOf(current);
        for (qsizetype i = 0; i < last; ++i)
            QVERIFY2(kept.contains(versions[i]), qPrintable(QStringLiteral("version %1 of %2 lost").arg(i).arg(last)));
    }
}

QTEST_GUILESS_MAIN(TestCourse)
#include "tst_course.moc"
