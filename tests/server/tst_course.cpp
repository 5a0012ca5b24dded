// The course's commands as an instructor runs them, each as a child process on a real users
// file and storage root: their exit codes, what they print and what they leave on disk.
#include "server/accounts.h"
#include "programrun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace server;

// Drives the import, users and deluser commands against files in a temporary directory that is new
// for each test. Helpers write the input files and read back what the commands leave. The import
// test also loads the users file with Accounts in this process, so passwords the child printed to
// a file are checked against the hashes it stored. Refusals are tested by comparing the users file
// before and after, because a failed command must leave it byte for byte as it was.
class TestCourse final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void importAddsAndUpdatesStudents();
    void importRefusesABadRosterWritingNothing_data();
    void importRefusesABadRosterWritingNothing();
    void usersAndDeluser();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    void writeFile(const QString &name, const QByteArray &bytes) const;
    QByteArray readFile(const QString &name) const;
    // user -> password, from a passwords file the import wrote.
    QHash<QByteArray, QByteArray> passwordsIn(const QString &name) const;

    // Replaced by init(); path() dereferences it, so no helper may run before that.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestCourse::init()
{
    // Qt Test calls init() before every test function and every data row. The assignment destroys
    // the previous directory along with its files, so no row sees another's output.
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

QByteArray TestCourse::readFile(const QString &name) const
{
    QFile file(path(name));
    // The marker tells a file that can't be opened from an empty one, and makes a failed
    // comparison readable.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QHash<QByteArray, QByteArray> TestCourse::passwordsIn(const QString &name) const
{
    QHash<QByteArray, QByteArray> passwords;
    // split() gives at least one item even for empty bytes, so takeFirst() has something to take.
    // A missing file yields "<missing>", which is not the header, and so an empty hash.
    QList<QByteArray> lines = readFile(name).split('\n');
    if (lines.takeFirst() != "user,password")
        return {};
    for (const QByteArray &line : lines) {
        // The newline that ends the last row leaves an empty item after it.
        if (!line.isEmpty())
            passwords.insert(line.split(',').first(), line.split(',').last());
    }
    return passwords;
}

void TestCourse::importAddsAndUpdatesStudents()
{
    const Result<QByteArray> oldHash = hashPassword("alice's own", 1);
    QVERIFY(oldHash);
    // Alice starts with a known password, and a comment stands on each side of her line, so that
    // both a lost hash and a moved line would show.
    const QByteArray before = "# the course's students\nalice:" + *oldHash + ":Alice:CS101\n# keep me\n";
    writeFile("users", before);
    // Bob and Carol are new, while Alice changes her name and gains a class: hence 2 added and 1
    // updated. She is placed between them so that roster order differs from the order expected in
    // the users file. Both quoted fields hold commas that must not split them.
    writeFile("roster.csv", "user,full name,classes\n"
                            "bob,\"Bob, Jr.\",CS101\n"
                            "alice,Alice Example,\"CS101,CS202\"\n"
                            "carol,Carol,CS202\n");

    ProgramRun run = runProgram({"import", path("users"), path("roster.csv"), "--passwords", path("pw.csv")});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains("2 users added and 1 updated"), run.err.constData());

    struct stat info{};
    QCOMPARE(::stat(QFile::encodeName(path("pw.csv")).constData(), &info), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must
    // be exactly read and write for the owner.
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
    // Bob's password from the first run must still work after the second.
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
    // Bob, Alice and Carol: this time the existing accounts are listed too.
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

    // Placeholders stand for paths because this table is built before init() makes the directory
    // its rows will run in.
    const QStringList plain{"USERS", "ROSTER", "--passwords", "PW"};
    QTest::newRow("bad line") << QByteArray("user,full name,classes\nalice,A,CS1\nbob,B\ncarol,C,CS1\n") << plain
                              << QByteArray("line 3: expected 3 fields");
    QTest::newRow("line of a broken quote") << QByteArray("alice,A,CS1\nbob,\"B,CS1\ncarol,C,CS1\n") << plain
                                            << QByteArray("line 2: a quoted field is never closed");
    QTest::newRow("empty roster") << QByteArray("user,full name,classes\n") << plain << QByteArray("no students");
    // An empty roster makes the test write no roster file; the message must contain the missing
    // file's name.
    QTest::newRow("roster missing") << QByteArray() << QStringList{"USERS", "NONE", "--passwords", "PW"}
                                    << QByteArray("none");
    QTest::newRow("no passwords file named") << QByteArray("alice,A,CS1\n") << QStringList{"USERS", "ROSTER"}
                                             << QByteArray("usage");
    QTest::newRow("broken users file") << QByteArray("alice,A,CS1\n") << QStringList{"BROKEN", "ROSTER", "--passwords", "PW"}
                                       << QByteArray("line 1");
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
    // QFETCH made a copy, so filling in the paths leaves the table's row alone.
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

void TestCourse::usersAndDeluser()
{
    // No users file exists yet, so this import has to create it. Zed comes first here but last in
    // the listing below, and his doubled quotes and comma must survive the round trip.
    writeFile("roster.csv", "zed,\"Zed \"\"Z\"\" Last, Esq.\",CS101\nalice,Alice,\"CS101,CS202\"\n");
    QCOMPARE(runProgram({"import", path("users"), path("roster.csv"), "--passwords", path("pw.csv")}).exitCode, 0);

    ProgramRun run = runProgram({"users", path("users")});
    QCOMPARE(run.exitCode, 0);
    // The same form as a roster, so that it can be edited and imported again; never a hash.
    QCOMPARE(run.out, QByteArray("user,full name,classes\n"
                                 "alice,Alice,\"CS101,CS202\"\n"
                                 "zed,\"Zed \"\"Z\"\" Last, Esq.\",CS101\n"));
    // "$y$" is the prefix crypt gives yescrypt hashes.
    QVERIFY(!run.out.contains("$y$") && !run.err.contains("$y$"));

    run = runProgram({"deluser", path("users"), "alice"});
    QCOMPARE(run.exitCode, 0);
    // Two newlines: the header and Zed.
    QCOMPARE(runProgram({"users", path("users")}).out.count('\n'), 2);
    const QByteArray users = readFile("users");
    // In turn: a user already deleted, no user named, and a users file that doesn't exist, for
    // each command.
    for (const QStringList &bad : {QStringList{"deluser", path("users"), "alice"}, QStringList{"deluser", path("users")},
                                   QStringList{"deluser", path("none"), "zed"}, QStringList{"users", path("none")}}) {
        run = runProgram(bad);
        QCOMPARE(run.exitCode, 2);
        QVERIFY(!run.err.isEmpty());
    }
    QCOMPARE(readFile("users"), users);
}

// The guiless main needs no display. The moc include is required because the Q_OBJECT class is
// defined in a source file.
QTEST_GUILESS_MAIN(TestCourse)
#include "tst_course.moc"
