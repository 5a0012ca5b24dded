// The staff page without a browser: the class's journal of verdicts, the reports and pages
// made from a storage fixture, and the HTTP server in this process on loopback, asked by a
// client of the test's own. tests/e2e/staffpage drives the real program with a real browser.
#include "server/accounts/hashcheck.h"
#include "server/course/classesfile.h"
#include "server/storage/storage.h"
#include "server/storage/verdictjournal.h"
#include "server/web/classreport.h"
#include "server/web/staffpages.h"
#include "server/web/staffserver.h"
#include "testfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <numeric>
#include <unistd.h>

using namespace server;

namespace {

// The users, staff and classes text in init spells CS101 out by hand, so a change here must be
// made there too.
const QByteArray ClassName = "CS101";
const QByteArray StaffPassword = "staff secret";
const QByteArray StudentPassword = "student secret";
// A full name may hold anything but ':' and control characters.
const QByteArray HostileName = "Eve \"the\" <i>x</i> & \xE2\x80\xAE" "evil";
// There is no slash in it, so it can be a real file name on disk and in the archive, while a page
// that failed to escape it would hold a live tag.
const QByteArray HostileFile = "<img src=x onerror=pwned=1>.txt";

// Makes a journal entry without a team. A refused entry keeps its size and hash empty, as for a
// hand-in turned away before its bytes came.
JournalEntry entry(const QDateTime &time, const QByteArray &user, const QByteArray &file, bool accepted,
                   bool byCheck = false, const QByteArray &text = {})
{
    // The initialiser goes by position: time, user, team, file, size, hash, accepted, byCheck,
    // text. A field added in the middle of JournalEntry shifts everything after it.
    JournalEntry made{time, user, {}, file, {}, {}, accepted, byCheck, text};
    if (accepted) {
        made.size = 4;
        // This has the length of a SHA-256 in hex but belongs to no content. A test that compares
        // hashes must put in the real one, as the student page's test does.
        made.sha256 = QByteArray(64, 'a');
    }
    return made;
}

// What finish copies out of a QNetworkReply, so that a test can look at the answer after the reply
// object is gone.
struct HttpReply
{
    // Stays 0 when no HTTP answer came, so a comparison with any real status fails.
    int status = 0;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QHash<QByteArray, QByteArray> headers; // by lower-case name
    qint64 tookMs = 0;
};

} // namespace

// QTest runs init before and cleanup after every test function, and for each row of a _data
// function, so no test sees another's files. Tests fill the storage with handIn and the journal
// with appendToJournal. They then either build reports directly through view(), or call
// startServer and go over HTTP with get, post and signIn, which all end in finish.
class TestStaffPage final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void journalLines_data();
    void journalLines();
    void journalReaderTakesOnlyWholeLines();
    void countsFollowTheStorage();
    void namesShowAsText_data();
    void namesShowAsText();
    void chartCountsHandinsPerMinute();
    void studentPageHasHashesNotesAndVersions();
    void everyPageNeedsASignIn_data();
    void everyPageNeedsASignIn();
    void staffSeeTheirClassesOnly();
    void refusedSignInsTakeTheSameTime_data();
    void refusedSignInsTakeTheSameTime();
    void signInsEnd();
    void requestsAndConnectionsAreBounded();
    void plainTextOnlyOnLoopback();
    void archiveHoldsTheHandins();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    void handIn(const Owner &owner, const QByteArray &name, const QByteArray &bytes, bool late = false);
    // Holds bare pointers into the fixture, so it is made anew for each call and must not be kept
    // past the test.
    CourseView view() { return {m_storage.get(), &m_users, &m_classes, nullptr, m_journal.get()}; }
    void startServer(const web::StaffConfig &config = {});
    QNetworkRequest request(const QByteArray &path, const QByteArray &cookie) const;
    HttpReply get(const QByteArray &path, const QByteArray &cookie = {});
    HttpReply post(const QByteArray &path, const QByteArray &body, const QByteArray &cookie = {});
    HttpReply finish(QNetworkReply *reply);
    // The session cookie of a sign-in that went through; empty otherwise.
    QByteArray signIn(const QByteArray &user, const QByteArray &password);

    // Declared first and so destroyed last: the directory outlasts the storage and the server that
    // work in it.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Storage> m_storage;
    // Students and staff are two separate sets of accounts of the same type. The sign-in tests
    // rely on a student's password opening nothing on the staff page.
    Accounts m_users;
    Accounts m_staff;
    ClassesFile m_classes;
    std::unique_ptr<JournalReader> m_journal;
    std::unique_ptr<web::StaffServer> m_server;
    QNetworkAccessManager m_network;
};

// Builds the whole fixture on disk in a new directory. The server is left out, since only some
// tests need one and they differ in its configuration.
void TestStaffPage::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_storage = std::make_unique<Storage>(path("root"));
    QVERIFY(m_storage->makeRoot());
    m_journal = std::make_unique<JournalReader>(*m_storage);
    const Result<QByteArray> studentHash = hashPassword(StudentPassword, 1);
    const Result<QByteArray> staffHash = hashPassword(StaffPassword, 1);
    QVERIFY(studentHash && staffHash);
    // Each line is user, hash, full name and class. Five students are in CS101, alice to erin, and
    // eve alone is in CS202; the counts and the refusals in the tests below rest on this split.
    QByteArray users;
    for (const QByteArray user : {"alice", "bob", "carol", "dave"})
        users += user + ':' + *studentHash + ':' + user.toUpper() + ":CS101\n";
    users += "erin:" + *studentHash + ':' + HostileName + ":CS101\n";
    users += "eve:" + *studentHash + ":Eve:CS202\n";
    QVERIFY(writeFile(path("users"), users));
    QVERIFY(m_users.load(path("users")));
    // tom teaches CS101 only and ann CS202 only. Both have the same password, so what tom may see
    // can depend on his classes alone.
    QVERIFY(writeFile(path("staff"), "tom:" + *staffHash + ":Tom Teacher:CS101\nann:" + *staffHash + ":Ann:CS202\n"));
    QVERIFY(m_staff.load(path("staff")));
    // Closed in January, taking late hand-ins for long; dave has an extension.
    QVERIFY(m_classes.parse("CS101 closes 2026-01-20T23:59\nCS101 late-until 2099-01-01T00:00\n"
                            "CS101 extend dave 2099-01-01T00:00\nCS101 team t1 bob carol\n"));
}

// The server and the reader were made from the storage, so they go before the next init replaces
// it. QTest calls this after a failed test as well.
void TestStaffPage::cleanup()
{
    m_server.reset();
    m_journal.reset();
}

// Stores a file by the storage's own upload steps, without the journal: a test that needs a
// verdict appends it itself. Handing in the same name again turns the first file into an earlier
// version. A failing QVERIFY in here leaves only this helper, so the test goes on, though it is
// marked as failed.
void TestStaffPage::handIn(const Owner &owner, const QByteArray &name, const QByteArray &bytes, bool late)
{
    Result<std::unique_ptr<Upload>> upload = m_storage->beginUpload(ClassName, owner, name);
    QVERIFY(upload);
    QVERIFY((*upload)->write(bytes));
    // Late is what the caller says; the closing time of the class is not looked at here. The mark
    // is set before commit, which finishes the upload.
    if (late)
        (*upload)->markLate();
    QVERIFY((*upload)->commit());
}

void TestStaffPage::journalLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("parses");
    // Tabs, newlines and backslashes are what the journal's own form uses, so each must be escaped
    // to come back whole. The hash is two characters long and the row still parses: the parser
    // does not insist on 64.
    const JournalEntry hostile{QDateTime::fromMSecsSinceEpoch(1700000000123), "alice", "t\\1", "a\tb\\c\nd.txt",
                               12, "ab", false, true, "line one\nline\ttwo\\ \r"};
    QTest::newRow("taken") << journalLine(entry(QDateTime::fromMSecsSinceEpoch(5), "bob", "x.txt", true)) << true;
    QTest::newRow("separators in every field") << journalLine(hostile) << true;
    QTest::newRow("refused at its PUT, no size")
        << journalLine(entry(QDateTime::fromMSecsSinceEpoch(5), "bob", "x.txt", false, false, "closed")) << true;
    // The first field is the number of the form. A line with another number is passed over as a
    // whole, not read as far as it goes.
    QTest::newRow("a later form") << QByteArray("2\t5\tbob\t\tx\t-\t-\trefused\tserver\t\n") << false;
    // Nine fields instead of ten. An empty text at the end still needs the tab before it.
    QTest::newRow("a field missing") << QByteArray("1\t5\tbob\t\tx\t-\t-\trefused\tserver\n") << false;
    QTest::newRow("an escape we never write") << QByteArray("1\t5\tbob\t\tx\\q\t-\t-\trefused\tserver\t\n") << false;
    // The user may not be empty, though the team next to it may, as in the rows above.
    QTest::newRow("no user") << QByteArray("1\t5\t\t\tx\t-\t-\trefused\tserver\t\n") << false;
    QTest::newRow("a verdict that is neither") << QByteArray("1\t5\tbob\t\tx\t-\t-\tmaybe\tserver\t\n") << false;
    QTest::newRow("cut short by a crash") << QByteArray("1\t5\tbob\t\tx.txt\t4\taa") << false;
}

// Checks both directions: a good line must parse and, written again, give the same bytes, so a
// field lost or wrongly unescaped shows up.
void TestStaffPage::journalLines()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, parses);
    // A newline inside a field must have been escaped, or one entry would be read as two lines.
    QVERIFY(line.count('\n') <= 1);
    // The parser takes a line without its newline. The row cut short has none, so nothing is
    // chopped from it.
    const std::optional<JournalEntry> parsed = parseJournalLine(line.endsWith('\n') ? line.chopped(1) : line);
    QCOMPARE(bool(parsed), parses);
    if (parsed)
        QCOMPARE(journalLine(*parsed), line);
}

// One reader is asked again and again while the file changes under it, since what is tested is
// what it keeps between reads.
void TestStaffPage::journalReaderTakesOnlyWholeLines()
{
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(1000);
    QVERIFY(appendToJournal(*m_storage, ClassName, entry(at, "alice", "a.txt", true)));
    const QString journal = path("root/CS101/.verdicts");
    const QByteArray second = journalLine(entry(at, "bob", "b.txt", false, true, "3 pages short"));
    QFile file(journal);
    QVERIFY(file.open(QIODevice::Append));
    file.write(second.first(10)); // another server's write, half there
    // QFile buffers what it writes; without the flush the reader would not find the ten bytes, and
    // the test would pass without testing a half line.
    file.flush();
    // The half line is not counted, and must not be skipped for good either: the next read has to
    // take it together with its rest.
    QCOMPARE(m_journal->read(ClassName).size(), 1);
    file.write(second.sliced(10));
    file.flush();
    // A read gives all entries so far, not just those added since the last one.
    QCOMPARE(m_journal->read(ClassName).size(), 2);
    QCOMPARE(m_journal->read(ClassName).last().text, QByteArray("3 pages short"));
    // A journal put in the old one's place is read from its start.
    QVERIFY(writeFile(journal + ".new", journalLine(entry(at, "carol", "c.txt", true))));
    // POSIX rename replaces the existing file in one step, where QFile::rename refuses if the
    // target exists.
    QVERIFY(::rename(QFile::encodeName(journal + ".new").constData(), QFile::encodeName(journal).constData()) == 0);
    // Going on from the old offset would keep the two old entries and miss carol's, so the reader
    // has to notice that the file is another one.
    QCOMPARE(m_journal->read(ClassName).size(), 1);
    QCOMPARE(m_journal->read(ClassName).first().user, QByteArray("carol"));
}

// Each count from what is on disk: alice's file late, the team's file shared by bob and
// carol, dave under an extension with nothing, erin refused by the check, and a folder of a
// student the users file no longer has in the class, who is not missing.
void TestStaffPage::countsFollowTheStorage()
{
    handIn("alice", "essay.txt", "late essay", true);
    handIn(Owner::team("t1"), "report.pdf", "team report");
    handIn("zed", "old.txt", "from last year");
    const QDateTime now = QDateTime::currentDateTime();
    // All three entries bear the same time, so which is the newest follows from their order in the
    // journal. For alice the refusal has to come before the acceptance.
    QVERIFY(appendToJournal(*m_storage, ClassName, entry(now, "erin", "e.txt", false, true, "no title page")));
    QVERIFY(appendToJournal(*m_storage, ClassName, entry(now, "alice", "essay.txt", false, false, "over quota")));
    QVERIFY(appendToJournal(*m_storage, ClassName, entry(now, "alice", "essay.txt", true)));

    const ClassReport report = classReport(view(), ClassName, now);
    // alice, bob, carol, dave and erin. zed has a folder but no account, so handed in and missing
    // add up to 6, one more than enrolled.
    QCOMPARE(report.counts.enrolled, 5);
    QCOMPARE(report.counts.handedIn, 4); // alice, bob, carol, zed
    QCOMPARE(report.counts.missing, 2);  // dave, erin
    QCOMPARE(report.counts.late, 1);
    QCOMPARE(report.counts.extended, 1);
    QCOMPARE(report.counts.refusedByCheck, 1); // alice's refusal was the server's, and taken since
    QStringList rows;
    // Each row becomes one line of text, so a failure shows the student and all the values at
    // once. The order is checked too: by user name.
    for (const StudentRow &row : report.students) {
        rows.append(QStringLiteral("%1 team=%2 files=%3 late=%4 extended=%5 check=%6 enrolled=%7")
                        .arg(QString::fromUtf8(row.user), QString::fromUtf8(row.team))
                        .arg(row.files).arg(row.lateFiles).arg(row.extendedTo.isValid() ? "yes" : "no").arg(row.refusedByCheck)
                        .arg(row.enrolled ? "yes" : "no"));
    }
    // The one team file counts once for bob and once for carol.
    QCOMPARE(rows, QStringList({"alice team= files=1 late=1 extended=no check=0 enrolled=yes",
                                "bob team=t1 files=1 late=0 extended=no check=0 enrolled=yes",
                                "carol team=t1 files=1 late=0 extended=no check=0 enrolled=yes",
                                "dave team= files=0 late=0 extended=yes check=0 enrolled=yes",
                                "erin team= files=0 late=0 extended=no check=1 enrolled=yes",
                                "zed team= files=1 late=0 extended=no check=0 enrolled=no"}));
    // alice's refusal stays in this list although her file was taken afterwards; only the count of
    // refusals by the check leaves her out.
    QCOMPARE(report.recentRefusals.size(), 2);
    QCOMPARE(report.recentRefusals.first().text, QByteArray("over quota")); // newest first
    // The CSV says the same.
    const QByteArray csv = web::studentsCsv(report);
    // The newline in front ties the match to the start of a row. DAVE is the full name that init
    // makes from the user name.
    QVERIFY2(csv.contains("\ndave,DAVE,,yes,0,,0,2099-01-01 00:00:00,0\n"), csv.constData());
}

void TestStaffPage::namesShowAsText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("markup") << QByteArray("<script>alert(1)</script>") << QByteArray("&lt;script&gt;alert(1)&lt;/script&gt;");
    QTest::newRow("quotes") << QByteArray("a\"b'c") << QByteArray("a&quot;b&#39;c");
    // The ampersand is escaped even where the text already looks escaped, so the reader sees the
    // five characters that were really in the name.
    QTest::newRow("an entity") << QByteArray("&amp;") << QByteArray("&amp;amp;");
    // The literal is in two parts because f is a hex digit: written together, the last escape
    // would swallow it. The override is shown by its code point, as it would otherwise turn the
    // ending round.
    QTest::newRow("a direction override") << QByteArray("abc\xE2\x80\xAE" "fdp.exe") << QByteArray("abc[U+202E]fdp.exe");
    QTest::newRow("a control character") << QByteArray("a\x1b[2Jb") << QByteArray("a[U+001B][2Jb");
    // Escaping must not touch letters outside ASCII: the bytes come out as they went in.
    QTest::newRow("letters of any script") << QByteArray("Zoë \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D") << QByteArray("Zoë \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D");
}

void TestStaffPage::namesShowAsText()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, shown);
    QCOMPARE(web::html(text), shown);
}

void TestStaffPage::chartCountsHandinsPerMinute()
{
    // Must be the closing time that init gives CS101, in local time, since the report takes its
    // own from m_classes.
    const QDateTime closes = QDateTime(QDate(2026, 1, 20), QTime(23, 59));
    // The chart starts 3600 seconds before closing, so these fall at 3300, 3310, 3350 and 3670
    // seconds. Divided by 60 and rounded down, that is minute 55 three times and minute 61 once.
    for (const int seconds : {-300, -290, -250, 70})
        QVERIFY(appendToJournal(*m_storage, ClassName, entry(closes.addSecs(seconds), "alice", "a.txt", true)));
    // Neither this one nor the next may be counted: this was refused, and the next was taken two
    // hours before closing, ahead of the chart's first minute.
    QVERIFY(appendToJournal(*m_storage, ClassName, entry(closes.addSecs(-200), "bob", "b.txt", false)));
    QVERIFY(appendToJournal(*m_storage, ClassName, entry(closes.addSecs(-7200), "bob", "b.txt", true)));

    const ClassReport report = classReport(view(), ClassName, closes.addSecs(-1800));
    QVERIFY(report.closingSoon());
    const HandinsPerMinute &chart = report.perMinute;
    QCOMPARE(chart.start, closes.addSecs(-3600));
    // Sixty minutes before closing and thirty after, with the empty minutes included.
    QCOMPARE(chart.counts.size(), 90);
    QCOMPARE(std::accumulate(chart.counts.cbegin(), chart.counts.cend(), 0), 4);
    QCOMPARE(chart.counts[55], 3);
    QCOMPARE(chart.counts[61], 1);
    const QByteArray svg = web::handinsChart(chart);
    // Only a minute with hand-ins gets a bar, here 55 and 61.
    QCOMPARE(svg.count("<rect "), 2);
    // The closing line stands at minute 60, so 480 makes eight units a minute, counted from zero.
    QVERIFY(svg.contains("<line x1=\"480\""));
    // The chart starts at 22:59, and 55 minutes later it is 23:54.
    QVERIFY(svg.contains("<title>23:54: 3 hand-ins</title>"));
    // Only a page of a class that closes soon reloads itself, every 30 seconds; the early report
    // below must have no such tag.
    QVERIFY(web::classPage({"tom", "Tom"}, report).contains("<meta http-equiv=\"refresh\" content=\"30\">"));
    // A day before, the page waits to be asked again, and the chart shows the last minutes.
    const ClassReport early = classReport(view(), ClassName, closes.addDays(-1));
    QVERIFY(!early.closingSoon());
    QVERIFY(!early.perMinute.closes.isValid());
    QVERIFY(!web::classPage({"tom", "Tom"}, early).contains("refresh"));
}

void TestStaffPage::studentPageHasHashesNotesAndVersions()
{
    handIn("alice", HostileFile, "first");
    QTest::qWait(5); // another millisecond for the second version's time
    handIn("alice", HostileFile, "second");
    const QByteArray sha256 = QCryptographicHash::hash("second", QCryptographicHash::Sha256).toHex();
    // entry() fills in its made-up hash, which the next line replaces, so that the entry with the
    // note agrees with the file now in the storage.
    JournalEntry taken = entry(QDateTime::currentDateTime(), "alice", HostileFile, true, false, "2 pages");
    taken.sha256 = sha256;
    QVERIFY(appendToJournal(*m_storage, ClassName, taken));

    const std::optional<StudentReport> report = studentReport(view(), ClassName, "alice");
    QVERIFY(report);
    QCOMPARE(report->files.size(), 1);
    QCOMPARE(report->files[0].sha256, sha256);
    QCOMPARE(report->files[0].note, QByteArray("2 pages"));
    QCOMPARE(report->earlier.size(), 1);
    // Five bytes are "first" and six would be "second", so the size tells that the older version
    // is the one listed as earlier.
    QCOMPARE(report->earlier[0].size, qint64(5));
    const QByteArray page = web::studentPage({"tom", "Tom"}, *report);
    // Besides the escaping, bdi keeps a name's writing direction from spreading to the text around
    // it.
    QVERIFY(page.contains("<bdi>&lt;img src=x onerror=pwned=1&gt;.txt</bdi>"));
    QVERIFY(!page.contains("<img"));
    QVERIFY(!studentReport(view(), ClassName, "eve")); // in another class
    // The user name is looked up as a name and must not work as a path into another class.
    QVERIFY(!studentReport(view(), ClassName, "../CS202/eve"));
}

// A test may call this twice, as signInsEnd does; the old server is then gone before the new one
// listens. Port 0 lets the system pick a free port, which request() reads back.
void TestStaffPage::startServer(const web::StaffConfig &config)
{
    m_server = std::make_unique<web::StaffServer>(m_staff, &m_users, *m_storage, &m_classes, nullptr, nullptr, config);
    QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
}

// Waits for the reply, copies what the tests need and disposes of it. On a timeout it only warns
// and goes on: the status is then 0 and the caller's comparison fails.
HttpReply TestStaffPage::finish(QNetworkReply *reply)
{
    QElapsedTimer took;
    took.start();
    // The wait has to run the event loop, because the client's reply and the server object both
    // live on this thread; a blocking wait would stop both.
    if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, 20000))
        qWarning("no answer");
    HttpReply out;
    out.tookMs = took.elapsed();
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    out.error = reply->error();
    out.body = reply->readAll();
    // HTTP header names may come in any case, so they are lowered here and the tests look them up
    // in lower case.
    for (const auto &[name, value] : reply->rawHeaderPairs())
        out.headers.insert(name.toLower(), value);
    reply->deleteLater();
    return out;
}

QNetworkRequest TestStaffPage::request(const QByteArray &at, const QByteArray &cookie) const
{
    // The path must come already percent-encoded, since it is parsed as part of the URL.
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server->serverPort()) + QString::fromUtf8(at)));
    // Qt 6 follows redirects by itself. A test would then see the sign-in page's 200 instead of
    // the 303 it asks about.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The cookie is sent by hand: the server marks it Secure, and Qt's own cookie jar does not
    // give such a cookie back to a plain http address.
    if (!cookie.isEmpty())
        request.setRawHeader("Cookie", cookie);
    return request;
}

HttpReply TestStaffPage::get(const QByteArray &at, const QByteArray &cookie)
{
    return finish(m_network.get(request(at, cookie)));
}

HttpReply TestStaffPage::post(const QByteArray &at, const QByteArray &body, const QByteArray &cookie)
{
    QNetworkRequest form = request(at, cookie);
    form.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    return finish(m_network.post(form, body));
}

QByteArray TestStaffPage::signIn(const QByteArray &user, const QByteArray &password)
{
    // Percent-encoding carries the space in the test passwords through the form: "staff secret"
    // goes out as staff%20secret.
    const HttpReply reply = post("/login", "user=" + user.toPercentEncoding() + "&password=" + password.toPercentEncoding());
    const QByteArray cookie = reply.headers.value("set-cookie");
    // Only the name and value before the first semicolon go back to the server; the attributes
    // after it are meant for the browser. A refused sign-in has another status and gives an empty
    // cookie.
    return reply.status == 303 ? cookie.first(cookie.indexOf(';')) : QByteArray();
}

void TestStaffPage::everyPageNeedsASignIn_data()
{
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<QByteArray>("cookie");
    // Each page gives two rows, so that a cookie with the right name but an unknown value is
    // treated just like none.
    for (const char *page : {"/", "/class/CS101", "/class/CS101/students.csv", "/class/CS101/archive.tar.gz",
                             "/class/CS101/student/alice", "/class/CS101/student/alice/files.csv"}) {
        QTest::addRow("%s without a cookie", page) << QByteArray(page) << QByteArray();
        QTest::addRow("%s with a made-up cookie", page) << QByteArray(page) << QByteArray("parvel_staff=AAAA");
    }
}

void TestStaffPage::everyPageNeedsASignIn()
{
    QFETCH(QByteArray, page);
    QFETCH(QByteArray, cookie);
    // With a file in place the pages have something to show, so an empty body means that it was
    // held back.
    handIn("alice", "essay.txt", "the essay");
    startServer();
    const HttpReply reply = get(page, cookie);
    QCOMPARE(reply.status, 303);
    QCOMPARE(reply.headers.value("location"), QByteArray("/login"));
    // The redirect must not carry the page along: a client that ignores the Location header would
    // read it.
    QCOMPARE(reply.body, QByteArray());
    QVERIFY(reply.headers.value("content-security-policy").startsWith("default-src 'none'"));
    QCOMPARE(reply.headers.value("x-frame-options"), QByteArray("DENY"));
    QCOMPARE(reply.headers.value("cache-control"), QByteArray("no-store"));
}

void TestStaffPage::staffSeeTheirClassesOnly()
{
    handIn("alice", "essay.txt", "the essay");
    startServer();
    // Posted directly and not through signIn, which drops the attributes checked below.
    const HttpReply form = post("/login", "user=tom&password=" + StaffPassword.toPercentEncoding());
    QCOMPARE(form.status, 303);
    const QByteArray setCookie = form.headers.value("set-cookie");
    // 28800 seconds are eight hours, the lifetime when the configuration sets none.
    for (const char *attribute : {"; Secure", "; HttpOnly", "; SameSite=Strict", "; Max-Age=28800", "; Path=/"})
        QVERIFY2(setCookie.contains(attribute), setCookie.constData());
    const QByteArray cookie = setCookie.first(setCookie.indexOf(';'));
    // Base64 holds six bits in a character, so 256 bits take 43 characters without padding.
    QCOMPARE(cookie.size(), qsizetype(qstrlen("parvel_staff=") + 43)); // 256 bits

    const HttpReply index = get("/", cookie);
    QCOMPARE(index.status, 200);
    QVERIFY(index.body.contains("CS101"));
    QVERIFY(!index.body.contains("CS202"));
    QVERIFY(get("/class/CS101", cookie).body.contains("<a href=\"/class/CS101/student/alice\">"));
    // One line of column names and one for alice's only file.
    QCOMPARE(get("/class/CS101/student/alice/files.csv", cookie).body.count('\n'), 2);
    // Another class, a student of another class, a path made to climb: all the same answer.
    for (const char *other : {"/class/CS202", "/class/CS202/students.csv", "/class/CS202/archive.tar.gz",
                              "/class/CS101/student/eve", "/class/CS101/student/..%2F..%2FCS202", "/class/..%2FCS202"}) {
        // In the climbing paths %2F keeps the slash inside one segment, so the client does not
        // resolve the dots itself and the server gets them as written.
        const HttpReply refused = get(other, cookie);
        // A class that exists but is not tom's gets 404 and not 403, so the answer does not tell
        // him that it exists.
        QCOMPARE(refused.status, 404);
        QVERIFY2(!refused.body.contains("eve") && !refused.body.contains("Eve"), other);
    }
    QCOMPARE(post("/logout", {}, cookie).status, 303);
    // The cookie is still sent after signing out, so the session must have ended on the server and
    // not just in the browser.
    QCOMPARE(get("/", cookie).status, 303);
}

// Each row fails for a different reason, and the test holds them all to one answer. mallory comes
// with the password that is right for tom, so a password alone must not be enough.
void TestStaffPage::refusedSignInsTakeTheSameTime_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("password");
    QTest::newRow("a student's own password") << QByteArray("alice") << StudentPassword;
    QTest::newRow("nobody") << QByteArray("mallory") << StaffPassword;
    QTest::newRow("staff, a wrong password") << QByteArray("tom") << StudentPassword;
    QTest::newRow("staff, nothing") << QByteArray("tom") << QByteArray();
}

void TestStaffPage::refusedSignInsTakeTheSameTime()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, password);
    web::StaffConfig config;
    // Long enough to stand out from the time the request itself takes.
    config.failedLoginDelay = std::chrono::milliseconds(400);
    startServer(config);
    const HttpReply reply = post("/login", "user=" + user + "&password=" + password.toPercentEncoding());
    QCOMPARE(reply.status, 401);
    QVERIFY(reply.headers.value("set-cookie").isEmpty());
    // The same words for an unknown user and a wrong password, so the page does not tell which
    // user names exist.
    QVERIFY(reply.body.contains("Wrong user name or password."));
    // Only the lower bound is checked, since a busy machine may take longer.
    QVERIFY2(reply.tookMs >= 400, QByteArray::number(reply.tookMs).constData());
}

void TestStaffPage::signInsEnd()
{
    web::StaffConfig config;
    config.sessionLifetime = std::chrono::milliseconds(300);
    startServer(config);
    const QByteArray cookie = signIn("tom", StaffPassword);
    QVERIFY(!cookie.isEmpty());
    QCOMPARE(get("/", cookie).status, 200);
    // Longer than the 300 ms lifetime, whether that is counted from the sign-in or from the
    // request just made.
    QTest::qWait(400);
    QCOMPARE(get("/", cookie).status, 303);
    // A member taken out of the staff file is out at once.
    config.sessionLifetime = std::chrono::hours(1);
    startServer(config);
    const QByteArray again = signIn("tom", StaffPassword);
    QCOMPARE(get("/", again).status, 200);
    QTest::qWait(10); // a stamp the file system tells apart
    // ann's line is written again with her old hash, and tom's is left out.
    QVERIFY(writeFile(path("staff"), "ann:" + m_staff.find("ann")->hash + ":Ann:CS202\n"));
    // The session has almost an hour left, so this redirect can only come from tom's missing line,
    // noticed without a restart.
    QCOMPARE(get("/", again).status, 303);
}

void TestStaffPage::requestsAndConnectionsAreBounded()
{
    web::StaffConfig config;
    config.limits.maxConnections = 3;
    config.limits.maxRequestBytes = 4096;
    startServer(config);
    // Plain sockets, because the test needs to send a body that is too big and to hold connections
    // open in silence. connectToHost returns at once, so the callers wait for the state they need.
    const auto connect = [&] {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, m_server->serverPort());
        return socket;
    };
    // A body beyond the bound: cut off, never answered.
    auto big = connect();
    QByteArray answered;
    // Whatever comes is collected on arrival, so an answer sent just before the connection closes
    // is not missed.
    QObject::connect(big.get(), &QIODevice::readyRead, this, [&] { answered += big->isOpen() ? big->readAll() : QByteArray(); });
    QVERIFY(QTest::qWaitFor([&] { return big->state() == QAbstractSocket::ConnectedState; }, 5000));
    // 100000 bytes are announced and sent against a bound of 4096.
    big->write("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + QByteArray(100000, 'a'));
    QVERIFY(QTest::qWaitFor([&] { return big->state() == QAbstractSocket::UnconnectedState; }, 5000));
    // Only a 200 fails here; silence or an error status passes.
    QVERIFY(!answered.startsWith("HTTP/1.1 200"));
    // Three open at once; a fourth is closed as it comes, and the three are answered.
    std::vector<std::unique_ptr<QTcpSocket>> open;
    for (int i = 0; i < 3; ++i)
        open.push_back(connect());
    // A client counts as connected before the server has accepted it. Without this wait the fourth
    // might be accepted as one of the three.
    QVERIFY(QTest::qWaitFor([&] { return m_server->findChildren<QTcpSocket *>().size() >= 3; }, 5000));
    auto fourth = connect();
    // connectToHost has already moved the socket out of the unconnected state, so the wait ends
    // only when the connection is closed again.
    QVERIFY(QTest::qWaitFor([&] { return fourth->state() == QAbstractSocket::UnconnectedState; }, 5000));
    // The three ask only now, after the fourth was turned away, which shows that their connections
    // were kept.
    for (auto &socket : open)
        socket->write("GET /login HTTP/1.1\r\nHost: x\r\n\r\n");
    // peek leaves the bytes in place, so the check can be repeated until all 12 characters of the
    // status line's start are there.
    for (auto &socket : open)
        QVERIFY(QTest::qWaitFor([&] { return socket->peek(12) == "HTTP/1.1 200"; }, 5000));
}

void TestStaffPage::plainTextOnlyOnLoopback()
{
    // Not made by startServer, which listens on loopback and fails the test if that does not work.
    // Here the refusal is the wanted result.
    web::StaffServer server(m_staff, &m_users, *m_storage, &m_classes, nullptr, nullptr, {});
    const Result<> listened = server.listen(QHostAddress::AnyIPv4, 0);
    QVERIFY(!listened);
    QVERIFY(listened.error().contains("loopback"));
}

// The download is what collect makes of the class: every current hand-in, and a manifest
// whose hashes are those of the files.
void TestStaffPage::archiveHoldsTheHandins()
{
    handIn("alice", "essay.txt", "alice's essay");
    handIn("alice", HostileFile, QByteArray(300000, 'x')); // more than one window of the socket
    handIn(Owner::team("t1"), "report.pdf", "team report");
    startServer();
    const QByteArray cookie = signIn("tom", StaffPassword);
    const HttpReply reply = get("/class/CS101/archive.tar.gz", cookie);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.headers.value("content-type"), QByteArray("application/gzip"));
    QCOMPARE(reply.headers.value("content-length").toLongLong(), reply.body.size());
    QVERIFY(writeFile(path("class.tar.gz"), reply.body));
    QVERIFY(QDir().mkpath(path("out")));
    QProcess tar;
    // Unpacked by the system's tar, which must be installed. The output folder has to exist
    // before, as -C does not create it.
    tar.start("tar", {"-xzf", path("class.tar.gz"), "-C", path("out")});
    QVERIFY(tar.waitForFinished() && tar.exitCode() == 0);
    QStringList files;
    for (QDirIterator it(path("out"), QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        files.append(QDir(path("out")).relativeFilePath(it.next()));
    // QDirIterator promises no order, and the comparison below needs one.
    files.sort();
    QCOMPARE(files, QStringList({"CS101/files/alice/" + QString::fromUtf8(HostileFile), "CS101/files/alice/essay.txt",
                                 "CS101/manifest.csv", "CS101/missing.csv", "CS101/team-files/t1/report.pdf"}));
    int checked = 0;
    // Skips the line of column names; the empty piece that split leaves after the last newline is
    // passed over below.
    for (const QByteArray &line : fileBytesAt(path("out/CS101/manifest.csv")).split('\n').mid(1)) {
        if (line.isEmpty())
            continue;
        // Splitting at commas is enough because no name handed in by this test holds one.
        const QList<QByteArray> fields = line.split(',');
        // Counted from 0, field 7 is the file's path below the class folder and field 8 its
        // SHA-256 in hex.
        const QByteArray copy = fileBytesAt(path("out/CS101/") + QString::fromUtf8(fields.value(7)));
        QCOMPARE(QCryptographicHash::hash(copy, QCryptographicHash::Sha256).toHex(), fields.value(8));
        ++checked;
    }
    // One for each handIn above. Without this, an empty manifest would pass, as the loop would
    // compare nothing.
    QCOMPARE(checked, 3);
}

// Runs the tests under a QCoreApplication: the network classes need its event loop, but no display
// is needed.
QTEST_GUILESS_MAIN(TestStaffPage)
#include "tst_staffpage.moc"
