// The staff page as staff meet it: the real server, started as a course starts it with TLS,
// a class handed in to by the terminal client, and a real browser (headless Chromium, driven
// through its DevTools protocol) that signs in, reads the pages and takes a screenshot. Skips
// where no Chromium is installed.
#include "devtools.h"
#include "programrun.h"
#include "testcertificates.h"
#include "testfiles.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDirIterator>
#include <QtEndian>
#include <QSslConfiguration>
#include <QSslSocket>

namespace {

// The students' password: adduser reads it from standard input and submit() passes it to the
// client in a file. aStudentCannotSignIn types it correctly, so the refusal there is not for a
// mistyped password.
const QByteArray Password = "open sesame";
const QByteArray StaffPassword = "staff only";
// What the pages must show as text, never as markup, and never reordered.
const QByteArray HostileName = "Erin \"the\" <script>pwned=1</script> \xE2\x80\xAE" "evil";
// Used as a real file name on disk, so it must hold no slash. It must hold no comma either, as
// theArchiveHoldsTheHandins splits the manifest's lines at plain commas.
const QByteArray HostileFile = "<img src=x onerror=pwned=1>.txt";

// The text a page is expected to show for these bytes: markup stays as it is, and the
// right-to-left override becomes a visible mark. The bytes E2 80 AE in HostileName decode to
// U+202E, so the name must end in "[U+202E]evil".
QString shown(const QByteArray &text)
{
    return QString::fromUtf8(text).replace(QChar(0x202E), QStringLiteral("[U+202E]"));
}

} // namespace

// One server, one storage and one browser serve all the tests, which Qt Test runs in the order of
// their declaration. That order matters: the browser keeps its session cookie from test to test,
// so the test without a sign-in comes first, and the one for ann signs out before tom signs in.
class TestStaffBrowser final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void withoutASignInNothingIsShown();
    void aStudentCannotSignIn();
    void staffOfAnotherClassSeeNothingOfIt();
    void theClassPageShowsTheStorage();
    void theArchiveHoldsTheHandins();

private:
    // An empty name gives the temporary folder itself, which submit() uses as the client's working
    // directory.
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString url(const QString &page) const { return QStringLiteral("https://127.0.0.1:%1%2").arg(m_staffPort).arg(page); }
    // Hands in `files` to CS101 as `user`; `taken` says whether the client is to succeed. A failed
    // check leaves only this helper, not its caller, though the running test is still marked as
    // failed.
    void submit(const QByteArray &user, const QStringList &files, bool taken = true);
    // Signs in through the form, typing as a user types; the page it ends on.
    QString signIn(const QByteArray &user, const QByteArray &password);
    void signOut();
    // innerText is the text as rendered, so markup that took effect would not appear in it as
    // characters.
    QString text() { return m_browser->evaluate(QStringLiteral("document.body.innerText")).toString(); }

    TestCertificates m_certificates;
    QTemporaryDir m_dir;
    QProcess m_server;
    // Gathers the server's standard error across reads; the staff page's port is found in it.
    QByteArray m_log;
    quint16 m_port = 0;
    quint16 m_staffPort = 0;
    // Stays null when initTestCase skips or fails before the browser is made. Declared last, it is
    // destroyed first, ahead of the server and the folder.
    std::unique_ptr<DevToolsBrowser> m_browser;
};

// Builds the fixture in the order its parts depend on each other: certificates, accounts, class
// settings, server, hand-ins, and last the browser, which needs the certificate's key. A skip or
// failure here keeps every test from running.
void TestStaffBrowser::initTestCase()
{
    if (DevToolsBrowser::program().isEmpty())
        QSKIP("no Chromium to drive (Debian package chromium)");
    const QString fault = m_certificates.make();
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    // Three students in CS101 and one in CS202. Bob never hands anything in, so the class page has
    // a student with missing work to show.
    for (const auto &[user, name, classes] : {std::tuple{"alice", "Alice", "CS101"}, std::tuple{"bob", "Bob", "CS101"},
                                               std::tuple{"erin", HostileName.constData(), "CS101"},
                                               std::tuple{"eve", "Eve", "CS202"}})
        QCOMPARE(runProgram({"adduser", path("users"), user, QString::fromUtf8(name), classes}, Password + '\n').exitCode, 0);
    for (const auto &[user, classes] : {std::pair{"tom", "CS101"}, std::pair{"ann", "CS202"}})
        QCOMPARE(runProgram({"adduser", path("staff"), user, "Staff", classes}, StaffPassword + '\n').exitCode, 0);
    // Closing in half an hour: the hour in which the page refreshes itself.
    const QString closes = QDateTime::currentDateTime().addSecs(1800).toString(QStringLiteral("yyyy-MM-ddTHH:mm"));
    QVERIFY(writeFile(path("classes"), "CS101 closes " + closes.toLatin1() + "\nCS101 max-submissions 2\n"));
    // Port 0 lets the system choose a free port for the staff page, so the number has to be read
    // back from the server's log.
    m_port = startServerProgram(m_server,
                                {"--users", path("users"), "--root", path("root"), "--classes", path("classes"),
                                 "--tls-cert", m_certificates.path("chain.pem"), "--tls-key",
                                 m_certificates.path("chain.key"), "--staff", path("staff"), "--staff-listen",
                                 "127.0.0.1:0"},
                                m_log);
    QVERIFY(m_port);
    const QRegularExpression staffPage(QStringLiteral("staff page on 127\\.0\\.0\\.1:(\\d+) \\(TLS\\)"));
    // Matches against the whole log, not the latest read, so a line that arrives in two pieces is
    // still found; the "(TLS)" after the number keeps a half-read port from matching. A server
    // that has died ends the wait at once, and the port check below then fails with its log.
    QVERIFY(QTest::qWaitFor([&] {
        m_log += m_server.readAllStandardError();
        return staffPage.match(QString::fromUtf8(m_log)).hasMatch() || m_server.state() == QProcess::NotRunning;
    }, 10000));
    m_staffPort = staffPage.match(QString::fromUtf8(m_log)).captured(1).toUShort();
    QVERIFY2(m_staffPort, m_log.constData());

    QVERIFY(writeFile(path("essay.txt"), "An essay.\n"));
    QVERIFY(writeFile(path(QString::fromUtf8(HostileFile)), "<b>not bold</b>\n"));
    QVERIFY(writeFile(path("notes.txt"), "Erin's notes\n"));
    QVERIFY(writeFile(path("extra.txt"), "one too many\n"));
    // Two files in one call use up both of alice's hand-ins under max-submissions 2, so extra.txt
    // has to come after them to be the one refused. Erin's single file counts for her alone.
    submit("alice", {"essay.txt", QString::fromUtf8(HostileFile)});
    submit("erin", {"notes.txt"});
    submit("alice", {"extra.txt"}, false); // beyond the class's two hand-ins

    // The key the browser trusts: the staff page's, pinned.
    QProcess key;
    // Certificate to public key, to DER, to SHA-256, to base64: the form in which start() takes
    // the pinned key. The second "sh" fills $0, so the certificate's path arrives as $1 and is
    // never parsed as shell text.
    key.start("sh", {"-c", "openssl x509 -in \"$1\" -pubkey -noout | openssl pkey -pubin -outform der "
                           "| openssl dgst -sha256 -binary | openssl base64", "sh", m_certificates.path("leaf.pem")});
    QVERIFY(key.waitForFinished(10000) && key.exitCode() == 0);
    m_browser = std::make_unique<DevToolsBrowser>();
    const QString started = m_browser->start(QString::fromLatin1(key.readAllStandardOutput().trimmed()));
    QVERIFY2(started.isEmpty(), qPrintable(started));
}

// Runs after a skipped or failed initTestCase too, so it must cope with a null browser and a
// server that was never started.
void TestStaffBrowser::cleanupTestCase()
{
    m_browser.reset();
    m_server.terminate();
    m_server.waitForFinished(5000);
}

void TestStaffBrowser::submit(const QByteArray &user, const QStringList &files, bool taken)
{
    QVERIFY(writeFile(path("password"), Password + '\n'));
    QProcess parvel;
    // Lets callers name the files without a folder, as they were written into the temporary one.
    parvel.setWorkingDirectory(path({}));
    parvel.setProcessChannelMode(QProcess::MergedChannels);
    parvel.start(QStringLiteral(PARVEL_PROGRAM),
                 QStringList{"submit", "--server", QStringLiteral("127.0.0.1:%1").arg(m_port), "--tls", "--tls-ca",
                             m_certificates.path("ca.pem"), "--user", QString::fromUtf8(user), "--password-file",
                             path("password"), "CS101"}
                     + files);
    QVERIFY(parvel.waitForFinished(30000));
    // With `taken` false the client must exit with something other than 0; its merged output is
    // the message when the outcome is the other one.
    QVERIFY2((parvel.exitCode() == 0) == taken, parvel.readAll().constData());
}

// Gives "/" after a successful sign-in and "/login" after a refused one. When a page does not load
// it gives a sentence instead, which then shows up in the caller's failed comparison.
QString TestStaffBrowser::signIn(const QByteArray &user, const QByteArray &password)
{
    if (!m_browser->open(url("/login")))
        return QStringLiteral("the sign-in form did not load");
    // Input.insertText goes to whichever element has the focus, so each field is focused just
    // before its text is sent.
    for (const auto &[field, value] : {std::pair{"user", user}, std::pair{"password", password}}) {
        m_browser->evaluate(QStringLiteral("document.getElementById('%1').focus()").arg(QLatin1String(field)));
        m_browser->call("Input.insertText", {{"text", QString::fromUtf8(value)}});
    }
    // The click happens inside whileLoading, which first forgets earlier events; otherwise the
    // load of the form itself would pass for the page that follows.
    if (!m_browser->whileLoading([&] { m_browser->evaluate("document.querySelector('form.login button').click()"); }))
        return QStringLiteral("signing in led nowhere");
    return m_browser->evaluate("location.pathname").toString();
}

void TestStaffBrowser::signOut()
{
    QVERIFY(m_browser->whileLoading([&] { m_browser->evaluate("document.querySelector('header button').click()"); }));
    QCOMPARE(m_browser->evaluate("location.pathname").toString(), QStringLiteral("/login"));
}

void TestStaffBrowser::withoutASignInNothingIsShown()
{
    // Each address must end at the sign-in form, the CSV download included, with neither a user
    // name nor a file name in the text.
    for (const char *page : {"/", "/class/CS101", "/class/CS101/student/alice", "/class/CS101/students.csv"}) {
        QVERIFY(m_browser->open(url(page)));
        QCOMPARE(m_browser->evaluate("location.pathname").toString(), QStringLiteral("/login"));
        QVERIFY2(!text().contains("alice") && !text().contains("essay"), page);
    }
}

void TestStaffBrowser::aStudentCannotSignIn()
{
    QCOMPARE(signIn("alice", Password), QStringLiteral("/login"));
    QVERIFY(text().contains("Wrong user name or password."));
    // The refused attempt must not have left a session behind either: the class page still leads
    // back to the form.
    QVERIFY(m_browser->open(url("/class/CS101")));
    QCOMPARE(m_browser->evaluate("location.pathname").toString(), QStringLiteral("/login"));
}

void TestStaffBrowser::staffOfAnotherClassSeeNothingOfIt()
{
    QCOMPARE(signIn("ann", StaffPassword), QStringLiteral("/"));
    QVERIFY(text().contains("CS202"));
    QVERIFY(!text().contains("CS101"));
    // These pages do exist, as the other tests open them or their like as tom; ann gets the same
    // answer for each, without a student or file name in it.
    for (const char *page : {"/class/CS101", "/class/CS101/student/alice", "/class/CS101/students.csv"}) {
        QVERIFY(m_browser->open(url(page)));
        QVERIFY2(text().contains("There is no such page among yours."), page);
        QVERIFY2(!text().contains("alice") && !text().contains("essay"), page);
    }
    // signOut() clicks a button in the page's header, so it starts from the front page and not
    // from a refusal.
    QVERIFY(m_browser->open(url("/")));
    signOut();
}

// What the class page shows, read as the browser renders it, against what the storage holds;
// the names of the hostile student and file as the text they are.
void TestStaffBrowser::theClassPageShowsTheStorage()
{
    QCOMPARE(signIn("tom", StaffPassword), QStringLiteral("/"));
    QVERIFY(m_browser->open(url("/class/CS101")));
    // One array of cell texts for each student, without the heading row. Of the cells, 0 is the
    // user name, 1 the full name, 3 the number of files and 4 the state.
    const QJsonArray rows = m_browser->evaluate(
        "[...document.querySelectorAll('table.students tr')].slice(1).map(r => [...r.cells].map(c => c.innerText))").toArray();
    QCOMPARE(rows.size(), 3);
    const QDir root(path("root/CS101"));
    for (const QJsonValue row : rows) {
        const QString user = row[0].toString();
        // Hidden files are left out, and a folder that does not exist gives an empty list. So
        // alice has 2, erin 1 and bob 0, and only bob's row may and must say "missing".
        const QStringList onDisk = QDir(root.filePath(user)).entryList(QDir::Files);
        QCOMPARE(row[3].toString().toInt(), onDisk.size());
        QCOMPARE(row[4].toString() == QStringLiteral("missing"), onDisk.isEmpty());
        if (user == QStringLiteral("erin"))
            QCOMPARE(row[1].toString(), shown(HostileName));
    }
    const QJsonArray counts = m_browser->evaluate(
        "[...document.querySelectorAll('table.counts td')].map(c => c.innerText)").toArray();
    QCOMPARE(counts.toVariantList(), QVariantList({"3", "2", "1", "0", "0", "0"}));
    // The refused attempt, with the server's reason, and the chart with this minute's bar.
    const QJsonArray refused = m_browser->evaluate(
        "[...document.querySelectorAll('table.refused tr')].slice(1).map(r => r.cells[3].innerText + ': ' + r.cells[5].innerText)").toArray();
    QCOMPARE(refused.size(), 1);
    QVERIFY2(refused[0].toString().startsWith("extra.txt: "), qPrintable(refused[0].toString()));
    QVERIFY(m_browser->evaluate("document.querySelectorAll('svg.chart rect').length").toInt() >= 1);
    // Depends on the closing time set in initTestCase, 1800 seconds after the start; with a
    // deadline much further off the page need not carry this tag.
    QCOMPARE(m_browser->evaluate("document.querySelector('meta[http-equiv=refresh]').content").toString(), QStringLiteral("30"));
    // Nothing ran and nothing was made of the names but text.
    QCOMPARE(m_browser->evaluate("typeof pwned").toString(), QStringLiteral("undefined"));
    // Counts the page's own elements as well, so giving this page a script or an image of its own
    // would fail here.
    QCOMPARE(m_browser->evaluate("document.scripts.length + document.images.length").toInt(), 0);

    const QByteArray png = m_browser->screenshot();
    QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
    // The width follows 8 bytes of signature, 4 of chunk length and 4 of chunk type, hence offset
    // 16. The 1100 is the --window-size given in DevToolsBrowser::start.
    QCOMPARE(qFromBigEndian<quint32>(png.constData() + 16), 1100u); // the IHDR's width
    QVERIFY(writeFile(QStringLiteral("staffpage-class.png"), png));  // kept beside the test

    QVERIFY(m_browser->open(url("/class/CS101/student/alice")));
    const QJsonArray files = m_browser->evaluate(
        "[...document.querySelectorAll('table.files tr')].slice(1).map(r => [r.cells[0].innerText, r.cells[4].innerText])").toArray();
    QCOMPARE(files.size(), 2);
    for (const QJsonValue file : files) {
        // The name read from the page must lead back to the file on disk: one altered in display
        // would yield the bytes "<missing>", whose hash does not match.
        const QByteArray bytes = fileBytesAt(root.filePath("alice/" + file[0].toString()));
        QCOMPARE(file[1].toString().toLatin1(), QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }
    // First although it was handed in second: "<" sorts ahead of the "e" of essay.txt.
    QCOMPARE(files[0][0].toString(), QString::fromUtf8(HostileFile));
    // Two checks in one string: "undefined" for the variable the payload would set, followed by 0
    // for the number of images.
    QCOMPARE(m_browser->evaluate("typeof pwned + document.images.length").toString(), QStringLiteral("undefined0"));
    QVERIFY(writeFile(QStringLiteral("staffpage-student.png"), m_browser->screenshot()));
}

// Downloaded with the browser's own session: exactly the hand-ins, with the manifest's hashes.
void TestStaffBrowser::theArchiveHoldsTheHandins()
{
    QCOMPARE(signIn("tom", StaffPassword), QStringLiteral("/"));
    QByteArray cookie;
    // Page scripts cannot read an HttpOnly cookie, so it is fetched through DevTools and then sent
    // by hand with Qt's own request.
    for (const QJsonValue value : m_browser->call("Network.getCookies", {{"urls", QJsonArray{url("/")}}})["cookies"].toArray()) {
        if (value["name"].toString() == QStringLiteral("parvel_staff")) {
            QVERIFY(value["secure"].toBool() && value["httpOnly"].toBool());
            QCOMPARE(value["sameSite"].toString(), QStringLiteral("Strict"));
            cookie = "parvel_staff=" + value["value"].toString().toLatin1();
        }
    }
    QVERIFY(!cookie.isEmpty());
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(url("/class/CS101/archive.tar.gz")));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Replaces the default authorities, so this request accepts the server through the test's CA,
    // where the browser goes by the pinned key.
    tls.setCaCertificates(QSslCertificate::fromPath(m_certificates.path("ca.pem")));
    request.setSslConfiguration(tls);
    request.setRawHeader("Cookie", cookie);
    QNetworkReply *reply = network.get(request);
    QVERIFY(QTest::qWaitFor([reply] { return reply->isFinished(); }, 30000));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QVERIFY(writeFile(path("class.tar.gz"), reply->readAll()));
    delete reply;
    // tar's -C needs the folder to exist already.
    QVERIFY(QDir().mkpath(path("out")));
    QProcess tar;
    tar.start("tar", {"-xzf", path("class.tar.gz"), "-C", path("out")});
    QVERIFY(tar.waitForFinished() && tar.exitCode() == 0);

    QStringList inArchive, inStorage;
    for (QDirIterator it(path("out/CS101/files"), QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        inArchive.append(QDir(path("out/CS101/files")).relativeFilePath(it.next()));
    for (QDirIterator it(path("root/CS101"), QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString file = QDir(path("root/CS101")).relativeFilePath(it.next());
        // A path without a slash lies directly in the class's folder, and a name starting with a
        // dot in a student's folder is a record too. "alice/essay.txt" passes both conditions and
        // is kept.
        if (!file.contains(u'/') || file.section(u'/', 1).startsWith(u'.'))
            continue; // the class's and the students' records
        inStorage.append(file);
    }
    // Directory iteration promises no order, so both lists are sorted before they are compared.
    inArchive.sort();
    inStorage.sort();
    QCOMPARE(inArchive, inStorage);
    int lines = 0;
    // Skips the heading line; the newline at the end of the file leaves an empty last piece,
    // skipped below.
    for (const QByteArray &line : fileBytesAt(path("out/CS101/manifest.csv")).split('\n').mid(1)) {
        if (line.isEmpty())
            continue;
        const QList<QByteArray> fields = line.split(',');
        // Fields 0 and 2 are the user and the file name, which together give the place in the
        // storage; 7 is the copy's path within the archive and 8 its SHA-256. A line too short
        // gives empty fields and fails the comparisons.
        const QByteArray stored = fileBytesAt(path("root/CS101/") + QString::fromUtf8(fields.value(0) + '/' + fields.value(2)));
        QCOMPARE(fields.value(8), QCryptographicHash::hash(stored, QCryptographicHash::Sha256).toHex());
        QCOMPARE(fileBytesAt(path("out/CS101/") + QString::fromUtf8(fields.value(7))), stored);
        ++lines;
    }
    // Without this count, a manifest with no lines, or with some left out, would pass the loop.
    QCOMPARE(lines, inStorage.size());
}

// A core application is enough: the browser runs as its own process, and only sockets and timers
// need the event loop here.
QTEST_GUILESS_MAIN(TestStaffBrowser)
#include "tst_staffbrowser.moc"
