// The course's checks in their sandbox, without a server: small check programs made by the
// test, run on a hand-in as a session would have them run, and the verdict the student would
// be shown. The sandbox needs bwrap and user namespaces; where either is missing the tests
// that run one skip, saying why.
#include "server/course/checkrunner.h"
#include "server/course/classesfile.h"
#include "server/course/sandbox.h"
#include "server/storage/folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

using namespace server;
using namespace std::chrono_literals;

// Makes SandboxLimits known to Qt's meta-type system, by which checks_data() can have it as a
// column and checks() can fetch it with QFETCH.
Q_DECLARE_METATYPE(server::SandboxLimits)

class TestSandbox final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this slot once before the tests, so m_dir and m_noSandbox are set by the time
    // one of them reads them.
    void initTestCase();
    // Qt Test pairs a slot with the one of the same name ending in _data: the _data slot fills a
    // table, then the test runs once for each row. Renaming one without the other breaks the pair.
    void verdictTexts_data();
    void verdictTexts();
    void checks_data();
    void checks();
    void exampleChecks_data();
    void exampleChecks();
    void stoppedRunsLeaveNoProcess_data();
    void stoppedRunsLeaveNoProcess();
    void staysInItsFolders();
    void writesOnlyWhereItsMemoryIsCounted();
    void memoryTakenEveryWayIsBounded();
    void noNetwork();
    void handInNamesReachNoCommandLine();
    void programsTheChecksCannotRun();
    void copiesTheChecksCannotReach();
    void noFolderOfCopiesWithoutACheck();
    void studentsTakeTurns();
    void classesFileRefusesChecksWithoutASandbox();

private:
    // A check program of the course, `body` after its "#!" line, which every user may run.
    QByteArray makeCheck(const QByteArray &body, const QByteArray &interpreter = "/bin/sh");
    // A program of `text`, which every user may run.
    QByteArray writeProgram(const QByteArray &text);
    // The check `program` run on `contents`, handed in as `name`.
    SandboxRun runCheck(const Sandbox &sandbox, const CheckCommand &command, const QByteArray &contents,
                        const QByteArray &name = "essay.pdf");
    bool skipWithoutSandbox();

    // One folder shared by all the tests and removed with everything in it. The tests keep apart
    // by the names they use in it: "handin" is rewritten by several of them, while "open", "root",
    // "closed", "temporary" and "classes" belong to one test each.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_noSandbox; // why no sandbox can be made here; empty when one can
    // Number of the last program written. It is raised before use, so the first is check1, and no
    // program overwrites one made earlier.
    int m_checks = 0;
};

void TestSandbox::initTestCase()
{
    // QTemporaryDir makes a folder that only its owner may enter, which is why the permissions are
    // widened just below.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // A server running as root runs its checks as nobody, who must reach the programs.
    QVERIFY(QFile::setPermissions(m_dir->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                     | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                     | QFileDevice::ExeOther | QFileDevice::ReadGroup
                                                     | QFileDevice::ExeGroup));
    Sandbox sandbox;
    // The probe has three outcomes. An error means no sandbox, and its words become the reason the
    // tests give for skipping; a non-empty text means a sandbox with something worth telling,
    // which is logged while the tests still run; an empty text means there is nothing to add.
    const Result<QString> probed = sandbox.probe();
    if (!probed)
        m_noSandbox = probed.error();
    else if (!probed->isEmpty())
        qInfo("%s", qPrintable(*probed));
}

bool TestSandbox::skipWithoutSandbox()
{
    return !m_noSandbox.isEmpty();
}

// A macro and not a function because QSKIP returns from the function it stands in: inside a helper
// it would leave only the helper, and the test would go on without a sandbox. The do-while makes
// it one statement that takes a semicolon.
#define SKIP_WITHOUT_SANDBOX()                                                                                        \
    do {                                                                                                              \
        if (skipWithoutSandbox())                                                                                     \
            QSKIP(qPrintable(QStringLiteral("no sandbox here: ") + m_noSandbox));                                     \
    } while (false)

QByteArray TestSandbox::makeCheck(const QByteArray &body, const QByteArray &interpreter)
{
    return writeProgram("#!" + interpreter + '\n' + body + '\n');
}

QByteArray TestSandbox::writeProgram(const QByteArray &text)
{
    const QString path = m_dir->filePath(QStringLiteral("check%1").arg(++m_checks));
    QFile file(path);
    // A program that cannot be written gives an empty path instead of failing here, since QVERIFY
    // returns nothing and so cannot stand in a function with a result.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) < 0)
        return {};
    file.close();
    // A file that QFile creates has no execute bit, so without this no check could start. Others
    // get read as well as execute, because the interpreter named in the "#!" line has to open the
    // script itself.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                    | QFileDevice::ReadOther | QFileDevice::ExeOther);
    return QFile::encodeName(path);
}

// Writes the contents to one fixed file and hands the sandbox a read-only descriptor of it. `name`
// is only what the student called the file and never becomes a path on this disk. The class and
// user are always CS101 and alice, which the expected verdicts rely on. Calls must not overlap,
// because each one truncates the same file.
SandboxRun TestSandbox::runCheck(const Sandbox &sandbox, const CheckCommand &command, const QByteArray &contents,
                                 const QByteArray &name)
{
    const QString path = m_dir->filePath(QStringLiteral("handin"));
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(contents);
    file.close();
    // Opened afresh, so reading starts at the first byte and the descriptor cannot write. The Fd
    // is a local of this function and so stays open until run() has returned.
    const Fd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    return sandbox.run({command, fd.get(), name, "CS101", "alice"});
}

void TestSandbox::verdictTexts_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QString>("shown");

    // The ellipsis is one character and counts towards the 200: a line of 201 is cut to 199 and
    // the ellipsis, which makes 200 again.
    const QString ellipsis(QChar(0x2026));
    QTest::newRow("one line") << QByteArray("3 pages\n") << QStringLiteral("3 pages");
    QTest::newRow("first line only") << QByteArray("does not compile\nmain.c:3: error\n")
                                     << QStringLiteral("does not compile");
    // The line shown is the first with more than blanks in it. Here an empty line and one of two
    // spaces are passed over, and the tab before "not a PDF" is trimmed away.
    QTest::newRow("blank lines before it") << QByteArray("\n  \r\n\tnot a PDF\n") << QStringLiteral("not a PDF");
    QTest::newRow("CR LF") << QByteArray("fine\r\n") << QStringLiteral("fine");
    // Each control character becomes one space and runs of them are not merged: the escape
    // character goes but its "[31m" stays as plain text, and the bell and DEL leave two spaces
    // before the c. The literal is split before "c" because c is a hex digit and would otherwise
    // be read as part of \x7f.
    QTest::newRow("control characters") << QByteArray("a\tb\x1b[31mred\x07\x7f" "c") << QStringLiteral("a b [31mred  c");
    // The bytes C2 85 are valid UTF-8 for U+0085, a control character above ASCII. It must be
    // found after decoding, since looking for bytes below 0x20 would miss it.
    QTest::newRow("C1 control") << QByteArray("x\xc2\x85y") << QStringLiteral("x y");
    // A lone E9 is no UTF-8 sequence, so it is shown as the replacement character U+FFFD, whose
    // UTF-8 form is EF BF BD, and the text after it is kept.
    QTest::newRow("not UTF-8") << QByteArray("caf\xe9!") << QString::fromUtf8("caf\xef\xbf\xbd!");
    QTest::newRow("nothing") << QByteArray() << QString();
    QTest::newRow("blanks only") << QByteArray("\n \n") << QString();
    QTest::newRow("200 characters, whole") << QByteArray(200, 'x') << QString(200, u'x');
    QTest::newRow("201 characters, cut") << QByteArray(201, 'x') << QString(199, u'x') + ellipsis;
    // Characters, not bytes nor UTF-16 units: 200 of them whole, and a pair never split.
    const QByteArray smile = "\xf0\x9f\x99\x82";
    // This character takes 4 bytes in UTF-8 and 2 units in UTF-16. So 200 of them are 800 bytes
    // and 400 units, and a cut that counted either of those would shorten the row that must stay
    // whole.
    const QString smiled = QString::fromUtf8(smile);
    QTest::newRow("200 characters outside the BMP") << smile.repeated(200) << smiled.repeated(200);
    QTest::newRow("201 characters outside the BMP") << smile.repeated(201) << smiled.repeated(199) + ellipsis;
    QTest::newRow("a megabyte on one line") << QByteArray(1 << 20, 'y') << QString(199, u'y') + ellipsis;
}

// What a check writes reaches the student as one short line that a window shows as it is.
void TestSandbox::verdictTexts()
{
    QFETCH(QByteArray, output);
    QFETCH(QString, shown);
    QCOMPARE(QString::fromUtf8(verdictText(output)), shown);
}

void TestSandbox::checks_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<SandboxLimits>("limits");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QByteArray>("text");    // what the student is told
    QTest::addColumn<QByteArray>("logText"); // the start of the log's words

    const SandboxLimits limits;
    // Compares the first five bytes of the hand-in, whose path is the check's last argument and
    // here its only one. The accepting row holds "%PDF-1.7 ...", which is 8 + 1 + 3 = 12 bytes,
    // the number the student is told.
    const QByteArray pdfCheck = "[ \"$(head -c 5 \"$1\")\" = '%PDF-' ] || { echo \"$PARVEL_FILE_NAME is not a PDF\"; "
                                "exit 1; }\necho \"a PDF of $(wc -c < \"$1\") bytes\"";
    QTest::newRow("accepted with a note") << pdfCheck << QByteArray("%PDF-1.7 ...") << limits << true
                                          << QByteArray("a PDF of 12 bytes") << QByteArray("accepted in ");
    QTest::newRow("refused with a reason") << pdfCheck << QByteArray("PK\x03\x04") << limits << false
                                           << QByteArray("essay.pdf is not a PDF")
                                           << QByteArray("refused in ");
    QTest::newRow("accepted in silence") << QByteArray("exit 0") << QByteArray("x") << limits << true << QByteArray()
                                         << QByteArray("accepted in ");
    // A check that refuses without a word still leaves the student a reason, made from the class
    // and the exit status.
    QTest::newRow("refused in silence") << QByteArray("exit 3") << QByteArray("x") << limits << false
                                        << QByteArray("the check of CS101 refused the file (exit status 3)")
                                        << QByteArray("refused in ");
    // What a check writes to stderr counts as its output, so the messages of a tool it calls reach
    // the student without any redirection.
    QTest::newRow("reason on stderr") << QByteArray("echo 'line 3: missing main' >&2; exit 1") << QByteArray("x")
                                      << limits << false << QByteArray("line 3: missing main")
                                      << QByteArray("refused in ");
    // The shell kills itself with SIGSEGV, signal 11 on Linux, after it has written a word. The
    // verdict must tell of the crash and not pass "partial" off as the reason.
    QTest::newRow("crash") << QByteArray("echo partial; kill -SEGV $$") << QByteArray("x") << limits << false
                           << QByteArray("the check of CS101 crashed (signal 11)") << QByteArray("crashed in ");
    SandboxLimits quick = limits;
    // 300 ms is shown as "0.3 s" in the verdict. The check sleeps for 30 s, so only being stopped
    // can bring it under the ten seconds that checks() allows.
    quick.time = 300ms;
    QTest::newRow("time-out") << QByteArray("echo working; sleep 30") << QByteArray("x") << quick << false
                              << QByteArray("the check of CS101 took longer than 0.3 s")
                              << QByteArray("timed out after ");
    QTest::newRow("output flood") << QByteArray("yes 'a line of output'") << QByteArray("x") << limits << false
                                  << QByteArray("the check of CS101 wrote more than 1048576 bytes of output")
                                  << QByteArray("stopped after ");
    SandboxLimits small = limits;
    // The check tries to hold 100,000,000 characters in a shell variable, about 95 MiB against the
    // 32 MiB allowed. The zero bytes are turned into x first, since a shell variable cannot hold
    // them. The two empty columns are never compared, as checks() returns early for this row.
    small.memory = 32 * 1024 * 1024;
    QTest::newRow("memory") << QByteArray("x=$(head -c 100000000 /dev/zero | tr '\\0' x) && echo \"held ${#x}\"")
                            << QByteArray("x") << small << false << QByteArray() << QByteArray();
    SandboxLimits few = limits;
    // Twenty background sleeps do not fit into 8 processes, so a fork fails and the shell says so.
    // head keeps only the first line of its complaints, and the closing exit 1 turns the run into
    // an ordinary refusal with that line as its reason.
    few.processes = 8;
    QTest::newRow("processes") << QByteArray("for i in $(seq 20); do sleep 5 & done 2>&1 | head -n 1; exit 1")
                               << QByteArray("x") << few << false << QByteArray("Cannot fork")
                               << QByteArray("refused in ");
}

void TestSandbox::checks()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contents);
    QFETCH(SandboxLimits, limits);
    QFETCH(bool, accepted);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, logText);
    SKIP_WITHOUT_SANDBOX();

    Sandbox sandbox;
    sandbox.setLimits(limits);
    // The tests that run a check take the same steps: limits first if they differ from the
    // defaults, then probe(), then the run. As noFolderOfCopiesWithoutACheck() shows, the folder
    // for the copies of the hand-ins is there once probe() has succeeded.
    QVERIFY(sandbox.probe());
    const QByteArray program = makeCheck(body);
    QVERIFY(sandbox.probeProgram(program));
    const SandboxRun run = runCheck(sandbox, {program, {}}, contents);
    const CheckVerdict verdict = verdictOf(run, "CS101", limits);
    QVERIFY2(verdict.accepted == accepted, verdict.logText.constData());
    if (QByteArray(QTest::currentDataTag()) == "memory") {
        // The shell runs out of memory as it may: what counts is that it did.
        QVERIFY2(!run.output.contains("held"), run.output.constData());
        return;
    }
    // An expected text must be part of the verdict. Where none is expected, an accepted file must
    // come with no text at all, while a refused one may say anything.
    QVERIFY2(text.isEmpty() ? verdict.text.isEmpty() || !accepted : verdict.text.contains(text), verdict.text.constData());
    QVERIFY2(verdict.logText.startsWith(logText), verdict.logText.constData());
    // The flood row writes without end, yet what is kept of its output stays within this bound, so
    // a check cannot fill the server's memory through its output.
    QVERIFY(run.output.size() <= SandboxOutputKept);
    QVERIFY2(run.elapsedMs < 10000, qPrintable(QString::number(run.elapsedMs)));
}

void TestSandbox::exampleChecks_data()
{
    QTest::addColumn<QString>("check");
    QTest::addColumn<QByteArrayList>("arguments");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QByteArray>("said");

    const QByteArrayList strict{"-std=c17", "-Wall", "-Wextra"};
    // "%PDF-1.7", a newline and "%..." are 8 + 1 + 4 = 13 bytes.
    QTest::newRow("a PDF") << "pdf" << QByteArrayList() << QByteArray("essay.pdf") << QByteArray("%PDF-1.7\n%...")
                           << true << QByteArray("a PDF of 13 bytes");
    QTest::newRow("a word processor's file") << "pdf" << QByteArrayList() << QByteArray("essay.docx")
                                             << QByteArray("PK\x03\x04...") << false
                                             << QByteArray("essay.docx is not a PDF: save or export it as PDF, then "
                                                           "hand it in again");
    QTest::newRow("clean C") << "c-compiles" << strict << QByteArray("main.c")
                             << QByteArray("#include <stdio.h>\nint main(void) { puts(\"hi\"); return 0; }\n") << true
                             << QByteArray("compiles without warnings");
    // Column 22 is the u of "unused" in the one-line program. The message says "error" although an
    // unused variable is only a warning to gcc: this check refuses a file for its warnings. The
    // path is the sandbox's name for the file, not main.c.
    QTest::newRow("C with a warning") << "c-compiles" << strict << QByteArray("main.c")
                                      << QByteArray("int main(void) { int unused; return 0; }\n") << false
                                      << QByteArray("/work/handin.c:1:22: error: unused variable");
    // The ending keeps its case, so the file is handin.C, which gcc by itself would take for C++.
    // The expected error, that "class" is no known type, shows that the check has it compiled as C
    // all the same.
    QTest::newRow("not C at all") << "c-compiles" << strict << QByteArray("main.C")
                                  << QByteArray("class A {};\n") << false << QByteArray("/work/handin.C:1:1: error: unknown type name");
}

// The checks the package ships for a course to copy, as the README shows them.
void TestSandbox::exampleChecks()
{
    QFETCH(QString, check);
    QFETCH(QByteArrayList, arguments);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, contents);
    QFETCH(bool, accepted);
    QFETCH(QByteArray, said);
    SKIP_WITHOUT_SANDBOX();
    if (check.startsWith("c-") && !QFileInfo::exists(QStringLiteral("/usr/bin/gcc")))
        QSKIP("no C compiler in /usr/bin here");

    // A copy, where the checks' user reaches it whoever runs the tests.
    QFile original(QStringLiteral(PARVEL_EXAMPLE_CHECKS "/") + check);
    // PARVEL_EXAMPLE_CHECKS must be defined by the build as a string literal, since it is joined
    // with "/" at compile time. A wrong folder shows up here as a file that cannot be opened.
    QVERIFY(original.open(QIODevice::ReadOnly));
    const QByteArray program = writeProgram(original.readAll());
    Sandbox sandbox;
    QVERIFY(sandbox.probe());
    const SandboxRun run = runCheck(sandbox, {program, arguments}, contents, name);
    const CheckVerdict verdict = verdictOf(run, "CS101", sandbox.limits());
    QVERIFY2(verdict.accepted == accepted, verdict.logText.constData());
    QVERIFY2(verdict.text.startsWith(said), verdict.text.constData());
}

void TestSandbox::stoppedRunsLeaveNoProcess_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("cancel");
    // The odd length 31.25 is a mark: the test later looks for it in the command lines of all
    // processes. A body without that text would let the search find nothing and pass without
    // proving anything.
    QTest::newRow("time-out") << QByteArray("sleep 31.25 & sleep 31.25 & sleep 31.25") << false;
    QTest::newRow("flood") << QByteArray("sleep 31.25 & yes") << false;
    QTest::newRow("nobody waits any more") << QByteArray("sleep 31.25 & sleep 31.25") << true;
}

// A run that is stopped takes every process of its sandbox with it, those it left behind
// included.
void TestSandbox::stoppedRunsLeaveNoProcess()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, cancel);
    SKIP_WITHOUT_SANDBOX();

    Sandbox sandbox;
    SandboxLimits limits;
    // Where the run is to be cancelled the time limit is far away, so that the cancelling at 300
    // ms and not a time-out ends it. Otherwise 500 ms end it, unless the flood does so earlier.
    limits.time = cancel ? 20s : 500ms;
    sandbox.setLimits(limits);
    QVERIFY(sandbox.probe());
    const QByteArray program = makeCheck(body);
    std::atomic<bool> cancelled = false;
    // The timer needs this thread's event loop, which turns only inside the QTRY wait below.
    if (cancel)
        QTimer::singleShot(300ms, [&cancelled] { cancelled = true; });
    SandboxRun run;
    std::atomic<bool> over = false;
    // run() blocks until the check is over, so it goes to a thread of its own and leaves this one
    // free to run the timer. `run` is written there before `over` is set and read here only after
    // the join, so it needs no lock.
    std::thread worker([&] {
        const QString path = m_dir->filePath(QStringLiteral("handin"));
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.close();
        const Fd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
        run = sandbox.run({{program, {}}, fd.get(), "x", "CS101", "alice"}, &cancelled);
        over = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(over, 10000);
    worker.join();
    // The rows carry no expected end, so it is derived: cancelled if the row says so, flooded if
    // the body calls yes, and timed out for what remains.
    QCOMPARE(int(run.end), int(cancel ? SandboxRun::End::Cancelled
                                      : body.contains("yes") ? SandboxRun::End::Flooded : SandboxRun::End::TimedOut));
    QVERIFY2(run.elapsedMs < 5000, qPrintable(QString::number(run.elapsedMs)));
    // Killed with the sandbox; the kernel may take a moment to reap them.
    auto sleepers = [] {
        // Counts the processes whose command line holds the mark. Entries of /proc without a
        // readable cmdline are passed over, and so is a process that ended since the listing. One
        // that is dead but not yet reaped has an empty command line and does not count.
        int found = 0;
        for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
            if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains("31.25"))
                ++found;
        }
        return found;
    };
    QTRY_COMPARE_WITH_TIMEOUT(sleepers(), 0, 5000);
}

// The system is read-only and the rest of the machine is not there: not the storage root with
// another student's hand-in, not a folder anyone could write to. The check's own folders are
// its to write, but for the hand-in itself.
void TestSandbox::staysInItsFolders()
{
    SKIP_WITHOUT_SANDBOX();
    const QString open = m_dir->filePath(QStringLiteral("open"));
    const QString other = m_dir->filePath(QStringLiteral("root/CS101/bob"));
    QVERIFY(QDir().mkpath(open) && QDir().mkpath(other));
    // Open to every user: only the sandbox stands in the way.
    for (const QString &folder : {open, m_dir->filePath("root"), m_dir->filePath("root/CS101"), other})
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), folder == open ? 0777 : 0755) == 0);
    QFile secret(other + QStringLiteral("/essay.pdf"));
    QVERIFY(secret.open(QIODevice::WriteOnly) && secret.write("bob's essay") > 0);
    secret.close();
    QVERIFY(::chmod(QFile::encodeName(secret.fileName()).constData(), 0644) == 0);

    Sandbox sandbox;
    QVERIFY(sandbox.probe());
    // The first argument is the test's folder as the machine knows it. In each write stderr is
    // turned away before the file is opened, because redirections take effect from left to right:
    // the shell's complaint about a failed open would otherwise land in the output, which is
    // compared word for word below.
    const QByteArray program = makeCheck(
        "if cat \"$1/root/CS101/bob/essay.pdf\" 2>/dev/null; then echo \"read another's hand-in\"; exit 1; fi\n"
        "for f in /usr/evil /etc/evil /evil /dev/evil \"$1/open/evil\"; do echo x 2>/dev/null > \"$f\"; done\n"
        "if { echo x > \"$PARVEL_FILE\"; } 2>/dev/null; then echo 'changed the hand-in'; exit 1; fi\n"
        "echo x > /work/mine && echo x > /tmp/mine && echo 'only its own folders'");
    const SandboxRun run = runCheck(sandbox, {program, {QFile::encodeName(m_dir->path())}}, "x");
    QCOMPARE(int(run.end), int(SandboxRun::End::Exited));
    QVERIFY2(run.status == 0, run.output.constData());
    QCOMPARE(run.output, QByteArray("only its own folders\n"));
    // Looked for from outside the sandbox, because the script ignores whether its writes
    // succeeded: what counts is that none of them reached the machine.
    for (const QString &written : {QStringLiteral("/usr/evil"), QStringLiteral("/etc/evil"), QStringLiteral("/evil"),
                                   QStringLiteral("/dev/evil"), open + QStringLiteral("/evil")})
        QVERIFY2(!QFile::exists(written), qPrintable(written));
    QFile handIn(m_dir->filePath(QStringLiteral("handin")));
    QVERIFY(handIn.open(QIODevice::ReadOnly));
    QCOMPARE(handIn.readAll(), QByteArray("x"));
}

// The sandbox has a loopback of its own: the test's server on 127.0.0.1 is out of its reach.
// The root and /dev take no file; /tmp, /work and /dev/shm do, each up to its size.
void TestSandbox::writesOnlyWhereItsMemoryIsCounted()
{
    SKIP_WITHOUT_SANDBOX();
    Sandbox sandbox;
    SandboxLimits limits;
    // Each place has this much for itself: every one is asked to take 10,000,000 bytes and ends at
    // 4 * 1024 * 1024 = 4,194,304, also after the others are full. A write into / or /dev that
    // succeeded would add a line to the output and break the comparison.
    limits.scratch = 4 * 1024 * 1024;
    sandbox.setLimits(limits);
    QVERIFY(sandbox.probe());
    const QByteArray program = makeCheck(
        "for place in / /dev; do if echo x 2>/dev/null > \"$place/fill\"; then echo \"wrote into $place\"; fi; done\n"
        "for place in /tmp /work /dev/shm; do head -c 10000000 /dev/zero 2>/dev/null > \"$place/fill\";"
        " echo \"$place $(wc -c < \"$place/fill\")\"; done");
    const SandboxRun run = runCheck(sandbox, {program, {}}, "x");
    QCOMPARE(int(run.end), int(SandboxRun::End::Exited));
    QCOMPARE(run.output, QByteArray("/tmp 4194304\n/work 4194304\n/dev/shm 4194304\n"));
}

namespace {

// The value of one line of /proc/meminfo in bytes, or -1 if the file cannot be read or has no such
// key. The kernel gives kB, so "MemAvailable: 8000 kB" becomes 8000 * 1024 = 8,192,000. The colon
// belongs to the match, so a key that is only the beginning of another does not match it.
qint64 meminfo(QByteArrayView key)
{
    QFile file(QStringLiteral("/proc/meminfo"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(key.toByteArray() + ':'))
            return line.sliced(key.size() + 1).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

// The memory this process holds in RAM, in bytes, or -1 if it cannot be told. The 6 below is the
// length of "VmRSS:".
qint64 residentOfThisProcess()
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.sliced(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

} // namespace

// A check that takes memory every way it has (files in every writable place, and as many
// processes as it may, each taking all it can) is stopped at one bound, --check-memory, for
// all of it together, and is refused as out of memory; the machine gives it no more.
void TestSandbox::memoryTakenEveryWayIsBounded()
{
    SKIP_WITHOUT_SANDBOX();
    Sandbox sandbox;
    SandboxLimits limits;
    limits.memory = 64 * 1024 * 1024;
    limits.processes = 40;
    // Long enough that the memory bound and not the clock ends the run, which would otherwise give
    // a different end.
    limits.time = 20s;
    sandbox.setLimits(limits);
    const Result<QString> probed = sandbox.probe();
    QVERIFY(probed);
    if (probed->contains("no cgroup"))
        QSKIP(qPrintable(*probed));
    // tail keeps the last lines, and /dev/zero has no end of line, so each tail buffers without
    // end. If the processes were only killed one at a time, wait would return and the shell would
    // print "survived"; that word must not appear, since the whole sandbox is to be stopped.
    const QByteArray program = makeCheck(
        "for place in / /dev /dev/shm /tmp /work; do head -c 300000000 /dev/zero 2>/dev/null > \"$place/fill\" & done\n"
        "for i in $(seq 36); do tail /dev/zero & done\n"
        "wait; echo survived");
    const qint64 availableBefore = meminfo("MemAvailable");
    const qint64 residentBefore = residentOfThisProcess();
    QVERIFY(availableBefore > 0 && residentBefore > 0);
    qint64 leastAvailable = availableBefore;
    SandboxRun run;
    std::atomic<bool> over = false;
    std::thread worker([&] {
        run = runCheck(sandbox, {program, {}}, "x");
        over = true;
    });
    // Samples the machine's available memory every 5 ms while the check runs and keeps the lowest
    // value, because by the time the run is over the memory has been given back.
    while (!over) {
        leastAvailable = std::min(leastAvailable, meminfo("MemAvailable"));
        QThread::msleep(5);
    }
    worker.join();
    QCOMPARE(int(run.end), int(SandboxRun::End::OutOfMemory));
    QVERIFY2(!run.output.contains("survived"), run.output.constData());
    const CheckVerdict verdict = verdictOf(run, "CS101", limits);
    QVERIFY(!verdict.accepted);
    QCOMPARE(verdict.text, QByteArray("the check of CS101 ran out of memory (it may hold 64 MiB)"));
    // The bound, and what the sandbox itself and the machine's other work take meanwhile.
    const qint64 taken = availableBefore - leastAvailable;
    // Four times the 64 MiB allowed, as other programs move this number too. It still tells a
    // bounded run from an unbounded one: a single writer asks for 300,000,000 bytes, about 286
    // MiB.
    QVERIFY2(taken < 256 * 1024 * 1024, qPrintable(QStringLiteral("the machine gave %1 MiB").arg(taken >> 20)));
    const qint64 grown = residentOfThisProcess() - residentBefore;
    // Measured apart from the sandbox's share: this process starts the check and takes in its
    // output, and must not grow with what the check does.
    QVERIFY2(grown < 16 * 1024 * 1024, qPrintable(QStringLiteral("the server grew by %1 MiB").arg(grown >> 20)));
}

void TestSandbox::noNetwork()
{
    SKIP_WITHOUT_SANDBOX();
    QTcpServer listener;
    // Port 0 lets the system choose a free one, which is passed to the check as its first
    // argument. A real listener is needed, since connecting to a port nobody listens on would fail
    // without any sandbox.
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    Sandbox sandbox;
    QVERIFY(sandbox.probe());
    // Paths under /dev/tcp are a feature of bash and no real files, hence the other interpreter:
    // in another shell the opens would fail and the test would pass for the wrong reason. The
    // parentheses keep each attempt in a subshell.
    const QByteArray program = makeCheck("if (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null; then echo connected; exit 1; fi\n"
                                         "if (exec 3<>/dev/tcp/1.1.1.1/53) 2>/dev/null; then echo out; exit 1; fi\n"
                                         "echo no network",
                                         "/bin/bash");
    const SandboxRun run = runCheck(sandbox, {program, {QByteArray::number(listener.serverPort())}}, "x");
    QCOMPARE(int(run.end), int(SandboxRun::End::Exited));
    QVERIFY2(run.status == 0, run.output.constData());
    QVERIFY(run.output.contains("no network"));
    // The listener takes connections in the event loop, so without this call the next line would
    // hold even if the check had got through.
    QCoreApplication::processEvents();
    QVERIFY(!listener.hasPendingConnections());
}

// A student chooses the name; the check sees its own fixed name for the file on its command
// line, and the student's only where it asks for it.
void TestSandbox::handInNamesReachNoCommandLine()
{
    SKIP_WITHOUT_SANDBOX();
    Sandbox sandbox;
    QVERIFY(sandbox.probe());
    // printf repeats its format for each argument, so every value ends in a bar and a name that
    // was split or expanded would show. The last command leaves PARVEL_FILE unquoted inside a
    // command line of its own, which works because its value is the fixed name and never the
    // student's.
    const QByteArray program = makeCheck("printf '%s|' \"$#\" \"$@\" \"$PARVEL_FILE\" \"$PARVEL_FILE_NAME\" "
                                         "\"$PARVEL_CLASS\" \"$PARVEL_USER\" \"$(cat \"$PARVEL_FILE\")\"; ls /work; "
                                         "sh -c \"cat $PARVEL_FILE\" > /dev/null && echo careless but safe");
    const QByteArray name = "-rf $(touch pwned) `id`; x'y *.c";
    const SandboxRun run = runCheck(sandbox, {program, {"--strict"}}, "int main;", name);
    QCOMPARE(int(run.end), int(SandboxRun::End::Exited));
    // The count is 2: the class's own argument comes first, then the path of the hand-in. The
    // student's name ends in ".c", so the file is handin.c, and the listing of /work shows nothing
    // beside it.
    QCOMPARE(run.output, "2|--strict|/work/handin.c|/work/handin.c|" + name
                             + "|CS101|alice|int main;|handin.c\ncareless but safe\n");
    // Only the part after the last dot is kept, so "essay.tar.gz" gives handin.gz. An ending with
    // a space or a dash in it, or one of 17 letters, is dropped whole and not repaired, which
    // leaves plain "handin".
    QCOMPARE(Sandbox::sandboxedName("main.c"), QByteArray("handin.c"));
    QCOMPARE(Sandbox::sandboxedName("essay.tar.gz"), QByteArray("handin.gz"));
    QCOMPARE(Sandbox::sandboxedName("notes"), QByteArray("handin"));
    QCOMPARE(Sandbox::sandboxedName("a.c d"), QByteArray("handin"));
    QCOMPARE(Sandbox::sandboxedName("x.-c"), QByteArray("handin"));
    QCOMPARE(Sandbox::sandboxedName("x." + QByteArray(17, 'c')), QByteArray("handin"));
}

void TestSandbox::programsTheChecksCannotRun()
{
    Sandbox sandbox;
    // Three programs that must be refused: one that does not exist, a folder, and a file without
    // an execute bit. With no such bit for anyone even root may not execute it, so the last case
    // holds whoever runs the tests.
    QVERIFY(!sandbox.probeProgram(QFile::encodeName(m_dir->filePath(QStringLiteral("none")))));
    QVERIFY(!sandbox.probeProgram(QFile::encodeName(m_dir->path())));
    const QByteArray program = makeCheck("exit 0");
    QVERIFY(QFile::setPermissions(QString::fromUtf8(program), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const Result<> refused = sandbox.probeProgram(program);
    QVERIFY(!refused);
    QVERIFY2(refused.error().startsWith(QString::fromUtf8(program)), qPrintable(refused.error()));
}

// A root server's checks run as nobody, who must reach the copies of the hand-ins: a
// temporary folder nobody can enter is found at start, not at the first hand-in.
void TestSandbox::copiesTheChecksCannotReach()
{
    SKIP_WITHOUT_SANDBOX();
    if (::geteuid() != 0)
        QSKIP("only a server running as root runs its checks as another user");
    const QString closed = m_dir->filePath(QStringLiteral("closed"));
    QVERIFY(QDir().mkpath(closed));
    // Root may enter this folder whatever its permissions are, so only a probe that tries it as
    // the checks' user can find it closed.
    QVERIFY(QFile::setPermissions(closed, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QByteArray saved = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(closed));
    Sandbox sandbox;
    // Put back before probe() is called: the sandbox takes the temporary folder from the
    // environment when it is constructed and keeps to it afterwards.
    qputenv("TMPDIR", saved);
    const Result<QString> probed = sandbox.probe();
    QVERIFY(!probed);
    QVERIFY2(probed.error().contains(QStringLiteral("Permission denied")), qPrintable(probed.error()));
}

// A server whose classes have no check, killed or not, leaves nothing in the temporary folder;
// one with checks makes its folder of copies there when it first needs it.
void TestSandbox::noFolderOfCopiesWithoutACheck()
{
    const QString temporary = m_dir->filePath(QStringLiteral("temporary"));
    QVERIFY(QDir().mkpath(temporary));
    const QByteArray saved = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(temporary));
    auto sandbox = std::make_unique<Sandbox>();
    qputenv("TMPDIR", saved);
    const QDir folder(temporary);
    // Constructing the sandbox must create nothing. Hidden entries are listed too, so that a dot
    // file would not go unnoticed.
    QCOMPARE(folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    // Returns instead of skipping, because the part that needs no sandbox has been checked by now
    // and should count as passed.
    if (skipWithoutSandbox())
        return;
    QVERIFY(sandbox->probe());
    QCOMPARE(folder.entryList({QStringLiteral("parvel-checks-*")}, QDir::Dirs).size(), 1);
    // The folder of copies belongs to the Sandbox and goes when it is destroyed.
    sandbox.reset();
    QCOMPARE(folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

// With one worker, a student with three checks waiting does not have them all run before the
// next student's; a check whose requester has gone is never run.
void TestSandbox::studentsTakeTurns()
{
    SKIP_WITHOUT_SANDBOX();
    Sandbox sandbox;
    QVERIFY(sandbox.probe());
    CheckRunner runner(sandbox, {.threads = 1});
    // The short sleep makes each check take a while, so the others are still waiting when they are
    // counted below.
    const QByteArray program = makeCheck("sleep 0.1; echo \"$PARVEL_USER $PARVEL_FILE_NAME\"");
    const QString path = m_dir->filePath(QStringLiteral("handin"));
    // Only makes sure that the file exists, since each submission opens it by name. The contents
    // do not matter, as the check prints just the user and the file name.
    QFile(path).open(QIODevice::WriteOnly);
    QByteArrayList verdicts;
    QObject requester;
    auto gone = std::make_unique<QObject>();
    // Every submission opens a descriptor of its own and gives it away to the runner. The
    // requester is passed as a plain pointer to an object that may be destroyed while its check
    // still waits.
    auto submit = [&](const QByteArray &user, const QByteArray &name, QObject *from) {
        runner.submit({.input = {.command = {program, {}}, .fileName = name, .className = "CS101", .user = user},
                       .file = Fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC)),
                       .requester = from,
                       .done = [&verdicts, user](const CheckVerdict &verdict) { verdicts << verdict.text; }});
    };
    submit("alice", "1", &requester);
    submit("alice", "2", &requester);
    submit("alice", "3", &requester);
    submit("carol", "1", gone.get());
    submit("bob", "1", &requester);
    QCOMPARE(runner.running(), 1);
    QCOMPARE(runner.waiting(), 4);
    // Carol's requester goes while her check waits behind alice's, so five submissions bring four
    // verdicts.
    gone.reset();
    QTRY_COMPARE_WITH_TIMEOUT(verdicts.size(), 4, 20000);
    // alice 1 had the worker at once. Of those waiting alice came first, so alice 2 follows; then
    // the turn passes on, carol's check is dropped, bob 1 runs, and alice 3 comes last although it
    // was submitted before bob's.
    QCOMPARE(verdicts, (QByteArrayList{"alice 1", "alice 2", "bob 1", "alice 3"}));
    QCOMPARE(runner.running(), 0);
    QCOMPARE(runner.waiting(), 0);
}

// A check is taken only where it can run: at start, and at each reload, where the rules read
// before stay.
void TestSandbox::classesFileRefusesChecksWithoutASandbox()
{
    const QString path = m_dir->filePath(QStringLiteral("classes"));
    // Sets the time of the last change by hand, 30, 20, 10 and then 0 seconds ago, so that each
    // version is newer than the one before and reloadIfChanged() sees it however quickly the
    // writes follow each other. The flush has to come first, since data written after the time was
    // set would change it again.
    auto write = [&](const QByteArray &text, int secondsAgo) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        QVERIFY(file.flush());
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-secondsAgo), QFileDevice::FileModificationTime));
    };
    const QByteArray program = makeCheck("exit 0");
    const QByteArray withCheck = "CS101 closes 2027-01-20T23:59\n# the essay\nCS101 check " + program + " --pdf\n";

    ClassesFile noChecks;
    write(withCheck, 30);
    Result<> loaded = noChecks.load(path);
    QVERIFY(!loaded);
    QCOMPARE(loaded.error(), path + ": line 3: this server runs no checks");

    Sandbox missing(QStringLiteral("/nonexistent/bwrap"));
    ClassesFile classes;
    classes.setSandbox(&missing);
    write("CS101 closes 2027-01-20T23:59\n", 30);
    // A file without checks loads even though its sandbox can never be made: the sandbox matters
    // only once a class asks for a check.
    QVERIFY(classes.load(path));
    write(withCheck, 20);
    loaded = classes.reloadIfChanged();
    QVERIFY(!loaded);
    QVERIFY2(loaded.error().startsWith(path + ": line 3: no sandbox for the checks can be made here: cannot run "
                                              "/nonexistent/bwrap"),
             qPrintable(loaded.error()));
    // The refused file named both a deadline and a check. None of the check was taken over, and
    // the deadline read earlier still stands.
    QVERIFY(!classes.check("CS101"));
    QVERIFY(classes.deadline("CS101"));

    if (skipWithoutSandbox())
        return;
    Sandbox sandbox;
    classes.setSandbox(&sandbox);
    // The same text that was refused before is taken now that there is a working sandbox. The
    // words after the program become its arguments, here "--pdf".
    write(withCheck, 10);
    QVERIFY(classes.reloadIfChanged());
    QCOMPARE(classes.check("CS101"), (CheckCommand{program, {"--pdf"}}));
    const QByteArray gone = QFile::encodeName(m_dir->filePath(QStringLiteral("gone")));
    write("CS101 check " + gone + '\n', 0);
    loaded = classes.reloadIfChanged();
    QVERIFY(!loaded);
    QVERIFY2(loaded.error().startsWith(path + ": line 1: the check cannot run: " + QString::fromUtf8(gone)),
             qPrintable(loaded.error()));
    // The new file named a program that does not exist, so the reload failed as a whole and the
    // class keeps the check it had.
    QCOMPARE(classes.check("CS101"), (CheckCommand{program, {"--pdf"}}));
}

// Starts a QCoreApplication and needs no display. The tests do need its event loop, for the timer,
// the listener and the verdicts of the runner.
QTEST_GUILESS_MAIN(TestSandbox)
#include "tst_sandbox.moc"
