// The course's commands as an instructor runs them, each as a child process on a real users
// file and storage root: their exit codes, what they print and what they leave on disk.
#include "server/accounts/accounts.h"
#include "server/course/csv.h"
#include "server/storage/latedayledger.h"
#include "server/storage/storage.h"
#include "server/storage/versions.h"
#include "wire/hexcodec.h"
#include "wire/uploadstream.h"
#include "programrun.h"
#include "testbytes.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QRegularExpression>
#include <QTimeZone>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace server;

static QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// Qt Test calls the private slots in the order declared, and a slot with a _data twin once per row
// of it. A test lays out users, roster, classes and root files through the helpers, runs the
// server program as a child, then compares its exit code, output and the files left. QVERIFY and
// QCOMPARE by default leave just the function they stand in, so after a failed check inside a
// helper the test is marked failed but runs on.
class TestCourse final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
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
    void collectForgivesWhatTheTimesNowAllow();
    void killedServerLosesNoVersion();
    void collectNamesCannotClash_data();
    void collectNamesCannotClash();
    void manifestCellsAreText_data();
    void manifestCellsAreText();
    void collectListsWhoHandedInNothing();
    void collectOutputIsPrivate_data();
    void collectOutputIsPrivate();
    void collectFollowsNoLinkInTheRoot();
    void collectGoesOnPastAnUnreadableFile();
    void usersFileCommandsLoseNothingInParallel();
    void usersFileKeepsItsModeAndGroup();
    void importCountsOnlyRealChanges();
    void importShowsProgressOnATerminal();
    void teamsAndLateDaysInTheCollection();
    void remindListsWhoHandedInNothing();
    void checkReportsEveryFault_data();
    void checkReportsEveryFault();

private:
    // Names are relative to the test's temporary folder; QTemporaryDir::filePath gives an empty
    // string for an absolute one.
    QString path(const QString &name) const { return m_dir->filePath(name); }
    void writeFile(const QString &name, const QByteArray &bytes) const;
    // A hand-in as the server leaves it, handed in at `sent`.
    void handIn(const QString &name, const QByteArray &bytes, const QDateTime &sent) const;
    QByteArray readFile(const QString &name) const;
    // user -> password, from a passwords file the import wrote.
    QHash<QByteArray, QByteArray> passwordsIn(const QString &name) const;

    // Every entry under `name`, hidden ones included, relative to it and sorted.
    QStringList treeOf(const QString &name) const;
    // Hands in `bytes` as the server does, through the storage.
    void store(const QByteArray &cls, const Owner &owner, const QByteArray &name, const QByteArray &bytes) const;
    // Sets the late days the owner has spent on `cls`, its own or those of `pool`.
    void spend(const QByteArray &cls, const QByteArray &pool, const Owner &owner, int days) const;

    // Held by pointer so that init() can put a new folder in its place; destroying the old
    // QTemporaryDir removes that folder with what the last test left in it.
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Runs once, before the first test. The children inherit TZ from this process, and tzset makes the
// C library here take it up too, so local times built in a test and those a command prints have
// the same offset.
void TestCourse::initTestCase()
{
    // The course's programs run in a zone with a clock change (see checkReportsEveryFault).
    qputenv("TZ", "Europe/Berlin");
    ::tzset();
}

// Runs before every test and every data row, so no row sees the users file, root or output folder
// of another.
void TestCourse::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// Makes the parent folders as needed and replaces a file that is there, since WriteOnly truncates.
// The file is closed when this returns, so a child started next reads all the bytes.
void TestCourse::writeFile(const QString &name, const QByteArray &bytes) const
{
    QVERIFY(QDir().mkpath(QFileInfo(path(name)).absolutePath()));
    QFile file(path(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Writes first and sets the time last, because a later write would move the modification time
// again. That time is what collect reports as the moment of the hand-in.
void TestCourse::handIn(const QString &name, const QByteArray &bytes, const QDateTime &sent) const
{
    writeFile(name, bytes);
    QFile file(path(name));
    // ReadWrite, since WriteOnly would empty the file just written; setFileTime needs the file
    // open.
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(sent, QFileDevice::FileModificationTime));
}

QStringList TestCourse::treeOf(const QString &name) const
{
    QStringList entries;
    // Links are listed but not entered, as FollowSymlinks is not given, and System makes dangling
    // links show as well. A missing folder gives an empty list.
    QDirIterator it(path(name), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(path(name)).relativeFilePath(it.next());
    // The iterator promises no order, so sorting is what lets two listings be compared, as
    // collectRefuses does before and after a run.
    entries.sort();
    return entries;
}

// Goes through the same steps for a new file and a replacement: begin, write, commit. Storing
// twice under one name therefore leaves the second bytes as the current file and the first in the
// history, which several tests rely on.
void TestCourse::store(const QByteArray &cls, const Owner &owner, const QByteArray &name, const QByteArray &bytes) const
{
    const Storage storage(path("root"));
    Result<std::unique_ptr<Upload>> upload = storage.beginUpload(cls, owner, name);
    QVERIFY2(upload, qPrintable(upload.error()));
    QVERIFY((*upload)->write(bytes));
    const Result<QList<DroppedVersion>> committed = (*upload)->commit();
    QVERIFY2(committed, qPrintable(committed.error()));
    // Versions are told apart by a time in milliseconds, as in 20270118T093005.120, so two commits
    // in the same millisecond must not happen here.
    QTest::qWait(2); // each version a time of its own
}

void TestCourse::spend(const QByteArray &cls, const QByteArray &pool, const Owner &owner, int days) const
{
    const Storage storage(path("root"));
    // The callback ignores the days already spent and returns the new number, so a second call
    // with 2 leaves 2, not 4. The class is given twice: once in the key with pool and owner, once
    // as the class the days are spent on.
    const Result<SpentDays> spent = changeSpentDays(storage, {cls, pool, owner}, cls, [days](const SpentDays &) {
        return std::optional<int>(days);
    });
    QVERIFY2(spent, qPrintable(spent.error()));
}

// A file that cannot be opened reads as "<missing>", so a comparison with an empty file fails and
// shows why, where an empty array would let it pass.
QByteArray TestCourse::readFile(const QString &name) const
{
    QFile file(path(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Splits on plain commas and takes the first and last piece, which holds for names and passwords
// without commas or quotes. A missing file or a wrong header gives an empty hash, so the size
// checks in the callers fail.
QHash<QByteArray, QByteArray> TestCourse::passwordsIn(const QString &name) const
{
    QHash<QByteArray, QByteArray> passwords;
    // split gives at least one piece even for empty input, so takeFirst below has something to
    // take.
    QList<QByteArray> lines = readFile(name).split('\n');
    if (lines.takeFirst() != "user,password")
        return {};
    for (const QByteArray &line : lines) {
        // The newline that ends the file leaves an empty last piece, which is no entry.
        if (!line.isEmpty())
            passwords.insert(line.split(',').first(), line.split(',').last());
    }
    return passwords;
}

// Four imports of one roster in turn: the first adds and updates, the second finds nothing new,
// the third is refused because its passwords file exists, and the fourth resets. Each step starts
// from the users file the one before left.
void TestCourse::importAddsAndUpdatesStudents()
{
    const Result<QByteArray> oldHash = hashPassword("alice's own", 1);
    QVERIFY(oldHash);
    // Alice stands between two comments, and the roster below names bob before her. Her place
    // afterwards thus shows that her line was replaced and not removed and added at the end.
    const QByteArray before = "# the course's students\nalice:" + *oldHash + ":Alice:CS101\n# keep me\n";
    writeFile("users", before);
    writeFile("roster.csv", "user,full name,classes\n"
                            "bob,\"Bob, Jr.\",CS101\n"
                            "alice,Alice Example,\"CS101,CS202\"\n"
                            "carol,Carol,CS202\n");

    ProgramRun run = runProgram({"import", path("users"), path("roster.csv"), "--passwords", path("pw.csv")});
    QCOMPARE(run.exitCode, 0);
    // Bob and carol are new; alice counts as updated because her full name and her classes both
    // differ from her line.
    QVERIFY2(run.err.contains("2 users added, 1 updated and 0 unchanged"), run.err.constData());

    struct stat info{};
    QCOMPARE(::stat(QFile::encodeName(path("pw.csv")).constData(), &info), 0);
    // The file holds passwords in clear, so its owner alone may read it. The mask 07777 drops the
    // file type bits of st_mode and keeps the permissions.
    QCOMPARE(info.st_mode & 07777, mode_t(0600));
    const QHash<QByteArray, QByteArray> passwords = passwordsIn("pw.csv");
    QCOMPARE(passwords.keys().size(), 2); // the new students only
    // value gives an empty array for a user who is not there, so this fails as well when bob has
    // no password at all.
    QVERIFY(passwords.value("bob").size() >= 12);
    QVERIFY(passwords.value("bob") != passwords.value("carol"));

    Accounts accounts;
    QVERIFY(accounts.load(path("users")));
    QCOMPARE(accounts.size(), 3);
    QVERIFY(accounts.check("alice", "alice's own")); // her hash was kept
    QCOMPARE(accounts.find("alice")->classes, (QList<QByteArray>{"CS101", "CS202"}));
    QCOMPARE(accounts.find("bob")->fullName, QByteArray("Bob, Jr."));
    // Ties the two outputs together: the password written in clear must be the one whose hash went
    // into the users file, or the student could not log in.
    QVERIFY(accounts.check("bob", passwords.value("bob")));
    QVERIFY(accounts.check("carol", passwords.value("carol")));
    // Alice's line is replaced where it stood, the comments stay, new students come last.
    const QList<QByteArray> lines = readFile("users").split('\n');
    QCOMPARE(lines[0], QByteArray("# the course's students"));
    // Comparing with the old hash shows that an update changes name and classes and leaves the
    // password part as it was.
    QVERIFY(lines[1].startsWith("alice:" + *oldHash + ":Alice Example:CS101,CS202"));
    QCOMPARE(lines[2], QByteArray("# keep me"));
    QVERIFY(lines[3].startsWith("bob:") && lines[4].startsWith("carol:"));

    // Again with the same passwords file: nobody new, so nothing to write there.
    run = runProgram({"import", path("users"), path("roster.csv"), "--passwords", path("pw.csv")});
    // The passwords file exists already, yet the run succeeds because there is no password to
    // write. The reset further down names the same file and is refused, since it has some.
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains("no new passwords"), run.err.constData());
    QVERIFY(!run.err.contains('\r')); // no progress where standard error is no terminal
    QVERIFY(accounts.load(path("users")));
    QVERIFY(accounts.check("bob", passwords.value("bob")));

    // Resetting makes new passwords for everyone on the roster, but not into a file that
    // may hold passwords not yet handed out.
    const QByteArray users = readFile("users");
    run = runProgram({"import", path("users"), path("roster.csv"), "--passwords", path("pw.csv"), "--reset-passwords"});
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains("exists"), run.err.constData());
    // The refusal has to come before the users file is replaced. Otherwise the stored hashes would
    // belong to passwords that were written nowhere.
    QCOMPARE(readFile("users"), users);
    run = runProgram({"import", path("users"), path("roster.csv"), "--passwords", path("pw2.csv"), "--reset-passwords"});
    QCOMPARE(run.exitCode, 0);
    const QHash<QByteArray, QByteArray> reset = passwordsIn("pw2.csv");
    // Three, where the first import wrote two: a reset covers alice as well, though she was
    // enrolled before the roster came.
    QCOMPARE(reset.size(), 3);
    QVERIFY(accounts.load(path("users")));
    QVERIFY(accounts.check("alice", reset.value("alice")));
    // A reset replaces the old password and does not add a second one that also works.
    QVERIFY(!accounts.check("alice", "alice's own"));
}

// Each row is a roster, a command line and a piece of the expected message. The capital words in
// the arguments are replaced by paths in the test, because the temporary folder does not exist in
// a form known here.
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
    // An empty roster array means that no roster file is written. The expected "none" is the name
    // of the missing file, which the message has to contain.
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

// Every row must end with exit status 2 and both files untouched: an import that stopped halfway
// would leave students without passwords or passwords without students.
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
        // The words to replace are in capitals, so an option such as --passwords stays as it is.
        // Arguments without one of them pass through unchanged.
        argument.replace("USERS", path("users")).replace("BROKEN", path("broken")).replace("ROSTER", path("roster.csv"))
            .replace("NONE", path("none")).replace("PW", path("pw.csv"));
    }
    const ProgramRun run = runProgram(QStringList{"import"} + arguments);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(message), run.err.constData());
    QCOMPARE(readFile("users"), users);
    // The passwords file must not be left behind either: its mere existence would make the next
    // import with new passwords refuse to run.
    QVERIFY(!QFileInfo::exists(path("pw.csv")));
}

// A course whose students log in with the university's accounts: the users file says who is
// enrolled, PAM checks the passwords, and no password is made or asked for.
void TestCourse::pamAccountsNeedNoPassword()
{
    // Alice starts with a real password hash, so the import has to turn an existing account into a
    // PAM one as well as add bob as one.
    const Result<QByteArray> aliceHash = hashPassword("alice's own", 1);
    QVERIFY(aliceHash);
    writeFile("users", "alice:" + *aliceHash + ":Alice:CS101\n");
    writeFile("roster.csv", "alice,Alice Example,CS101\nbob,Bob,\"CS101,CS202\"\n");

    ProgramRun run = runProgram({"import", path("users"), path("roster.csv"), "--pam"});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains("1 users added, 1 updated and 0 unchanged") && run.err.contains("checked through PAM"),
             run.err.constData());
    // Just the two files written for the import are there, so no passwords file was made under any
    // name. The filter leaves out hidden entries, so a hidden file would not show here.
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
    // Alice has no password in the file, being a PAM account, and needs none; dave is the one name
    // that gets one. Bob and carol are missing from this roster, which is no fault.
    QCOMPARE(passwordsIn("pw.csv").keys(), QList<QByteArray>{"dave"});
    Accounts accounts;
    QVERIFY(accounts.load(path("users")));
    // An import without --pam must not turn her back into an account with a password of its own,
    // though the roster names her.
    QCOMPARE(accounts.find("alice")->hash, QByteArray(PamHash));
    QVERIFY(accounts.check("dave", passwordsIn("pw.csv").value("dave")));
}

// The listing is checked against the exact bytes, then one student is removed and four bad calls
// must each fail and leave the file as it was.
void TestCourse::usersAndDeluser()
{
    // The name has a comma and doubled quotes, so it must be read, stored and written out again
    // without loss: "Zed ""Z"" Last, Esq." is the name Zed "Z" Last, Esq. The roster has zed
    // first, while the listing comes out by user name.
    writeFile("roster.csv", "zed,\"Zed \"\"Z\"\" Last, Esq.\",CS101\nalice,Alice,\"CS101,CS202\"\n");
    QCOMPARE(runProgram({"import", path("users"), path("roster.csv"), "--passwords", path("pw.csv")}).exitCode, 0);

    ProgramRun run = runProgram({"users", path("users")});
    QCOMPARE(run.exitCode, 0);
    // The same form as a roster, so that it can be edited and imported again; never a hash.
    QCOMPARE(run.out, QByteArray("user,full name,classes\n"
                                 "alice,Alice,\"CS101,CS202\"\n"
                                 "zed,\"Zed \"\"Z\"\" Last, Esq.\",CS101\n"));
    // The hashes of crypt's yescrypt method begin with $y$, so finding none in either stream shows
    // that no stored hash is printed.
    QVERIFY(!run.out.contains("$y$") && !run.err.contains("$y$"));

    run = runProgram({"deluser", path("users"), "alice"});
    QCOMPARE(run.exitCode, 0);
    // Two line ends: the header and zed.
    QCOMPARE(runProgram({"users", path("users")}).out.count('\n'), 2);
    const QByteArray users = readFile("users");
    // In turn: a user already removed, a missing user argument, a users file that does not exist
    // for deluser, and the same for users.
    for (const QStringList &bad : {QStringList{"deluser", path("users"), "alice"}, QStringList{"deluser", path("users")},
                                   QStringList{"deluser", path("none"), "zed"}, QStringList{"users", path("none")}}) {
        run = runProgram(bad);
        QCOMPARE(run.exitCode, 2);
        QVERIFY(!run.err.isEmpty());
    }
    QCOMPARE(readFile("users"), users);
}

// Covers what counts as a hand-in, how a copy keeps its time, how lateness is matched and the
// exact text of the manifest, which other programs read by column.
void TestCourse::collectCopiesAClassWithItsManifest()
{
    const QDateTime monday(QDate(2027, 1, 18), QTime(9, 30, 5));
    const QByteArray essay = patternedBytes(70000, 1); // more than one block of the copy
    handIn("root/CS101/bob/essay.txt", essay, monday);
    // A file of no bytes is a hand-in like any other and gets its line, with size 0 and byte sum
    // 0.
    handIn("root/CS101/bob/empty.txt", "", monday.addSecs(60));
    handIn("root/CS101/alice/my notes.md", "notes", monday.addDays(1));
    handIn("root/CS101/carol/.upload-abc123", "half an upload", monday); // never collected
    QVERIFY(QDir().mkpath(path("root/CS101/dave"))); // a student with nothing handed in
    handIn("root/CS202/alice/other.txt", "another class", monday);
    writeFile("users", "alice:$y$x:Alice \"Al\" Example, PhD:CS101\nbob:$y$x:Bob:CS101\n");
    // Bob's essay was taken late; so were an earlier essay of his and a version that never
    // became current, which match none of his files now.
    const Fd bob(::open(QFile::encodeName(path("root/CS101/bob")).constData(), O_RDONLY | O_DIRECTORY));
    QVERIFY(bob);
    // A late record is matched by file name and time in milliseconds. The essay is from 09:30:05,
    // so the record for 09:30:00 does not touch it and the next one does. The record for empty.txt
    // says 09:30:05 while the file is from 09:31:05, so that file is not late.
    QVERIFY(recordLate(bob.get(), "essay.txt", monday.addSecs(-5).toMSecsSinceEpoch(), std::nullopt));
    QVERIFY(recordLate(bob.get(), "essay.txt", monday.toMSecsSinceEpoch(), std::nullopt));
    QVERIFY(recordLate(bob.get(), "empty.txt", monday.toMSecsSinceEpoch(), std::nullopt));

    ProgramRun run = runProgram({"collect", "--root", path("root"), "--users", path("users"), "CS101", path("out")});
    QCOMPARE(run.exitCode, 0);
    // Bob has two files and alice one. Carol's unfinished upload and dave's empty folder add
    // neither a file nor a student.
    QVERIFY2(run.err.contains("collected 3 files of 2 students"), run.err.constData());

    QCOMPARE(readFile("out/files/bob/essay.txt"), essay);
    // The copy carries the time of the hand-in, not that of the collecting, so whoever marks it
    // can see it without the manifest.
    QCOMPARE(QFileInfo(path("out/files/bob/essay.txt")).lastModified(), monday);
    QCOMPARE(readFile("out/files/alice/my notes.md"), QByteArray("notes"));
    // Hidden entries are listed too, so a temporary file left in the output would fail this.
    QCOMPARE(QDir(path("out")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{"files", "manifest.csv", "missing.csv"}));
    QCOMPARE(QDir(path("out/files")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{"alice", "bob"}));
    // A local QDateTime prints in ISO form without its offset. Turning it into a time with a fixed
    // offset first gives 2027-01-18T09:30:05+01:00, which is clear in any zone.
    auto iso = [](const QDateTime &t) { return t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODate).toLatin1(); };
    // Lines come by user and then by file name, so empty.txt stands before essay.txt though it was
    // handed in later. A single student's line ends in three empty cells, for team, members and
    // late days.
    QCOMPARE(readFile("out/manifest.csv"),
             "user,full name,file,size,byte sum,handed in,late,copy,sha256,team,members,late days\n"
             "alice,\"Alice \"\"Al\"\" Example, PhD\",my notes.md,5,"
                 + QByteArray::number(wire::addToByteSum(0, "notes")) + ',' + iso(monday.addDays(1))
                 + ",no,files/alice/my notes.md," + sha256("notes") + ",,,\n"
             "bob,Bob,empty.txt,0,0," + iso(monday.addSecs(60)) + ",no,files/bob/empty.txt,"
                 // The SHA-256 of nothing, as sha256sum prints it.
                 "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855,,,\n"
             "bob,Bob,essay.txt,70000," + QByteArray::number(wire::addToByteSum(0, essay)) + ',' + iso(monday)
                 + ",yes,files/bob/essay.txt," + sha256(essay) + ",,,\n");
    QCOMPARE(readFile("out/missing.csv"), QByteArray("user,full name\n")); // both enrolled handed in

    // Without a users file the names are left empty, and nobody is known to be missing.
    run = runProgram({"collect", "--root", path("root"), "CS202", path("out2")});
    QCOMPARE(run.exitCode, 0);
    // value(1) gives an empty array if the manifest has no second line, so the comparison fails
    // where an index would be out of range. The second cell is empty, as no users file gave a full
    // name.
    QCOMPARE(readFile("out2/manifest.csv").split('\n').value(1), "alice,,other.txt,13,"
             + QByteArray::number(wire::addToByteSum(0, "another class")) + ',' + iso(monday) + ",no,files/alice/other.txt,"
                 + sha256("another class") + ",,,");
    QVERIFY(!QFileInfo::exists(path("out2/missing.csv")));
}

// The rows name wrong arguments, output folders that may not be written to and class folders that
// may not be read. Capital words are replaced by paths in the test.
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
    // The root folder is given as the users file, which cannot be read as a file, and the message
    // has to name it.
    QTest::newRow("users file broken") << QStringList{"--root", "ROOT", "--users", "ROOT", "CS101", "OUT"} << QByteArray("root");
    QTest::newRow("folder is a link") << QStringList{"--root", "ROOT", "CS101", "LINK_TO_EMPTY"}
                                      << QByteArray("is a symbolic link");
    // An output folder under the root would be taken for something handed in, here for a file of
    // bob's, so it is refused before it is made.
    QTest::newRow("folder inside the root") << QStringList{"--root", "ROOT", "CS101", "ROOT/CS101/bob/out"}
                                            << QByteArray("is inside the storage root");
    QTest::newRow("the root itself") << QStringList{"--root", "ROOT", "CS101", "ROOT"} << QByteArray("is inside the storage root");
    // The path itself does not begin with the root's, so this is found just by following the link
    // first.
    QTest::newRow("inside the root through a link") << QStringList{"--root", "ROOT", "CS101", "VIA_LINK/out"}
                                                    << QByteArray("is inside the storage root");
    QTest::newRow("class folder a link") << QStringList{"--root", "ROOT", "CS303", "OUT"} << QByteArray("symbolic link");
    // An unknown group must be found before anything is copied, or the output would exist without
    // the access that was asked for.
    QTest::newRow("unknown group") << QStringList{"--root", "ROOT", "--group", "no-such-group-here", "CS101", "OUT"}
                                   << QByteArray("--group");
}

// The same files are laid out for every row, so a row differs from the others just in its command
// line. Whatever the reason, a refusal is exit status 2 and leaves output, root and the linked
// folder as they were.
void TestCourse::collectRefuses()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);

    handIn("root/CS101/bob/essay.txt", "x", QDateTime::currentDateTime());
    writeFile("users", "bob:$y$x:Bob:CS101\n");
    writeFile("full/earlier.csv", "x");
    QVERIFY(QDir().mkpath(path("empty")));
    QVERIFY(QFile::link(path("empty"), path("link-to-empty")));
    QVERIFY(QFile::link(path("root"), path("link-to-root")));
    QVERIFY(QDir().mkpath(path("elsewhere/CS303/bob")));
    QVERIFY(QFile::link(path("elsewhere/CS303"), path("root/CS303")));
    // Part of an argument may be replaced: in ROOT/CS101/bob/out the first word becomes the root's
    // path and the small letters at the end stay.
    for (QString &argument : arguments) {
        argument.replace("ROOT", path("root")).replace("OUT", path("out")).replace("FULL", path("full"))
            .replace("USERS", path("users")).replace("LINK_TO_EMPTY", path("link-to-empty"))
            .replace("VIA_LINK", path("link-to-root"));
    }
    // Taken after the links are made and before the run, so any entry that collect adds to the
    // root shows as a difference.
    const QStringList root = treeOf("root");
    const ProgramRun run = runProgram(QStringList{"collect"} + arguments);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(message), run.err.constData());
    QVERIFY(!QFileInfo::exists(path("out")));
    QCOMPARE(QDir(path("full")).entryList(QDir::Files), QStringList{"earlier.csv"});
    QCOMPARE(treeOf("root"), root); // nothing made in the root
    // The folder behind the link has to be empty still: a collect that followed the link would
    // have filled it.
    QCOMPARE(treeOf("empty"), QStringList());
}

// Lateness is what the server recorded, unless the classes file given to collect puts the
// student's closing time after the hand-in: an extension granted once the doctor's note came.
void TestCourse::collectForgivesWhatTheTimesNowAllow()
{
    // Both students hand in at the same moment and both are recorded late, so any difference in
    // the result comes from the classes file alone.
    const QDateTime monday(QDate(2027, 1, 18), QTime(9, 30, 5));
    for (const char *user : {"alice", "bob"}) {
        const QString file = QStringLiteral("root/CS101/%1/essay.txt").arg(QLatin1String(user));
        handIn(file, user, monday);
        const Fd folder(::open(QFile::encodeName(path("root/CS101/") + QLatin1String(user)).constData(),
                               O_RDONLY | O_DIRECTORY));
        QVERIFY(recordLate(folder.get(), "essay.txt", monday.toMSecsSinceEpoch(), std::nullopt));
    }
    // The class closes on the 17th at 23:59, so a hand-in on the 18th at 09:30:05 is late for
    // alice. Bob's own closing time is the 18th at 12:00, after his hand-in, so his turns to "no".
    // The check names a program that does not exist and must not stop the collecting.
    writeFile("classes", "CS101 closes 2027-01-17T23:59\nCS101 late-until 2027-01-19T23:59\n"
                         "CS101 extend bob 2027-01-18T12:00\n# and a check, which collect does not try\n"
                         "CS101 check /nonexistent/check\n");
    // Gives "user late" for each line of a manifest, from columns 0 and 6, without the header. A
    // manifest that cannot be parsed gives an empty list, so the comparison fails and nothing is
    // read from a failed result.
    auto lateColumn = [this](const QString &out) {
        QByteArrayList late;
        const Result<QList<csv::Record>> manifest = csv::parse(readFile(out + "/manifest.csv"));
        for (const csv::Record &record : manifest ? manifest->mid(1) : QList<csv::Record>())
            late << record.fields[0] + ' ' + record.fields[6];
        return late;
    };
    // Without --classes the records decide alone and both stay late. The root is not changed by a
    // collect, so the second run below starts from the same records.
    QCOMPARE(runProgram({"collect", "--root", path("root"), "CS101", path("as-recorded")}).exitCode, 0);
    QCOMPARE(lateColumn("as-recorded"), (QByteArrayList{"alice yes", "bob yes"}));
    QCOMPARE(runProgram({"collect", "--root", path("root"), "--classes", path("classes"), "CS101", path("out")}).exitCode,
             0);
    QCOMPARE(lateColumn("out"), (QByteArrayList{"alice yes", "bob no"}));

    // An extension needs a closing time to extend. The error must stop the run before the output
    // folder is made, as a manifest with wrong lateness could be taken for a good one.
    writeFile("classes", "CS101 extend bob 2027-01-18T12:00\n");
    const ProgramRun bad = runProgram({"collect", "--root", path("root"), "--classes", path("classes"), "CS101",
                                       path("bad")});
    QCOMPARE(bad.exitCode, 2);
    QVERIFY2(bad.err.contains("line 1: an extension without a closing time for CS101; nothing collected"),
             bad.err.constData());
    QVERIFY(!QFileInfo::exists(path("bad")));
}

// Leaves bob with one current file and two kept versions, then collects twice: once for what is
// current and once with the history.
void TestCourse::collectAllVersions()
{
    const Storage storage(path("root"));
    // Like store(), but able to mark an upload late. The mark is set before commit, so that it is
    // there when the version is stored.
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
    // Removing the current file moves it to the history, so notes.txt is collected with
    // --all-versions and not without.
    QVERIFY(storage.remove("CS101", "bob", "notes.txt"));

    QCOMPARE(runProgram({"collect", "--root", path("root"), "CS101", path("now")}).exitCode, 0);
    // The default output has neither the removed file nor a history folder: an instructor who does
    // not ask for versions does not meet any.
    QCOMPARE(QDir(path("now/files/bob")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"essay.txt"});
    QVERIFY(!QFileInfo::exists(path("now/history")));

    const ProgramRun run = runProgram({"collect", "--root", path("root"), "--all-versions", "CS101", path("all")});
    QCOMPARE(run.exitCode, 0);
    // Three files: the current essay, its first draft and the removed notes.
    QVERIFY2(run.err.contains("collected 3 files of 1 students"), run.err.constData());
    QCOMPARE(readFile("all/files/bob/essay.txt"), QByteArray("final essay"));
    // In the history a file name is a folder that holds its versions. Versions of different files
    // thus cannot meet, and the names below it are read from the disk since they depend on the
    // time.
    QCOMPARE(QDir(path("all/history/bob")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
             (QStringList{"essay.txt", "notes.txt"}));
    const QStringList essays = QDir(path("all/history/bob/essay.txt")).entryList(QDir::Files);
    const QStringList notes = QDir(path("all/history/bob/notes.txt")).entryList(QDir::Files);
    QCOMPARE(essays.size(), 1);
    QCOMPARE(notes.size(), 1);
    QCOMPARE(readFile("all/history/bob/essay.txt/" + essays[0]), QByteArray("first draft"));
    QCOMPARE(readFile("all/history/bob/notes.txt/" + notes[0]), QByteArray("notes"));
    // file, late and copy of each line; the late version stays late after it was replaced.
    QStringList rows;
    // mid(1, 3) takes the lines after the header and leaves out the empty piece after the last
    // newline. A plain split on commas does here, as none of these cells is quoted.
    for (const QByteArray &line : readFile("all/manifest.csv").split('\n').mid(1, 3))
        rows.append(QString::fromUtf8(line.split(',')[2] + ' ' + line.split(',')[6] + ' ' + line.split(',')[7]));
    QCOMPARE(rows, (QStringList{"essay.txt no files/bob/essay.txt", "essay.txt yes history/bob/essay.txt/" + essays[0],
                                "notes.txt no history/bob/notes.txt/" + notes[0]}));
}

// The server is killed at some moment while one client replaces the same file again and
// again: whatever the moment, the file is one version whole, every kept version is whole,
// and none is lost.
void TestCourse::killedServerLosesNoVersion()
{
    // The hash is a real one because this test logs in to a running server, unlike those that just
    // collect.
    const Result<QByteArray> hash = hashPassword("pw", 1);
    QVERIFY(hash);
    writeFile("users", "bob:" + *hash + ":Bob:CS101\n");
    QList<QByteArray> versions;
    QByteArray script = "bob\r\npw\r\n";
    for (int i = 0; i < 300; ++i) {
        // The sizes run from 2000 to 2299 bytes, so no two versions are equal. The bytes found on
        // disk therefore say which version they are.
        versions.append(patternedBytes(2000 + i, i));
        script += "PUT essay.txt\r\n" + wire::uploadStream(versions.last());
    }
    const QString folder = path("root/CS101/bob");

    // The root stays from round to round, so every server after the first starts on what a killed
    // one left, and its history has to hold up as well.
    for (int round = 0; round < 4; ++round) {
        QProcess server;
        QByteArray log;
        // No limit on the history: every version is to be found in it.
        const quint16 port = startServerProgram(server, {"--users", path("users"), "--root", path("root"),
                                                         "--keep-versions", "0", "--max-history-bytes", "0"}, log);
        // The port is 0 when the server did not come up, and there is nothing to connect to then.
        QVERIFY(port);

        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(client.waitForConnected(5000));
        // The whole script is queued at once without waiting for answers, so uploads are under way
        // in the server when it is killed. The socket sends on while waitForReadyRead runs.
        client.write(script);
        int verdicts = 0;
        // The kill comes after 20, 45, 70 and 95 stored versions. The server may be further on by
        // then, since answers can still be on their way, so the test takes the number from the
        // disk and not from this count.
        const int killAfter = 20 + round * 25; // stored versions, from round to round further in
        while (verdicts < killAfter && client.waitForReadyRead(5000)) {
            // One wake-up can bring several answers, and all complete lines have to be taken
            // before waiting again, or the count would lag behind.
            while (client.canReadLine()) {
                if (client.readLine() == ".OK\r\n")
                    ++verdicts;
            }
        }
        server.kill(); // SIGKILL: no clean-up of any kind
        QVERIFY(server.waitForFinished(5000));

        const QByteArray current = readFile("root/CS101/bob/essay.txt");
        // A file cut short or mixed from two uploads equals none of the versions sent.
        QVERIFY2(versions.contains(current), "the hand-in is no version whole");
        // A set, because later rounds store the same bytes again and a version may then be kept
        // more than once.
        QSet<QByteArray> kept;
        for (const EarlierVersion &version : earlierVersions(folder)) {
            QFile file(folder + "/.history/" + QString::fromUtf8(version.keptAs));
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray bytes = file.readAll();
            QVERIFY2(versions.contains(bytes), "a kept version is not whole");
            kept.insert(bytes);
        }
        // Each round sends the same versions in the same order: every one that was current
        // before the last is kept.
        const qsizetype last = versions.indexOf(current);
        // If version 50 is current, versions 0 to 49 must each be in the history. Nothing is
        // claimed about later ones, whose uploads the kill may have cut off.
        for (qsizetype i = 0; i < last; ++i)
            QVERIFY2(kept.contains(versions[i]), qPrintable(QStringLiteral("version %1 of %2 lost").arg(i).arg(last)));
    }
}

void TestCourse::collectNamesCannotClash_data()
{
    // A student, and the name of a file of theirs, as the names of the output's own parts.
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("file");

    // The names are those the output uses itself: its two folders and its two CSV files, each
    // tried as a student and most as a file too.
    QTest::newRow("file named history") << QByteArray("bob") << QByteArray("history");
    QTest::newRow("file named files") << QByteArray("bob") << QByteArray("files");
    QTest::newRow("file named manifest.csv") << QByteArray("bob") << QByteArray("manifest.csv");
    QTest::newRow("user named manifest.csv") << QByteArray("manifest.csv") << QByteArray("essay.txt");
    QTest::newRow("user named missing.csv") << QByteArray("missing.csv") << QByteArray("essay.txt");
    QTest::newRow("user named history") << QByteArray("history") << QByteArray("essay.txt");
    QTest::newRow("user named files") << QByteArray("files") << QByteArray("essay.txt");
    QTest::newRow("both history") << QByteArray("history") << QByteArray("history");
    // This has the form under which versions are kept, so a file folder and a version look alike
    // in the history.
    QTest::newRow("a time as a file name") << QByteArray("bob") << QByteArray("20270118T093005.120");
}

// Whatever a student or a file is called, every file is collected, each in its own place,
// and the manifest says where.
void TestCourse::collectNamesCannotClash()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, file);

    // Two versions under the difficult name, so that it is used both in files/ and in history/.
    // Zed is an ordinary student whose file must not be disturbed by it.
    store("CS101", user, file, "first");
    store("CS101", user, file, "second");
    store("CS101", "zed", "essay.txt", "zed's");
    writeFile("users", user + ":$y$x:Some One:CS101\nzed:$y$x:Zed:CS101\n");
    const ProgramRun run = runProgram({"collect", "--root", path("root"), "--users", path("users"), "--all-versions",
                                       "CS101", path("out")});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains("collected 3 files of 2 students"), run.err.constData());

    const Result<QList<csv::Record>> manifest = csv::parse(readFile("out/manifest.csv"));
    QVERIFY(manifest);
    QCOMPARE(manifest->size(), 4);
    QByteArrayList copies;
    for (const csv::Record &record : manifest->mid(1)) {
        // Twelve cells in every line shows that no name broke the line apart.
        QCOMPARE(record.fields.size(), 12);
        // Reads each copy by the path in the manifest, so a right path with another file's bytes
        // fails as surely as a wrong path.
        copies.append(record.fields[0] + ' ' + record.fields[2] + ' ' + readFile("out/" + QString::fromUtf8(record.fields[7])));
    }
    // Both lists are sorted because the lines come by user, and whether zed comes last depends on
    // the row.
    std::sort(copies.begin(), copies.end());
    QByteArrayList expected{user + ' ' + file + " first", user + ' ' + file + " second", "zed essay.txt zed's"};
    std::sort(expected.begin(), expected.end());
    QCOMPARE(copies, expected);
    QCOMPARE(readFile("out/files/" + QString::fromUtf8(user + '/' + file)), QByteArray("second"));
    // The top of the output holds these four names and nothing of the students', which is why
    // their names cannot clash with it.
    QCOMPARE(QDir(path("out")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{"files", "history", "manifest.csv", "missing.csv"}));
}

// A spreadsheet takes a cell that begins with =, +, - or @ for a formula, so such a cell gets an
// apostrophe in front. The same signs further inside a name change nothing, as the last row shows.
void TestCourse::manifestCellsAreText_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("fullName");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArrayList>("cells"); // user, full name and file as the manifest has them

    QTest::newRow("formula as the full name") << QByteArray("bob") << QByteArray("=1+2") << QByteArray("essay.txt")
                                              << QByteArrayList{"bob", "'=1+2", "essay.txt"};
    QTest::newRow("plus") << QByteArray("+bob") << QByteArray("+49 30 1234") << QByteArray("+1.txt")
                          << QByteArrayList{"'+bob", "'+49 30 1234", "'+1.txt"};
    QTest::newRow("minus") << QByteArray("-bob") << QByteArray("-Bob-") << QByteArray("-2+3")
                           << QByteArrayList{"'-bob", "'-Bob-", "'-2+3"};
    QTest::newRow("at") << QByteArray("@bob") << QByteArray("@SUM(A1)") << QByteArray("@x")
                        << QByteArrayList{"'@bob", "'@SUM(A1)", "'@x"};
    QTest::newRow("a formula of a program") << QByteArray("bob") << QByteArray("Bob")
                                            << QByteArray("=cmd|'calc'!A0")
                                            << QByteArrayList{"bob", "Bob", "'=cmd|'calc'!A0"};
    QTest::newRow("signs inside") << QByteArray("b=ob") << QByteArray("Bob + Alice") << QByteArray("a-b@c.txt")
                                  << QByteArrayList{"b=ob", "Bob + Alice", "a-b@c.txt"};
}

// Names from the students and the users file never reach a spreadsheet as formulas: the
// manifest and the list of missing students make them text.
void TestCourse::manifestCellsAreText()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, fullName);
    QFETCH(QByteArray, file);
    QFETCH(QByteArrayList, cells);

    store("CS101", user, file, "x");
    // The second student hands in nothing, so the same full name is tried in missing.csv too, next
    // to a user name that begins with a sign.
    writeFile("users", user + ":$y$x:" + fullName + ":CS101\n=nobody:$y$x:" + fullName + ":CS101\n");
    const ProgramRun run = runProgram({"collect", "--root", path("root"), "--users", path("users"), "CS101", path("out")});
    QCOMPARE(run.exitCode, 0);
    const Result<QList<csv::Record>> manifest = csv::parse(readFile("out/manifest.csv"));
    QVERIFY(manifest && manifest->size() == 2);
    QCOMPARE(manifest->at(1).fields.mid(0, 3), cells);
    // The path keeps the names as they are, as in files/+bob/+1.txt, so that it can still be
    // opened. It begins with "files/", so it is no formula.
    QCOMPARE(manifest->at(1).fields.value(7), "files/" + user + '/' + file); // the path is not a cell to fear
    const Result<QList<csv::Record>> missing = csv::parse(readFile("out/missing.csv"));
    QVERIFY(missing && missing->size() == 2);
    QCOMPARE(missing->at(1).fields, (QByteArrayList{"'=nobody", cells[1]}));
}

// With a users file, collect says who of the class's students has nothing handed in now.
void TestCourse::collectListsWhoHandedInNothing()
{
    // Four students cover the cases: alice has a current file, carol just a removed one, bob none
    // at all, and dave has one for a class that is not collected.
    store("CS101", "alice", "essay.txt", "alice's");
    store("CS101", "carol", "essay.txt", "withdrawn");
    QVERIFY(Storage(path("root")).remove("CS101", "carol", "essay.txt")); // only in the history now
    store("CS202", "dave", "essay.txt", "another class");
    writeFile("users", "alice:$y$x:Alice:CS101\nbob:$y$x:Bob:CS202,CS101\ncarol:$y$x:Carol:CS101\n"
                       "dave:$y$x:Dave:CS202\n");
    ProgramRun run = runProgram({"collect", "--root", path("root"), "--users", path("users"), "CS101", path("out")});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains("collected 1 files of 1 students"), run.err.constData());
    QVERIFY2(run.err.contains("students of the class with nothing handed in: 2 (missing.csv)"), run.err.constData());
    // Bob is missing though CS101 is the second of his classes. Dave is not listed, as he is not
    // enrolled in CS101.
    QCOMPARE(readFile("out/missing.csv"), QByteArray("user,full name\nbob,Bob\ncarol,Carol\n"));

    // A class that no one has handed in for is all missing.
    run = runProgram({"collect", "--root", path("root"), "--users", path("users"), "CS202", path("out2")});
    QCOMPARE(run.exitCode, 0);
    // Bob and dave are enrolled in CS202 and dave has a file there, so bob alone is listed.
    QCOMPARE(readFile("out2/missing.csv"), QByteArray("user,full name\nbob,Bob\n"));
}

// A team's files are collected once, with its members, who are then not missing; the late
// days each student and team spent are in the manifest, and late-days lists them all.
void TestCourse::teamsAndLateDaysInTheCollection()
{
    // Both classes draw on the pool hw with 3 days. Alice and bob are one team, erin is a team by
    // herself, and carol and dave work alone.
    writeFile("classes", "CS101 closes 2027-01-20T23:59\nCS101 late-days 3 hw\nCS202 closes 2027-01-20T23:59\n"
                         "CS202 late-days 3 hw\nCS101 team t07 alice bob\nCS101 team t08 erin\n");
    writeFile("users", "alice:$y$x:Alice:CS101\nbob:$y$x:Bob:CS101\ncarol:$y$x:Carol:CS101\ndave:$y$x:Dave:CS101,CS202\n"
                       "erin:$y$x:Erin:CS101\n");
    store("CS101", Owner::team("t07"), "essay.txt", "the team's");
    store("CS101", "dave", "essay.txt", "dave's");
    // The team has spent 2 days. Dave has spent 1 on each class, which makes 2 of his 3, so what
    // he spent on this class and what he spent in all can be told apart.
    spend("CS101", "hw", Owner::team("t07"), 2);
    spend("CS101", "hw", "dave", 1);
    spend("CS202", "hw", "dave", 1);

    ProgramRun run = runProgram({"collect", "--root", path("root"), "--users", path("users"), "--classes",
                                 path("classes"), "CS101", path("out")});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains("collected 2 files of 1 students and 1 team"), run.err.constData());
    const QList<QByteArray> lines = readFile("out/manifest.csv").split('\n');
    // The header, dave's line, the team's line and the empty piece after the last newline.
    QCOMPARE(lines.size(), 4);
    // His late days are 1, those spent on CS101, and not the 2 he has spent from the pool.
    QVERIFY2(lines[1].startsWith("dave,Dave,essay.txt,6,") && lines[1].endsWith(",no,files/dave/essay.txt,"
                                                                                 + sha256("dave's") + ",,,1"),
             lines[1].constData());
    // A team's line has no user and no full name; the team and its members stand in their own
    // columns. The copy lies under team-files/, apart from files/, so a team and a student of the
    // same name cannot clash.
    QVERIFY2(lines[2].startsWith(",,essay.txt,10,") && lines[2].endsWith(",no,team-files/t07/essay.txt,"
                                                                        + sha256("the team's") + ",t07,alice bob,2"),
             lines[2].constData());
    QCOMPARE(readFile("out/team-files/t07/essay.txt"), QByteArray("the team's"));
    // Alice and bob are covered by their team's file. Erin is missing although she is in a team,
    // because t08 has handed in nothing either.
    QCOMPARE(readFile("out/missing.csv"), QByteArray("user,full name\ncarol,Carol\nerin,Erin\n"));

    run = runProgram({"late-days", "--root", path("root"), "--users", path("users"), "--classes", path("classes"),
                      "CS101"});
    QCOMPARE(run.exitCode, 0);
    // "left" is the allowance less the days spent in all: 3 - 2 = 1 for dave, though this class
    // took just 1. Team members have no lines of their own, since the team's days count for them.
    QCOMPARE(run.out, QByteArray("user,full name,team,members,on this class,in all,days,left\n"
                                 "carol,Carol,,,0,0,3,3\n"
                                 "dave,Dave,,,1,2,3,1\n"
                                 ",,t07,alice bob,2,2,3,1\n"
                                 ",,t08,erin,0,0,3,3\n"));
    run = runProgram({"late-days", "--root", path("root"), "--classes", path("classes"), "CS303"});
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains("CS303 has no late days in "), run.err.constData());
}

// The students enrolled in a class that closes within the time given, with nothing handed
// in by them or their team, each on a line with an address, and mailed through the mail
// program when one is given: the address only ever in the message.
void TestCourse::remindListsWhoHandedInNothing()
{
    const QDateTime now = QDateTime::currentDateTime();
    // The classes file has whole minutes, so formatting drops up to 59 seconds. The two minutes on
    // top keep the time left above three hours when the command runs a little later.
    const QDateTime closes = now.addSecs(3 * 3600 + 120);
    const QByteArray local = closes.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm")).toLatin1();
    const QByteArray later = closes.addDays(30).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm")).toLatin1();
    // Of CS101, carol has 30 more days and bob and dave have a hand-in through their team, so
    // alice and erin remain. Frank is in CS202 alone.
    writeFile("classes", "CS101 closes " + local + "\nCS101 extend carol " + later + "\nCS101 team t07 bob dave\n"
                         "CS202 closes " + later + "\n");
    writeFile("users", "alice:$y$x:Alice Example:CS101\nbob:$y$x:Bob:CS101\ncarol:$y$x:Carol:CS101\n"
                       "dave:$y$x:Dave:CS101\nerin:$y$x:Erin:CS101,CS202\nfrank:$y$x:Frank:CS202\n");
    // The roster gives an address for alice only. Erin's is made from her user name and
    // --mail-domain, so both sources are tried.
    writeFile("roster.csv", "user,full name,classes,email\nalice,Alice Example,CS101,alice@uni.example\n");
    store("CS101", Owner::team("t07"), "essay.txt", "bob's, for the team");
    // A small mail program that adds its arguments to one file and its input to another, both
    // beside itself, so the test can see what it was given and how often it ran.
    writeFile("sendmail", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/arguments\"\ncat >> \"$(dirname \"$0\")/mails\"\n");
    QVERIFY(QFile::setPermissions(path("sendmail"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));

    const QStringList common{"remind", "--root", path("root"), "--users", path("users"), "--classes", path("classes"),
                             "--roster", path("roster.csv"), "--mail-domain", "example.edu"};
    ProgramRun run = runProgram(common + QStringList{"--before", "24h", "CS101"});
    QCOMPARE(run.exitCode, 0);
    // Anchored at both ends and with a dot that matches no newline, so a line for any other
    // student fails the match. The minutes are optional because the time left shrinks while the
    // test runs.
    const QRegularExpression listed(QStringLiteral(
        "^alice <alice@uni\\.example>: CS101 closes \\w{3} \\d+ \\w{3} \\d\\d:\\d\\d \\S+, in 3 h( \\d min)?; nothing handed in yet\\n"
        "erin <erin@example\\.edu>: CS101 closes .+; nothing handed in yet\\n$"));
    QVERIFY2(listed.match(QString::fromUtf8(run.out)).hasMatch(), run.out.constData());
    QVERIFY2(run.err.contains("reminded 2 students of CS101"), run.err.constData());

    // Not within the time given: nobody.
    run = runProgram(common + QStringList{"--before", "2h", "CS101"});
    QCOMPARE(run.exitCode, 0);
    // Three hours are left and two were asked for, so nobody is due. That is a success with no
    // output, not an error.
    QCOMPARE(run.out, QByteArray());

    run = runProgram(common + QStringList{"--before", "1d", "--mail", path("sendmail"), "--from", "course@uni.example",
                                          "CS101"});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains("reminded 2 students of CS101, 2 by mail"), run.err.constData());
    // One run for each student, with the same two arguments, so no address is on the command line
    // where other users of the machine could read it.
    QCOMPARE(readFile("arguments"), QByteArray("-t -i\n-t -i\n"));
    const QByteArray mails = readFile("mails");
    QVERIFY2(mails.startsWith("From: course@uni.example\nTo: alice@uni.example\nSubject: Nothing handed in yet for CS101\n"),
             mails.constData());
    QVERIFY(mails.contains("Hello Alice Example,\n\nCS101 closes "));
    QVERIFY(mails.contains("To: erin@example.edu\n"));

    // A length of time that cannot be read is refused with exit status 2.
    run = runProgram(common + QStringList{"--before", "soon", "CS101"});
    QCOMPARE(run.exitCode, 2);
}

void TestCourse::collectOutputIsPrivate_data()
{
    QTest::addColumn<bool>("group");
    QTest::newRow("the collector's own") << false;
    QTest::newRow("readable by a group") << true;
}

// What collect copies is as private as the storage it comes from, whatever the umask; with
// --group, the group's to read.
void TestCourse::collectOutputIsPrivate()
{
    QFETCH(bool, group);

    // The second version gives the output a history folder, so the modes are checked there too.
    store("CS101", "bob", "essay.txt", "first");
    store("CS101", "bob", "essay.txt", "second");
    writeFile("users", "bob:$y$x:Bob:CS101\n");
    // A group other than the process's own when it may give files to one (as root, any).
    gid_t gid = ::getegid();
    if (const struct group *other = ::getgrnam("nogroup"); other && ::geteuid() == 0)
        gid = other->gr_gid;
    // getgrnam and getgrgid may return the same static record, so the group number was copied out
    // before this call, and the name is copied out below.
    const struct group *entry = ::getgrgid(gid);
    QVERIFY(entry);
    const QString groupName = QString::fromLocal8Bit(entry->gr_name);
    QStringList arguments{"collect", "--root", path("root"), "--users", path("users"), "--all-versions"};
    if (group)
        arguments << "--group" << groupName;
    // The child inherits the umask. With 0 nothing is masked, so the modes found below are those
    // the program itself asked for. It is put back right after the run, as it holds for this whole
    // process.
    const mode_t saved = ::umask(0);
    const ProgramRun run = runProgram(arguments + QStringList{"CS101", path("out")});
    ::umask(saved);
    QCOMPARE(run.exitCode, 0);

    // "." adds the output folder itself, which treeOf does not list and whose mode shuts off
    // everything below it.
    const QStringList tree = QStringList{"."} + treeOf("out");
    QCOMPARE(tree.size(), 1 + 9); // files/, bob/, essay.txt; history/, bob/, essay.txt/, a version; two CSVs
    for (const QString &entryName : tree) {
        struct stat info{};
        QCOMPARE(::lstat(QFile::encodeName(path("out/" + entryName)).constData(), &info), 0);
        // Folders need the search bit besides the read bit. The group may read and not write, and
        // others get nothing in either case.
        const mode_t expected = S_ISDIR(info.st_mode) ? (group ? 0750 : 0700) : (group ? 0640 : 0600);
        QVERIFY2((info.st_mode & 07777) == expected,
                 qPrintable(entryName + QStringLiteral(" has mode %1").arg(info.st_mode & 07777, 0, 8)));
        if (group)
            QCOMPARE(info.st_gid, gid);
    }
}

// Collect reads the root as the server does: a student's folder that is a symbolic link is
// reported and not followed, a hand-in or history entry that is one is no hand-in.
void TestCourse::collectFollowsNoLinkInTheRoot()
{
    // Two versions, so that .history/essay.txt exists and the last link below can be put into it.
    store("CS101", "bob", "essay.txt", "bob's first");
    store("CS101", "bob", "essay.txt", "bob's essay");
    writeFile("outside/essay.txt", "not a hand-in");
    writeFile("outside/mallory/essay.txt", "not a hand-in");
    // Links stand in for a student's folder, a hand-in, a file's folder in the history and a
    // single version, so each level at which collect opens something is tried.
    QVERIFY(QFile::link(path("outside"), path("root/CS101/mallory")));
    QVERIFY(QFile::link(path("outside/essay.txt"), path("root/CS101/bob/linked.txt")));
    QVERIFY(QFile::link(path("outside"), path("root/CS101/bob/.history/linked.txt")));
    QVERIFY(QFile::link(path("outside/essay.txt"), path("root/CS101/bob/.history/essay.txt/20270101T000000.000")));

    const ProgramRun run = runProgram({"collect", "--root", path("root"), "--all-versions", "CS101", path("out")});
    // Exit status 1 means collected but with something left out, as against 2, where nothing was
    // collected.
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("not collected: CS101/mallory is a symbolic link"), run.err.constData());
    QVERIFY2(run.err.contains("collected 2 files of 1 students"), run.err.constData());
    QCOMPARE(readFile("out/files/bob/essay.txt"), QByteArray("bob's essay"));
    for (const QString &entry : treeOf("out")) {
        // Names are checked first and contents after, so a linked file copied under another name
        // is found as well.
        QVERIFY2(!entry.contains("mallory") && !entry.contains("linked") && !entry.contains("20270101"), qPrintable(entry));
        QVERIFY(!QFileInfo(path("out/" + entry)).isSymLink());
        if (QFileInfo(path("out/" + entry)).isFile())
            QVERIFY(readFile("out/" + entry) != "not a hand-in");
    }
}

// A file that cannot be read is reported and left out; the rest is collected, and the exit
// status says that something is missing.
void TestCourse::collectGoesOnPastAnUnreadableFile()
{
    store("CS101", "alice", "essay.txt", "alice's essay");
    store("CS101", "bob", "essay.txt", "bob's essay");
    store("CS101", "bob", "notes.txt", "bob's notes");
    // No permissions at all, not even for the owner, which makes opening it fail for an ordinary
    // user.
    QVERIFY(QFile::setPermissions(path("root/CS101/bob/essay.txt"), QFileDevice::Permissions()));

    QProcess process;
    // Root reads any file: the collecting child gives up that power first.
    process.setChildProcessModifier([] {
        // For another user the file's mode is enough, so there is nothing to give up.
        if (::geteuid() != 0)
            return;
        // When root starts a program, its new powers are the inheritable set together with the
        // bounding set. Both must lose the two capabilities, the bounding set here and the
        // inheritable one below, or exec would bring them back.
        if (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE) != 0 || ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH) != 0)
            ::_exit(77);
        // Pid 0 means the calling thread. Version 3 of the interface has 64 bits of capabilities
        // in two structures, so the array needs both; the two that matter have numbers below 32
        // and lie in the first.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0)
            ::_exit(77);
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            data[0].inheritable &= ~(1u << cap);
        if (::syscall(SYS_capset, &header, data) != 0)
            ::_exit(77);
    });
    process.start(QStringLiteral(PARVEL_SERVER_PROGRAM),
                  {"collect", "--root", path("root"), "CS101", path("out")});
    QVERIFY(process.waitForFinished(30000));
    // The child leaves with 77 when it cannot drop a capability, by _exit so that no handler of
    // the parent's runs in the fork. The test then could not show anything, so it is skipped and
    // not failed.
    if (process.exitCode() == 77)
        QSKIP("root cannot give up reading every file here");
    const QByteArray err = process.readAllStandardError();
    QCOMPARE(process.exitCode(), 1);
    QVERIFY2(err.contains("not collected: CS101/bob/essay.txt: " + QByteArray(std::strerror(EACCES))), err.constData());
    QVERIFY2(err.contains("collected 2 files of 2 students"), err.constData());
    QVERIFY2(err.contains("; not collected: 1 (see above)"), err.constData());
    QCOMPARE(readFile("out/files/alice/essay.txt"), QByteArray("alice's essay"));
    QCOMPARE(readFile("out/files/bob/notes.txt"), QByteArray("bob's notes"));
    QVERIFY(!QFileInfo::exists(path("out/files/bob/essay.txt")));
    // The header and two files. The unreadable one has no line, so the manifest lists nothing that
    // is not in the output.
    QCOMPARE(readFile("out/manifest.csv").count('\n'), 3);
}

// The users-file commands run at the same time wait for one another: every change is kept.
void TestCourse::usersFileCommandsLoseNothingInParallel()
{
    QCOMPARE(runProgram({"adduser", path("users"), "leaving", "Leaving", "CS101"}, "pw\n").exitCode, 0);
    writeFile("roster.csv", "r1,R1,CS101\nr2,R2,CS101\nr3,R3,CS202\n");
    // By pointer, since a QProcess can be neither copied nor moved when the vector grows.
    std::vector<std::unique_ptr<QProcess>> runs;
    QByteArrayList inputs;
    // Starts a command and keeps its input for later under the same index. An adduser then waits
    // for its password, so many can be running before the first of them gets one.
    auto start = [&](const QStringList &arguments, const QByteArray &input) {
        runs.push_back(std::make_unique<QProcess>());
        runs.back()->start(QStringLiteral(PARVEL_SERVER_PROGRAM), arguments);
        QVERIFY(runs.back()->waitForStarted());
        inputs.append(input);
    };
    QStringList expected{"r1", "r2", "r3"};
    for (int i = 0; i < 16; ++i) {
        // Two digits, u00 to u15, so that sorting by text is sorting by number.
        const QString user = QStringLiteral("u%1").arg(i, 2, 10, QLatin1Char('0'));
        start({"adduser", path("users"), user, "User " + user, "CS101"}, "pw " + user.toUtf8() + '\n');
        expected.append(user);
    }
    start({"import", path("users"), path("roster.csv"), "--passwords", path("pw.csv")}, {});
    start({"deluser", path("users"), "leaving"}, {});
    // The passwords all at once, so that the commands come to the file together.
    for (size_t i = 0; i < runs.size(); ++i) {
        runs[i]->write(inputs[qsizetype(i)]);
        runs[i]->waitForBytesWritten(5000); // now, not when its turn to be waited for comes
        // Ends the input, so a command that reads to the end does not wait for more.
        runs[i]->closeWriteChannel();
    }
    for (const std::unique_ptr<QProcess> &run : runs) {
        QVERIFY(run->waitForFinished(60000));
        QVERIFY2(run->exitCode() == 0, run->readAllStandardError().constData());
    }
    Accounts accounts;
    QVERIFY(accounts.load(path("users")));
    QStringList users;
    for (const Account &account : accounts.all())
        users.append(QString::fromUtf8(account.user));
    expected.sort();
    // Three from the roster and sixteen added make nineteen, with "leaving" gone. A command that
    // wrote back an older reading of the file would lose a name or bring that one back.
    QCOMPARE(users, expected);
    // The line must also hold this user's own password, not that of a command that ran beside it.
    QVERIFY(accounts.check("u07", "pw u07"));
}

// adduser, import and deluser replace the users file with one of the same owner, group and
// mode: a server that reads it through its group goes on reading it.
void TestCourse::usersFileKeepsItsModeAndGroup()
{
    QCOMPARE(runProgram({"adduser", path("users"), "alice", "Alice", "CS101"}, "pw\n").exitCode, 0);
    const QByteArray name = QFile::encodeName(path("users"));
    // Any group as root; else a second group of this user's, if it has one.
    gid_t group = 4242;
    // Without root a file can be given only to a group the user belongs to. The loop stops at the
    // first group other than the current one; if there is none, or getgroups fails and returns -1,
    // the group stays as it was and the test is skipped.
    if (::geteuid() != 0) {
        gid_t groups[64];
        const int count = ::getgroups(64, groups);
        group = ::getegid();
        for (int i = 0; i < count && group == ::getegid(); ++i)
            group = groups[i];
        if (group == ::getegid())
            QSKIP("this user belongs to no second group to give the file to");
    }
    // The owner -1 leaves the owner as it is and changes the group alone.
    QCOMPARE(::chown(name.constData(), uid_t(-1), group), 0);
    QCOMPARE(::chmod(name.constData(), 0640), 0);
    writeFile("roster.csv", "bob,Bob,CS101\n");
    // The three commands that rewrite the file, run one after another on the same file, so each
    // must pass on the mode and group that the one before kept.
    const QList<std::pair<QStringList, QByteArray>> commands{
        {{"adduser", path("users"), "carol", "Carol", "CS101"}, "pw\n"},
        {{"import", path("users"), path("roster.csv"), "--passwords", path("pw.csv")}, {}},
        {{"deluser", path("users"), "alice"}, {}}};
    for (const auto &[arguments, input] : commands) {
        const ProgramRun run = runProgram(arguments, input);
        QVERIFY2(run.exitCode == 0, run.err.constData());
        struct stat info{};
        QCOMPARE(::stat(name.constData(), &info), 0);
        QCOMPARE(info.st_gid, group);
        QCOMPARE(info.st_mode & 07777, mode_t(0640));
    }
    // Carol and bob were added and alice removed, which shows that each command did its change and
    // did not leave the file alone.
    QCOMPARE(runProgram({"users", path("users")}).out, QByteArray("user,full name,classes\nbob,Bob,CS101\ncarol,Carol,CS101\n"));
}

// "updated" counts lines that changed; the same roster again changes nothing, and the users
// file is not even written, so that the server has nothing to read again.
void TestCourse::importCountsOnlyRealChanges()
{
    writeFile("roster.csv", "alice,Alice,CS101\nbob,Bob,CS101\ncarol,Carol,CS202\n");
    ProgramRun run = runProgram({"import", path("users"), path("roster.csv"), "--passwords", path("pw.csv")});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains("3 users added, 0 updated and 0 unchanged"), run.err.constData());
    const QDateTime written = QFileInfo(path("users")).lastModified();
    const QByteArray users = readFile("users");

    // Long enough for a rewrite to give the file another time, so that equal times below mean that
    // it was not written.
    QTest::qWait(20);
    run = runProgram({"import", path("users"), path("roster.csv"), "--passwords", path("pw2.csv")});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains("0 users added, 0 updated and 3 unchanged"), run.err.constData());
    QCOMPARE(readFile("users"), users);
    QCOMPARE(QFileInfo(path("users")).lastModified(), written);

    // Bob has a new full name and dave is new, while alice and carol are as before: 1 added, 1
    // updated, 2 unchanged.
    writeFile("roster.csv", "alice,Alice,CS101\nbob,Bob Example,CS101\ncarol,Carol,CS202\ndave,Dave,CS202\n");
    run = runProgram({"import", path("users"), path("roster.csv"), "--passwords", path("pw3.csv")});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.err.contains("1 users added, 1 updated and 2 unchanged"), run.err.constData());
}

// On a terminal the import says how far the hashing is: done, rate and time left.
void TestCourse::importShowsProgressOnATerminal()
{
    QByteArray roster;
    for (int i = 0; i < 24; ++i)
        roster += "s" + QByteArray::number(i) + ",Student,CS101\n";
    writeFile("roster.csv", roster);
    // A pseudo-terminal, of which the child gets one end as standard error. O_NOCTTY keeps it from
    // becoming this process's controlling terminal, and the other end can be opened only after
    // grantpt and unlockpt.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    QVERIFY(terminal >= 0);
    QProcess process;
    // Runs in the child after QProcess has set up its channels, so it replaces the pipe. The copy
    // made by dup2 does not have the close-on-exec flag of the original and so outlives the exec.
    process.setChildProcessModifier([terminal] { ::dup2(terminal, STDERR_FILENO); });
    process.start(QStringLiteral(PARVEL_SERVER_PROGRAM),
                  {"import", path("users"), path("roster.csv"), "--passwords", path("pw.csv")});
    QByteArray shown;
    char buffer[4096];
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    // Reads until nothing is waiting. The master end does not block, so read then gives -1 and the
    // loop ends.
    auto take = [&] {
        for (ssize_t count; (count = ::read(master, buffer, sizeof buffer)) > 0;)
            shown.append(buffer, count);
    };
    // Has to read while it waits: a terminal's buffer is small, and a child that filled it would
    // block and not finish.
    while (!process.waitForFinished(50))
        take();
    // Takes what came after the last round. The terminal end is still open here, so output the
    // child left is there to be read; it is closed afterwards.
    take();
    ::close(terminal);
    ::close(master);
    QCOMPARE(process.exitCode(), 0);
    QVERIFY2(shown.contains("\rparvel-server: hashing passwords: 0 of 24"), shown.constData());
    // The last progress line must reach the full count with no time left. The rate depends on the
    // machine, so any number passes.
    const QRegularExpression done(QStringLiteral("\\rparvel-server: hashing passwords: 24 of 24, [0-9.]+ a second, 0:00 left"));
    QVERIFY2(done.match(QString::fromUtf8(shown)).hasMatch(), shown.constData());
    QVERIFY2(shown.contains("24 users added"), shown.constData());
}

// Each row gives the two files, the exit status and the pieces of the report in order. Faults give
// 2; warnings alone give 0, as the server would start with them.
void TestCourse::checkReportsEveryFault_data()
{
    QTest::addColumn<QByteArray>("users");   // empty: no such file
    QTest::addColumn<QByteArray>("classes"); // empty: not given
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArrayList>("said"); // in this order; USERS and CLASSES stand for the paths

    const QByteArray users = "alice:$y$x:Alice:CS101\nbob:$y$x:Bob:CS101,CS202\n";
    QTest::newRow("clean") << users << QByteArray("CS101 closes 2027-01-20T23:59\nCS202 max-submissions 5\n") << 0
                           << QByteArrayList{"USERS: 2 students, CLASSES: 2 classes with rules; no faults"};
    QTest::newRow("users file alone") << users << QByteArray() << 0 << QByteArrayList{"USERS: 2 students; no faults"};
    // Three faults with good lines between them, to show that the reading goes on after the first
    // and that line numbers count comments too.
    QTest::newRow("every fault of the users file")
        << QByteArray("alice:$y$x:Alice:CS101\nbob:$y$x:Bob\n# fine\ncarol:$y$x:Carol:CS1,CS1\nalice:$y$x:A:CS1\n")
        << QByteArray() << 2
        << QByteArrayList{"USERS: line 2: expected", "USERS: line 4: class \"CS1\" appears twice",
                          "USERS: line 5: user \"alice\" appears twice", "3 faults; the server would not start with them"};
    QTest::newRow("faults of both files")
        << QByteArray("alice:$y$x:Alice\n") << QByteArray("CS101 closes soon\nCS101 opens 2027-01-20T23:59\n") << 2
        << QByteArrayList{"USERS: line 1: expected", "CLASSES: line 1: expected a local time",
                          "CLASSES: line 2: expected CLASS closes TIME", "3 faults"};
    // The second class ends in a small letter l and not the digit 1. Such a slip would leave a
    // class without its closing time, so it is said, but it is no fault.
    QTest::newRow("a class nobody has is a warning")
        << users << QByteArray("CS101 closes 2027-01-20T23:59\nCS10l closes 2027-01-20T23:59\n") << 0
        << QByteArrayList{"warning: CLASSES: line 2: no student in the users file has the class CS10l", "no faults"};
    // On that night the clocks go back from 03:00 to 02:00, so 02:30 comes twice, an hour apart,
    // and the file does not say which is meant.
    QTest::newRow("a time the clocks pass twice")
        << users << QByteArray("CS101 closes 2027-10-31T02:30\n") << 2
        << QByteArrayList{"CLASSES: line 1: 2027-10-31T02:30 happens twice in this machine's time zone, "
                          "as 02:30 CEST and then as 02:30 CET", "1 fault;"};
    // On that night the clocks go from 02:00 straight to 03:00, so there is no 02:30.
    QTest::newRow("a time the clocks skip")
        << users << QByteArray("CS101 closes 2027-03-28T02:30\n") << 2
        << QByteArrayList{"CLASSES: line 1: 2027-03-28T02:30 does not happen in this machine's time zone"};
    QTest::newRow("no users file") << QByteArray() << QByteArray() << 2 << QByteArrayList{"USERS: ", "1 fault"};
    // Two ways to extend nobody: alce is no user at all, and alice is one but is not in CS202.
    QTest::newRow("an extension of nobody is a warning")
        << users << QByteArray("CS101 closes 2027-01-20T23:59\nCS101 extend alce 2027-01-25T23:59\n"
                               "CS202 closes 2027-01-20T23:59\nCS202 extend alice 2027-01-25T23:59\n") << 0
        << QByteArrayList{"warning: CLASSES: line 2: the users file does not enrol alce in CS101; the extension "
                          "changes nothing",
                          "warning: CLASSES: line 4: the users file does not enrol alice in CS202", "no faults"};
    // Whether this machine can make a sandbox or not, a program that is not there cannot run.
    QTest::newRow("a check that cannot run")
        << users << QByteArray("# the essay\nCS101 check /nonexistent/check --pdf\n") << 2
        << QByteArrayList{"CLASSES: line 2: ", "1 fault"};
}

// check reads the two files as the server would, says every fault and warning, and starts
// nothing: exit status 0 when the server would start with them.
void TestCourse::checkReportsEveryFault()
{
    QFETCH(QByteArray, users);
    QFETCH(QByteArray, classes);
    QFETCH(int, exitCode);
    QFETCH(QByteArrayList, said);

    // The rows about clock changes need the zone's rules, which a machine without the time zone
    // data does not have.
    if (!QTimeZone("Europe/Berlin").isValid())
        QSKIP("the time zone Europe/Berlin is not known here (install tzdata)");
    if (!users.isEmpty())
        writeFile("users", users);
    QStringList arguments{"check", "--users", path("users")};
    if (!classes.isEmpty()) {
        writeFile("classes", classes);
        arguments << "--classes" << path("classes");
    }
    const ProgramRun run = runProgram(arguments);
    QCOMPARE(run.exitCode, exitCode);
    qsizetype at = 0;
    // The pieces are copied, as the paths are filled in here; they are known just for this run.
    for (QByteArray line : said) {
        line.replace("USERS", QFile::encodeName(path("users"))).replace("CLASSES", QFile::encodeName(path("classes")));
        const qsizetype found = run.err.indexOf(line, at);
        QVERIFY2(found >= 0, qPrintable("\"" + line + "\" not said in order:\n" + run.err));
        // The next search starts after this piece, so the pieces must come in the order given and
        // one stretch of output cannot serve for two.
        at = found + line.size();
    }
    // No root was named, and none is made: checking leaves no trace on disk.
    QVERIFY(!QFileInfo::exists(path("root")));
}

// Makes a main with a QCoreApplication, so the tests run without a display. The class is defined
// in a source file, so moc's output for it has to be included below.
QTEST_GUILESS_MAIN(TestCourse)
#include "tst_course.moc"
