// The whole system: the real window, driven as a student drives it, against parvel-server
// running as its own process with a fresh account and storage.
#include "fixture.h"

#include "platform/sortedlistbox.h"
#include "platform/statuspanels.h"
#include "programrun.h"
#include "sshkeygen.h"
#include "testbytes.h"
#include "wire/announcement.h"
#include "testcertificates.h"
#include "wire/uploadstream.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QLabel>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

class TestEndToEnd final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void handInFetchAndDelete();
    void classesKeepTheirOwnFiles();
    void dropManyFiles();
    void wrongPassword();
    void receiptLogAndManifestNameOneHash();
    void signedReceiptKept();
    void serverKilledMidTransfer_data();
    void serverKilledMidTransfer();
    void announcedExtension_data();
    void announcedExtension();
    void throughTls();
    void checkSpeaksToTheStudent_data();
    void checkSpeaksToTheStudent();

private:
    // Starts the server, with `arguments` after --users and --root; the next start keeps them.
    void startServer(const QStringList &arguments);
    void startServer() { startServer(m_arguments); }
    // The same, for a start that may fail: false then, with what the server said in m_log.
    bool launchServer(const QStringList &arguments);
    void restartServer(const QStringList &arguments);
    bool logIn(ClientFixture &f, const QByteArray &password = "open sesame", quint16 port = 0);
    // Types the credentials and presses Enter, for a login that is not to come about.
    void tryToLogIn(ClientFixture &f, quint16 port, const QByteArray &password = "open sesame");
    QString localFile(const QString &name, const QByteArray &contents);
    QByteArray stored(const QString &className, const QString &name) const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_server;
    quint16 m_port = 0;
    QStringList m_arguments;
    QByteArray m_log; // what the server said, as far as a test has read it
    TestCertificates m_certificates;
};

void TestEndToEnd::initTestCase()
{
    const QString fault = m_certificates.make();
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void TestEndToEnd::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("root/CS101/ada")));
    QFile sample(m_dir->filePath(QStringLiteral("root/CS101/ada/welcome.txt")));
    QVERIFY(sample.open(QIODevice::WriteOnly));
    sample.write("handed in before\n");
    sample.close();

    QCOMPARE(runProgram({QStringLiteral("adduser"), m_dir->filePath(QStringLiteral("users")), QStringLiteral("ada"),
                         QStringLiteral("Ada Lovelace"), QStringLiteral("CS101,CS202")},
                        "open sesame\n").exitCode,
             0);

    startServer({});
}

void TestEndToEnd::startServer(const QStringList &arguments)
{
    QVERIFY2(launchServer(arguments), m_log.constData());
}

bool TestEndToEnd::launchServer(const QStringList &arguments)
{
    m_arguments = arguments;
    m_server = std::make_unique<QProcess>();
    m_log.clear();
    m_port = startServerProgram(*m_server,
                                QStringList{QStringLiteral("--users"), m_dir->filePath(QStringLiteral("users")),
                                            QStringLiteral("--root"), m_dir->filePath(QStringLiteral("root"))}
                                    + arguments,
                                m_log);
    return m_port != 0;
}

void TestEndToEnd::restartServer(const QStringList &arguments)
{
    m_server->terminate();
    QVERIFY(m_server->waitForFinished(5000));
    startServer(arguments);
}

void TestEndToEnd::cleanup()
{
    m_server->terminate();
    m_server->waitForFinished(5000);
    m_server.reset();
}

bool TestEndToEnd::logIn(ClientFixture &f, const QByteArray &password, quint16 port)
{
    tryToLogIn(f, port, password);
    return waitUntil([&] {
        return (f.form().Connected && !f.form().Busy && f.form().session().awaiting() == awNothing)
               || f.panel(Panel::Message).startsWith(QLatin1String("Login failed."));
    }, 15000);
}

void TestEndToEnd::tryToLogIn(ClientFixture &f, quint16 port, const QByteArray &password)
{
    f.form().session().setServer(f.form().session().settings().ServerHost, port ? port : m_port);
    // Each field gets the focus as a click into it gives it, so that Enter comes from there
    // and not from a button that had the focus before.
    f.control<QLineEdit>("usernameedit")->setFocus();
    QTest::keyClicks(f.control<QLineEdit>("usernameedit"), QStringLiteral("ada"));
    f.control<QLineEdit>("passwordedit")->setFocus();
    QTest::keyClicks(f.control<QLineEdit>("passwordedit"), QString::fromLatin1(password));
    QTest::keyClick(f.control<QLineEdit>("passwordedit"), Qt::Key_Return);
}

static bool idle(ClientFixture &f)
{
    return waitUntil([&] { return !f.form().Busy && f.form().session().awaiting() == awNothing; }, 15000);
}

static QStringList names(ClientFixture &f)
{
    QStringList result;
    for (const QByteArray &row : f.rows())
        result << QString::fromUtf8(row.left(row.indexOf('\t')));
    return result;
}

QString TestEndToEnd::localFile(const QString &name, const QByteArray &contents)
{
    QDir().mkpath(m_dir->filePath(QStringLiteral("local")));
    const QString path = m_dir->filePath(QStringLiteral("local/") + name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size())
        return {};
    return path;
}

QByteArray TestEndToEnd::stored(const QString &className, const QString &name) const
{
    QFile file(m_dir->filePath(QStringLiteral("root/%1/ada/%2").arg(className, name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

void TestEndToEnd::handInFetchAndDelete()
{
    ClientFixture f;
    QVERIFY(logIn(f));
    QCOMPARE(f.control<QLineEdit>("nameedit")->text(), QStringLiteral("Ada Lovelace"));
    QCOMPARE(f.classes(), (QStringList{"CS101", "CS202"}));
    QCOMPARE(names(f), QStringList{"welcome.txt"});
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("Logged in okay."));

    // Send File through the dialog: the largest file allowed.
    const QByteArray first = patternedBytes(wire::MaxUploadSize, 1);
    answerNextFileDialog(localFile(QStringLiteral("Report 1.bin"), first));
    QTest::mouseClick(f.control<QPushButton>("sendbutton"), Qt::LeftButton);
    QVERIFY(idle(f));
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("File transferred successfully."));
    QCOMPARE(names(f), (QStringList{"Report 1.bin", "welcome.txt"}));
    QCOMPARE(stored(QStringLiteral("CS101"), QStringLiteral("Report 1.bin")), first);
    QVERIFY(f.rows().first().startsWith("Report 1.bin\t102400\t"));

    // The same name again, in other letter case: asked, overwritten.
    const QByteArray second = patternedBytes(5000, 2);
    f.boxes().answer(QMessageBox::Yes);
    f.form().SendFile(localFile(QStringLiteral("REPORT 1.BIN"), second));
    QVERIFY(idle(f));
    QCOMPARE(f.boxes().seen().size(), 1);
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("File transferred successfully."));
    // Names that differ only in case are two files here; rows equal but for case are
    // ordered by the rest of the row (the size).
    QCOMPARE(names(f), (QStringList{"Report 1.bin", "REPORT 1.BIN", "welcome.txt"}));
    QCOMPARE(stored(QStringLiteral("CS101"), QStringLiteral("REPORT 1.BIN")), second);

    // Fetch the first one back under another name and compare the bytes.
    const QString back = m_dir->filePath(QStringLiteral("fetched.bin"));
    f.selectRow(0);
    answerNextFileDialog(back);
    QTest::keyClick(f.control<platform::SortedListBox>("filelistbox"), Qt::Key_Return);
    QVERIFY(idle(f));
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("File transferred successfully."));
    QFile fetched(back);
    QVERIFY(fetched.open(QIODevice::ReadOnly));
    QCOMPARE(fetched.readAll(), first);

    // Delete it.
    f.selectRow(0);
    f.boxes().answer(QMessageBox::Yes);
    QTest::mouseClick(f.control<QPushButton>("deletebutton"), Qt::LeftButton);
    QVERIFY(idle(f));
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("File deleted successfully."));
    QCOMPARE(names(f), (QStringList{"REPORT 1.BIN", "welcome.txt"}));
    QCOMPARE(stored(QStringLiteral("CS101"), QStringLiteral("Report 1.bin")), QByteArray("(missing)"));

    // Log out: CLOSE, and the server ends the connection.
    QTest::mouseClick(f.control<QPushButton>("connectbutton"), Qt::LeftButton);
    QVERIFY(waitUntil([&] { return f.panel(Panel::Connection) == QLatin1String("Not Connected."); }));
    QVERIFY(f.boxes().seen().size() == 2);
}

void TestEndToEnd::classesKeepTheirOwnFiles()
{
    ClientFixture f;
    QVERIFY(logIn(f));
    f.pickClass(1);
    QVERIFY(idle(f));
    QVERIFY(names(f).isEmpty());
    f.form().SendFile(localFile(QStringLiteral("cs202.txt"), "for the other class"));
    QVERIFY(idle(f));
    QCOMPARE(names(f), QStringList{"cs202.txt"});
    QCOMPARE(stored(QStringLiteral("CS202"), QStringLiteral("cs202.txt")), QByteArray("for the other class"));
    // Handing it in again replaces it, once the student agrees.
    f.boxes().answer(QMessageBox::Yes);
    f.form().SendFile(localFile(QStringLiteral("cs202.txt"), "second version"));
    QVERIFY(idle(f));
    QCOMPARE(f.boxes().seen().size(), 1);
    QCOMPARE(names(f), QStringList{"cs202.txt"});
    QCOMPARE(stored(QStringLiteral("CS202"), QStringLiteral("cs202.txt")), QByteArray("second version"));
    f.pickClass(0);
    QVERIFY(idle(f));
    QCOMPARE(names(f), QStringList{"welcome.txt"});
}

void TestEndToEnd::dropManyFiles()
{
    ClientFixture f;
    QVERIFY(logIn(f));
    const QStringList paths{localFile(QStringLiteral("one.txt"), "1"), localFile(QStringLiteral("two.txt"), patternedBytes(777, 3)),
                            localFile(QStringLiteral("three.txt"), QByteArray())};
    dropFiles(f.control<QWidget>("filelistbox"), paths);
    QVERIFY(waitUntil([&] { return names(f).size() == 4 && !f.form().Busy; }, 15000));
    QCOMPARE(names(f), (QStringList{"one.txt", "three.txt", "two.txt", "welcome.txt"}));
    QCOMPARE(stored(QStringLiteral("CS101"), QStringLiteral("two.txt")), patternedBytes(777, 3));
    QCOMPARE(stored(QStringLiteral("CS101"), QStringLiteral("three.txt")), QByteArray());
    QVERIFY(f.boxes().seen().isEmpty());
}

void TestEndToEnd::wrongPassword()
{
    ClientFixture f;
    QVERIFY(logIn(f, "not it"));
    QCOMPARE(f.panel(Panel::Connection), QStringLiteral("Not Connected."));
    // Our server means its refusal to be read.
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("Login failed. wrong user name or password"));
    QVERIFY(f.classes().isEmpty());
    QVERIFY(f.boxes().seen().isEmpty());
}

// A dispute settled by hash: the student's receipt, the server's log and the grader's manifest
// name the same SHA-256 for a hand-in, and a copy changed since it was stored does not match.
void TestEndToEnd::receiptLogAndManifestNameOneHash()
{
    ClientFixture f;
    const QString receipts = m_dir->filePath(QStringLiteral("receipts.csv"));
    f.form().session().setReceiptsFile(receipts);
    QVERIFY(logIn(f));
    const QByteArray essay = patternedBytes(3000, 7);
    f.form().SendFile(localFile(QStringLiteral("essay.pdf"), essay));
    QVERIFY(idle(f));
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("File transferred successfully."));
    const QByteArray hash = QCryptographicHash::hash(essay, QCryptographicHash::Sha256).toHex();

    QFile receipt(receipts);
    QVERIFY(receipt.open(QIODevice::ReadOnly));
    const QList<QByteArray> receiptLines = receipt.readAll().split('\n');
    QVERIFY(receiptLines.value(0).endsWith(",verdict,sha256"));
    QVERIFY2(receiptLines.value(1).contains(",essay.pdf,3000,"), receiptLines.value(1).constData());
    QCOMPARE(receiptLines.value(1).split(',').last(), hash);

    const QByteArray logged = "ada PUT CS101/essay.pdf stored, 3000 bytes, sha256 " + hash;
    QVERIFY(waitUntil([&] {
        m_log += m_server->readAllStandardError();
        return m_log.contains(logged);
    }));

    auto manifestHash = [this](const QString &out) -> QByteArray {
        const ProgramRun run = runProgram({QStringLiteral("collect"), QStringLiteral("--root"),
                                           m_dir->filePath(QStringLiteral("root")), QStringLiteral("CS101"),
                                           m_dir->filePath(out)});
        QFile manifest(m_dir->filePath(out + QStringLiteral("/manifest.csv")));
        if (run.exitCode != 0 || !manifest.open(QIODevice::ReadOnly))
            return "collect failed: " + run.err;
        for (const QByteArray &line : manifest.readAll().split('\n')) {
            if (line.startsWith("ada,,essay.pdf,"))
                return line.split(',').value(8); // the sha256 column
        }
        return "no line for essay.pdf";
    };
    QCOMPARE(manifestHash(QStringLiteral("collected")), hash);

    // Changed on the server's disk after the fact: the grader's copy no longer matches.
    QFile stored(m_dir->filePath(QStringLiteral("root/CS101/ada/essay.pdf")));
    QVERIFY(stored.open(QIODevice::ReadWrite));
    QVERIFY(stored.seek(1500));
    QVERIFY(stored.putChar('!'));
    stored.close();
    const QByteArray changed = manifestHash(QStringLiteral("collected again"));
    QCOMPARE(changed.size(), hash.size());
    QVERIFY(changed != hash);
}

// From a server with the course's key, the window keeps the signed receipt of a hand-in
// beside receipts.csv and says so on its status line; ssh-keygen finds it good.
void TestEndToEnd::signedReceiptKept()
{
    if (sshKeygenProgram().isEmpty())
        QSKIP("ssh-keygen is not installed (Debian package openssh-client)");
    const QString key = m_dir->filePath(QStringLiteral("receipt-key"));
    QCOMPARE(runProgram({QStringLiteral("receipt-key"), QStringLiteral("new"), key}).exitCode, 0);
    const ProgramRun published = runProgram({QStringLiteral("receipt-key"), QStringLiteral("show"), key});
    QCOMPARE(published.exitCode, 0);
    restartServer({QStringLiteral("--receipt-key"), key});
    ClientFixture f;
    f.form().session().setReceiptsFile(m_dir->filePath(QStringLiteral("receipts.csv")));
    QVERIFY(logIn(f));
    f.form().SendFile(localFile(QStringLiteral("essay.pdf"), patternedBytes(3000, 7)));
    QVERIFY(idle(f));
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("File transferred successfully. Signed receipt kept."));
    const QDir folder(m_dir->filePath(QStringLiteral("receipts")));
    const QStringList kept = folder.entryList({QStringLiteral("*_CS101_essay.pdf.txt")}, QDir::Files);
    QCOMPARE(kept.size(), 1);
    QFile text(folder.filePath(kept.first()));
    QFile signature(folder.filePath(kept.first() + QStringLiteral(".sig")));
    QVERIFY(text.open(QIODevice::ReadOnly) && signature.open(QIODevice::ReadOnly));
    const QByteArray principal = published.out.split(' ').first();
    const std::optional<SshKeygenVerdict> checked =
        sshKeygenVerify(text.readAll(), signature.readAll(), published.out, principal);
    QVERIFY(checked);
    QVERIFY2(checked->exitCode == 0, checked->said.constData());
}

enum class Transfer { Upload, Download };

void TestEndToEnd::serverKilledMidTransfer_data()
{
    QTest::addColumn<Transfer>("transfer");
    QTest::newRow("mid-upload") << Transfer::Upload;
    QTest::newRow("mid-download") << Transfer::Download;
}

// SIGKILL to the server in the middle of a transfer. When the server dies it closes the
// connection, or resets it when something the window sent was still unread, as a batch of
// an upload may be. A close leaves the window not connected, without a box, ready for the
// next login; a reset is the socket error 10054, whose box the program ends after. Either
// way the earlier hand-in is whole and the chosen local file is not made.
void TestEndToEnd::serverKilledMidTransfer()
{
    QFETCH(Transfer, transfer);
    // Paced, an upload is long under way when the server dies; whole, it would be a race.
    if (transfer == Transfer::Upload)
        restartServer({QStringLiteral("--no-extensions")});
    // The download is large enough to be far from its end when the server dies.
    const QByteArray big = patternedBytes(4 * 1024 * 1024, 4);
    QFile bigFile(m_dir->filePath(QStringLiteral("root/CS101/ada/big.bin")));
    QVERIFY(bigFile.open(QIODevice::WriteOnly) && bigFile.write(big) == big.size());
    bigFile.close();
    const QString fetched = m_dir->filePath(QStringLiteral("local/big.bin"));
    const QString upload = localFile(QStringLiteral("welcome.txt"), patternedBytes(wire::MaxUploadSize, 5));

    auto f = std::make_unique<ClientFixture>();
    QVERIFY(logIn(*f));
    if (transfer == Transfer::Upload) {
        f->boxes().answer(QMessageBox::Yes); // replace the earlier welcome.txt?
        f->form().SendFile(upload);
        QVERIFY(waitUntil([&] { return f->form().session().bytesSent() >= wire::MaxUploadSize / 4; }));
    } else {
        f->selectRow(0);
        QCOMPARE(names(*f).first(), QStringLiteral("big.bin"));
        answerNextFileDialog(fetched);
        QTest::mouseClick(f->control<QPushButton>("receivebutton"), Qt::LeftButton);
        QVERIFY(waitUntil([&] { return f->form().session().bytesReceived() >= 256 * 1024; }));
    }
    const qsizetype boxesBefore = f->boxes().seen().size();
    f->boxes().answer(QMessageBox::Ok); // for the reset's box
    m_server->kill();
    QVERIFY(m_server->waitForFinished(5000));
    QVERIFY(waitUntil([&] {
        return f->panel(Panel::Connection) == QLatin1String("Not Connected.") || f->boxes().seen().size() > boxesBefore;
    }));
    QVERIFY(f->form().session().awaiting() == (transfer == Transfer::Upload ? awUploadResult : awDownload));

    qsizetype boxesAtTheEnd = boxesBefore;
    if (f->boxes().seen().size() > boxesBefore) {
        // The reset: what the user sees is the box, and then the program ends.
        qInfo("the server's end reset the connection");
        QCOMPARE(f->boxes().seen().size(), boxesBefore + 1);
        QCOMPARE(f->boxes().seen().last().text, QStringLiteral("Error code 10054"));
        QCOMPARE(f->exitCalls(), 1);
        f = std::make_unique<ClientFixture>(); // the program as it is started again
        boxesAtTheEnd = 0;
    } else {
        // The close: the window is as after any disconnect, and nothing was said.
        QVERIFY(!waitUntil([&] { return f->boxes().seen().size() > boxesBefore; }, 100));
        QCOMPARE(f->exitCalls(), 0);
        QVERIFY(!f->form().Connected);
        QCOMPARE(f->panel(Panel::Message), QString());
        QCOMPARE(f->control<QPushButton>("connectbutton")->text(), QStringLiteral("Connect"));
        for (const char *edit : {"usernameedit", "passwordedit"})
            QVERIFY(f->control<QLineEdit>(edit)->isEnabled() && f->control<QLineEdit>(edit)->text().isEmpty());
        for (const char *button : {"sendbutton", "receivebutton", "deletebutton"})
            QVERIFY2(!f->control<QPushButton>(button)->isEnabled(), button);
        QVERIFY(names(*f).isEmpty() && f->classes().isEmpty());
    }
    QVERIFY(!f->form().session().receiving());
    QCOMPARE(QDir(m_dir->filePath(QStringLiteral("local"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                                     | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("welcome.txt")});
    QCOMPARE(QDir(m_dir->filePath(QStringLiteral("root/CS101/ada")))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             (QStringList{QStringLiteral("big.bin"), QStringLiteral("welcome.txt")}));
    QCOMPARE(stored(QStringLiteral("CS101"), QStringLiteral("welcome.txt")), QByteArray("handed in before\n"));

    // The server comes back on the same root, and the window logs in and fetches again.
    startServer();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(logIn(*f));
    QVERIFY(f->form().Connected);
    QCOMPARE(f->panel(Panel::Message), QStringLiteral("Logged in okay."));
    QCOMPARE(names(*f), (QStringList{QStringLiteral("big.bin"), QStringLiteral("welcome.txt")}));
    f->selectRow(0);
    answerNextFileDialog(fetched);
    QTest::mouseClick(f->control<QPushButton>("receivebutton"), Qt::LeftButton);
    QVERIFY(idle(*f));
    QCOMPARE(f->panel(Panel::Message), QStringLiteral("File transferred successfully."));
    QFile back(fetched);
    QVERIFY(back.open(QIODevice::ReadOnly));
    QVERIFY(back.readAll() == big);
    QCOMPARE(f->boxes().seen().size(), boxesAtTheEnd);
}

void TestEndToEnd::announcedExtension_data()
{
    QTest::addColumn<bool>("announced");
    QTest::newRow("announced") << true;
    QTest::newRow("--no-extensions") << false;
}

// A server that allows larger files, at a deadline past with hand-ins still taken late, and
// with little room left: what the student sees with the announcement, and without it.
void TestEndToEnd::announcedExtension()
{
    QFETCH(bool, announced);
    QFile classes(m_dir->filePath(QStringLiteral("classes")));
    QVERIFY(classes.open(QIODevice::WriteOnly));
    classes.write("CS101 closes 2020-01-06T09:00\nCS101 late-until 2999-12-31T23:59\n");
    classes.close();
    QStringList arguments{QStringLiteral("--classes"), classes.fileName(), QStringLiteral("--max-upload"),
                          QStringLiteral("1000000"), QStringLiteral("--max-bytes"),
                          announced ? QStringLiteral("700000") : QStringLiteral("150000")};
    if (!announced)
        arguments << QStringLiteral("--no-extensions");
    restartServer(arguments);

    ClientFixture f;
    QVERIFY(logIn(f));
    // The whole stream at once, and the server's limit.
    QCOMPARE(f.form().session().announced(), announced ? std::optional(wire::Announcement{wire::WholeStream, 1000000, true, true}) : std::nullopt);
    // When the class closes, by the server's clock and in its zone, where it tells it: as
    // much as fits the message panel, and all of it on hovering.
    const QString loggedIn = f.panel(Panel::Message);
    if (announced) {
        auto *panels = f.control<platform::StatusPanels>("statusbar");
        QVERIFY(panels->fits(int(Panel::Message), loggedIn));
        QVERIFY2(loggedIn.startsWith(QStringLiteral("CS101 closed")), qPrintable(loggedIn));
        const QString whole = panels->findChildren<QLabel *>().at(int(Panel::Message))->toolTip();
        QVERIFY2(QRegularExpression(QStringLiteral("^CS101 closed Mon 6 Jan 2020 09:00 \\S+, late until \\w{3} 31 Dec 2999 23:59 \\S+$"))
                     .match(whole).hasMatch(),
                 qPrintable(whole));
    } else {
        QCOMPARE(loggedIn, QStringLiteral("Logged in okay."));
    }
    const qint64 size = announced ? 600000 : wire::MaxUploadSize;
    const QByteArray data = patternedBytes(size, 7);
    f.form().SendFile(localFile(QStringLiteral("late.bin"), data));
    QVERIFY(idle(f));
    // The server's reason ends with the abbreviation of its zone, whichever that is.
    const QString message = f.panel(Panel::Message);
    if (announced)
        QVERIFY2(message.startsWith(QStringLiteral("File transferred successfully. late: CS101 closed at 2020-01-06 09:00 ")), qPrintable(message));
    else
        QCOMPARE(message, QStringLiteral("File transferred successfully."));
    QCOMPARE(stored(QStringLiteral("CS101"), QStringLiteral("late.bin")), data);

    // Over the limit: refused by the window itself.
    const QString over = localFile(QStringLiteral("over.bin"), patternedBytes((announced ? 1000000 : wire::MaxUploadSize) + 1, 8));
    f.boxes().answer(QMessageBox::Ok);
    f.form().SendFile(over);
    QVERIFY(idle(f));
    QString refusal = QStringLiteral("This file is too large to turn in : ") + QDir::toNativeSeparators(over);
    if (announced)
        refusal += QStringLiteral("\nThe largest file you can hand in here is 1000000 bytes.");
    QCOMPARE(f.boxes().seen().last().text, refusal);

    // Beyond the room left: the server refuses it when it ends, and says why.
    f.boxes().answer(QMessageBox::Ok);
    f.form().SendFile(localFile(QStringLiteral("more.bin"), patternedBytes(announced ? 200000 : 100000, 9)));
    QVERIFY(idle(f));
    QCOMPARE(f.boxes().seen().size(), 2);
    QCOMPARE(f.boxes().seen().last().text,
             announced ? QStringLiteral("Error sending file!\nyour files in CS101 would take 800017 bytes, more than the 700000 allowed")
                       : QStringLiteral("Error sending file!"));
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("Error transferring file."));
}

// The server with TLS, and a listener of plain text beside it: the window set to TLS logs in
// by the host's name and hands in and fetches through it; the window without TLS gets nothing
// from the TLS listener and logs in beside it, as plain text in the log; the window set to
// TLS refuses the plain listener, saying so.
void TestEndToEnd::throughTls()
{
    restartServer({QStringLiteral("--tls-cert"), m_certificates.path(QStringLiteral("chain.pem")),
                 QStringLiteral("--tls-key"), m_certificates.path(QStringLiteral("chain.key")),
                 QStringLiteral("--plain-listen"), QStringLiteral("127.0.0.1:0")});
    const QRegularExpressionMatch plain =
        QRegularExpression(QStringLiteral("and on 127\\.0\\.0\\.1:(\\d+) \\(plain text\\)")).match(QString::fromUtf8(m_log));
    QVERIFY2(plain.hasMatch(), m_log.constData());
    const quint16 plainPort = plain.captured(1).toUShort();

    {
        ClientFixture f;
        f.form().session().setServer(QStringLiteral("localhost"), f.form().session().settings().ServerPort);
        f.form().session().setTls(true, m_certificates.path(QStringLiteral("ca.pem")));
        QVERIFY(logIn(f));
        QCOMPARE(f.panel(Panel::Message), QStringLiteral("Logged in okay."));
        QCOMPARE(names(f), QStringList{"welcome.txt"});
        const QByteArray sent = patternedBytes(wire::MaxUploadSize, 7);
        f.form().SendFile(localFile(QStringLiteral("secret.bin"), sent));
        QVERIFY(idle(f));
        QCOMPARE(f.panel(Panel::Message), QStringLiteral("File transferred successfully."));
        QCOMPARE(stored(QStringLiteral("CS101"), QStringLiteral("secret.bin")), sent);
        const QString back = m_dir->filePath(QStringLiteral("back.bin"));
        f.selectRow(0);
        answerNextFileDialog(back);
        QTest::mouseClick(f.control<QPushButton>("receivebutton"), Qt::LeftButton);
        QVERIFY(idle(f));
        QFile fetched(back);
        QVERIFY(fetched.open(QIODevice::ReadOnly));
        QVERIFY(fetched.readAll() == sent);
        QVERIFY(f.boxes().seen().isEmpty());
    }
    {
        ClientFixture f; // without TLS, to the TLS listener: the server never answers it
        tryToLogIn(f, m_port);
        QVERIFY(waitUntil([&] { return f.panel(Panel::Connection) == QLatin1String("Not Connected."); }));
        QVERIFY(f.boxes().seen().isEmpty());
        QCOMPARE(f.exitCalls(), 0);
        QVERIFY(logIn(f, "open sesame", plainPort)); // beside it
        QCOMPARE(f.panel(Panel::Message), QStringLiteral("Logged in okay."));
    }
    {
        ClientFixture f; // with TLS, to the plain listener
        f.form().session().setTls(true, m_certificates.path(QStringLiteral("ca.pem")));
        f.boxes().answer(QMessageBox::Ok);
        tryToLogIn(f, plainPort);
        QVERIFY(f.boxes().waitForBoxes(1));
        QCOMPARE(f.boxes().seen().first().text,
                 QStringLiteral("The server does not speak TLS. Your user name and password were not sent."));
        QCOMPARE(f.exitCalls(), 0);
    }
    m_server->terminate();
    QVERIFY(m_server->waitForFinished(5000));
    const QByteArray log = m_log + m_server->readAllStandardError();
    QCOMPARE(log.count("ada logged in (Ada Lovelace)"), 2);
    QCOMPARE(log.count("ada logged in (Ada Lovelace) over plain text"), 1);
    QVERIFY(log.contains("closed: TLS handshake failed"));
}

void TestEndToEnd::checkSpeaksToTheStudent_data()
{
    QTest::addColumn<bool>("announced");
    QTest::newRow("announced") << true;
    QTest::newRow("--no-extensions") << false;
}

// The class checks its hand-ins with the PDF check the package ships, in its late window: a
// PDF is taken with both the lateness and the check's note shown, a word processor's file is
// refused with the check's reason in the box, and the earlier hand-in stays. Without the
// announcement the window shows the plain texts, whatever the server says.
void TestEndToEnd::checkSpeaksToTheStudent()
{
    QFETCH(bool, announced);
    // A server running as root, as in CI, runs its checks as nobody, who must reach the check.
    QVERIFY(QFile::setPermissions(m_dir->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                     | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                     | QFileDevice::ExeOther));
    QFile shipped(QStringLiteral(PARVEL_EXAMPLE_CHECKS "/pdf"));
    QVERIFY(shipped.open(QIODevice::ReadOnly));
    QFile check(m_dir->filePath(QStringLiteral("pdf")));
    QVERIFY(check.open(QIODevice::WriteOnly));
    check.write(shipped.readAll());
    check.close();
    QVERIFY(QFile::setPermissions(check.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                        | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                        | QFileDevice::ExeOther));
    QFile classes(m_dir->filePath(QStringLiteral("classes")));
    QVERIFY(classes.open(QIODevice::WriteOnly));
    classes.write("CS101 closes 2020-01-06T09:00\nCS101 late-until 2999-12-31T23:59\nCS101 check "
                  + QFile::encodeName(check.fileName()) + '\n');
    classes.close();
    QStringList arguments{QStringLiteral("--classes"), classes.fileName()};
    if (!announced)
        arguments << QStringLiteral("--no-extensions");

    // The server refuses to start with a check it has no sandbox for, and says why: only then
    // is there nothing to test here. Its probe needs bwrap, user namespaces that the checks'
    // user (nobody, under root) may make, and a temporary folder that user can enter.
    m_server->terminate();
    QVERIFY(m_server->waitForFinished(5000));
    launchServer(arguments);
    if (!m_port) {
        m_server->waitForFinished(5000);
        m_log += m_server->readAllStandardError();
        const qsizetype why = m_log.indexOf("no sandbox for the checks can be made here");
        if (why >= 0)
            QSKIP(m_log.sliced(why).trimmed().constData());
    }
    QVERIFY2(m_port, m_log.constData());

    ClientFixture f;
    QVERIFY(logIn(f));
    const QByteArray pdf = "%PDF-1.7\n% an essay\n";
    f.form().SendFile(localFile(QStringLiteral("essay.pdf"), pdf));
    QVERIFY(idle(f));
    // The server's note names the abbreviation of its zone, whichever that is.
    const QString message = f.panel(Panel::Message);
    if (announced) {
        QVERIFY2(message.startsWith(QStringLiteral("File transferred successfully. late: CS101 closed at 2020-01-06 09:00 "))
                     && message.endsWith(QStringLiteral("; a PDF of 20 bytes")),
                 qPrintable(message));
    } else {
        QCOMPARE(message, QStringLiteral("File transferred successfully."));
    }
    QCOMPARE(stored(QStringLiteral("CS101"), QStringLiteral("essay.pdf")), pdf);

    // Yes to handing in over the earlier file, then the refusal.
    f.boxes().answer(QMessageBox::Yes);
    f.boxes().answer(QMessageBox::Ok);
    f.form().SendFile(localFile(QStringLiteral("essay.pdf"), "PK\x03\x04 a word processor's file"));
    QVERIFY(idle(f));
    QCOMPARE(f.boxes().seen().size(), 2);
    QCOMPARE(f.boxes().seen().last().text,
             announced ? QStringLiteral("Error sending file!\nessay.pdf is not a PDF: save or export it as PDF, then "
                                        "hand it in again")
                       : QStringLiteral("Error sending file!"));
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("Error transferring file."));
    QCOMPARE(stored(QStringLiteral("CS101"), QStringLiteral("essay.pdf")), pdf);
}

QTEST_MAIN(TestEndToEnd)
#include "tst_e2e.moc"
