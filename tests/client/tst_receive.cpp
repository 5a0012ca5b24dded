// Fetching a handed-in file back: the request, decoding as lines arrive, the receipt, the
// verdict, and every way a download can stop.
#include "fixture.h"

#include "platform/sortedlistbox.h"
#include "wire/hexcodec.h"

#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

// Drives a client form through ClientFixture while a scripted peer plays the server, then checks
// what the peer received, the panels, the session state and the file on disk. Most downloads begin
// in startDownload(), which logs in, clicks Receive and leaves the request unread in the peer; the
// test then sends hex lines and an end line. Answers for dialogs and message boxes have to be
// queued before the action that raises them, since a modal window holds up the code behind it. The
// one state the tests share is the temporary folder, which init() renews.
class TestReceive final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    // Qt Test pairs slots by name: the one ending in _data fills a table, and its partner runs
    // once for each row.
    void download_data();
    void download();
    void requestCarriesTheListedName();
    void longLineWithUnknownSize();
    void progressStaysFullFarPastTheListedSize();
    void verdicts_data();
    void verdicts();
    void errorLineStopsTheDownload();
    void badDataStopsTheDownload();
    void writeError_data();
    void writeError();
    void chosenFileReplacedOnlyWhenVerified_data();
    void chosenFileReplacedOnlyWhenVerified();
    void specialFileIsRefused();
    void noRowSelected();
    void cancelledDialog();
    void fileThatCannotBeMade();
    void saveDialogOffersTheRowsName();
    void gesturesStartTheSame();
    void gesturesDoNothingWhileBusy();
    void gesturesDoNothingBeforeTheLogin();

private:
    // Logs in with the listing, selects the row and starts a download into `target`.
    bool startDownload(ClientFixture &f, const QList<QByteArray> &listing, int row, const QString &target);

    // Owns the folder that download targets go into; replacing or destroying it deletes the folder
    // with its contents.
    std::unique_ptr<QTemporaryDir> m_dir;
};

// While this lives, no file grows past `room` bytes: a write beyond it fails, as on a full disk.
class DiskFull
{
    // A copy would put the limit and the signal handler back twice, the first time too early.
    // std::optional can still hold one, because emplace() builds it in place.
    Q_DISABLE_COPY_MOVE(DiskFull)

public:
    // The limit covers the whole process, not just the download's file, so an instance should live
    // no longer than the writes it is meant to spoil.
    explicit DiskFull(int room = 0)
    {
#ifdef Q_OS_UNIX
        getrlimit(RLIMIT_FSIZE, &m_saved);
        // This has to come before the limit is set: by default SIGXFSZ ends the process, and with
        // it ignored the write returns an error the client can report.
        m_handler = std::signal(SIGXFSZ, SIG_IGN); // the write fails instead of ending the test
        rlimit none = m_saved;
        // Lowers the soft limit alone. The hard limit stays as it was, so the destructor can raise
        // the soft one again without special rights.
        none.rlim_cur = rlim_t(room);
        setrlimit(RLIMIT_FSIZE, &none);
#else
        QSKIP("needs a file size limit");
#endif
    }
    ~DiskFull()
    {
#ifdef Q_OS_UNIX
        // Undone in this order so that no write can meet the low limit once the signal is deadly
        // again.
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
#endif
    }

private:
#ifdef Q_OS_UNIX
    rlimit m_saved{};
    void (*m_handler)(int) = nullptr;
#endif
};

static QByteArray hexOf(const QByteArray &bytes)
{
    QByteArray out;
    wire::appendHex(out, bytes);
    return out;
}

// A file that does not open gives the word "unreadable" and not an empty array; otherwise a
// missing file would pass for the empty one that download() expects in its last row.
static QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("unreadable");
}

// Runs before each test function and each data row, so a row never sees files from an earlier one.
// If the folder cannot be made, Qt Test does not run the test that follows.
void TestReceive::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// Returns false if the login fails or no complete line arrives, so callers wrap it in QVERIFY. On
// success the request is still waiting in the peer: a test either compares it or takes it away
// before looking for the receipt.
bool TestReceive::startDownload(ClientFixture &f, const QList<QByteArray> &listing, int row, const QString &target)
{
    if (!f.logIn(listing))
        return false;
    // Drops what the login sent. Its line ends would otherwise satisfy the wait below before the
    // request is there.
    f.peer().takeReceived();
    f.selectRow(row);
    // Armed before the click, because the file dialog opens and closes inside it.
    answerNextFileDialog(target);
    QTest::mouseClick(f.control<QPushButton>("receivebutton"), Qt::LeftButton);
    return f.peer().waitForReceived("\r\n");
}

void TestReceive::download_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("lowerCase");
    QTest::addColumn<int>("cut"); // bytes per read the peer sends

    QByteArray bytes(100, 0);
    // Counts down from 255 in steps of 3 and wraps below zero: i = 85 gives 0 and i = 86 gives -3,
    // stored as 253. The data so holds a zero byte and bytes with the top bit set, which text
    // handling would damage.
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(255 - i * 3);
    QTest::newRow("upper case, whole lines") << bytes << false << 0;
    QTest::newRow("lower case, cut every 7 bytes") << bytes << true << 7;
    QTest::newRow("empty file") << QByteArray() << false << 0;
}

void TestReceive::download()
{
    QFETCH(QByteArray, contents);
    QFETCH(bool, lowerCase);
    QFETCH(int, cut);

    ClientFixture f;
    const QString target = m_dir->filePath(QStringLiteral("back.bin"));
    const QByteArray size = QByteArray::number(contents.size());
    QVERIFY(startDownload(f, {"\"data.bin\"," + size + ",\"t\""}, 0, target));
    QCOMPARE(f.peer().takeReceived(), QByteArray("GET data.bin\r\n"));
    QCOMPARE(f.form().session().awaiting(), awDownload);

    QByteArray stream;
    // Up to 32 bytes make one line, so 100 bytes give lines of 32, 32, 32 and 4. An empty file
    // gives no data line and the stream is the end line alone.
    for (qsizetype at = 0; at < contents.size(); at += 32)
        stream += hexOf(contents.mid(at, 32)) + "\r\n";
    const quint16 sum = wire::addToByteSum(0, contents);
    stream += ".END " + size + " " + QByteArray::number(sum) + "\r\n";
    // Lowers the hex digits and the word .END alike, so both must be understood in either case.
    if (lowerCase)
        stream = stream.toLower();
    // A cut of 0 sends the stream in one piece. With 7, the first line of 64 digits is split at
    // offset 63, between the two digits of its last byte, so the client has to hold back an
    // unfinished line.
    for (qsizetype at = 0; at < stream.size(); at += cut ? cut : stream.size()) {
        f.peer().send(stream.mid(at, cut ? cut : stream.size()));
        // Lets the event loop run between pieces, so they are not simply queued up and delivered
        // as one.
        QTest::qWait(1);
    }
    // The receipt has a blank before its line end, which is what this waits for.
    QVERIFY(f.peer().waitForReceived(" \r\n"));
    QCOMPARE(f.peer().takeReceived(), ".OK " + size + " " + QByteArray::number(sum) + " \r\n");
    QTRY_VERIFY(!f.form().Busy);
    QCOMPARE(readFile(target), contents);
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("File transferred successfully."));
    // With no data line the progress panel is never filled, so an empty file ends with it blank
    // and not at 100%.
    QCOMPARE(f.panel(Panel::Progress), contents.isEmpty() ? QString() : QStringLiteral("100%"));
    QVERIFY(!f.form().session().receiving());
    QVERIFY(f.boxes().seen().isEmpty());
}

void TestReceive::requestCarriesTheListedName()
{
    ClientFixture f;
    // The name goes back as the server listed it, bytes that are no valid UTF-8 included;
    // the local file may be called anything.
    QVERIFY(startDownload(f, {"\"r\xe9sum\xe9.txt\",3,\"t\""}, 0, m_dir->filePath(QStringLiteral("mine.txt"))));
    QCOMPARE(f.peer().takeReceived(), QByteArray("GET r\xe9sum\xe9.txt\r\n"));
}

// A line longer than the decode buffer is written piece by piece; a size that is no
// number counts as unknown, so the progress shows 100% at once.
void TestReceive::longLineWithUnknownSize()
{
    ClientFixture f;
    const QString target = m_dir->filePath(QStringLiteral("long.bin"));
    QVERIFY(startDownload(f, {"long.bin,n/a,t"}, 0, target));
    f.peer().takeReceived();
    // The pattern repeats every 251 bytes, a prime, so it does not line up with a buffer whose
    // size is a power of two: a piece that is lost, doubled or swapped shows up in the comparison.
    QByteArray contents(600, 0);
    for (int i = 0; i < contents.size(); ++i)
        contents[i] = char(i % 251);
    f.peer().sendLines({hexOf(contents)});
    // Checked before the end line is sent, so the 100% comes from the data line and not from the
    // finished download.
    QTRY_COMPARE(f.panel(Panel::Progress), QStringLiteral("100%"));
    const QByteArray sum = QByteArray::number(wire::addToByteSum(0, contents));
    f.peer().sendLines({".END 600 " + sum});
    QVERIFY(f.peer().waitForReceived(".OK 600 " + sum + " \r\n"));
    QTRY_VERIFY(!f.form().Busy);
    QCOMPARE(readFile(target), contents);
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("File transferred successfully."));
}

// A listed size of 1 and over 21 MB of data: a hundred times the byte count no longer
// fits in 32 bits, and the panel must still read 100%.
void TestReceive::progressStaysFullFarPastTheListedSize()
{
    ClientFixture f;
    QVERIFY(startDownload(f, {"big.bin,1,t"}, 0, m_dir->filePath(QStringLiteral("big.bin"))));
    f.peer().takeReceived();
    // 84 lines of 262144 bytes are 22020096 bytes; times 100 that is 2202009600, above 2147483647,
    // the largest signed 32-bit value. Each line is twice as many '0' digits, which decode to zero
    // bytes.
    const qint64 lineBytes = 256 * 1024;
    const int lines = 84;
    const QByteArray line = QByteArray(2 * lineBytes, '0') + "\r\n";
    for (int i = 0; i < lines; ++i)
        f.peer().send(line);
    // The long timeout allows for over 40 million hex digits. No end line follows, so the download
    // is still running when the fixture goes.
    QVERIFY(waitUntil([&] { return f.form().session().bytesReceived() == lines * lineBytes; }, 30000));
    QCOMPARE(f.panel(Panel::Progress), QStringLiteral("100%"));
}

// The file is "abc": 3 bytes whose values 97, 98 and 99 add up to 294. Each failing row departs
// from ".END 3 294" in one respect.
void TestReceive::verdicts_data()
{
    QTest::addColumn<QByteArray>("endLine");
    QTest::addColumn<bool>("success");
    QTest::newRow("blanks around the numbers") << QByteArray(".end   3    294") << true;
    QTest::newRow("sum differs") << QByteArray(".END 3 295") << false;
    QTest::newRow("size differs") << QByteArray(".END 4 294") << false;
    QTest::newRow("no sum") << QByteArray(".END 3") << false;
    QTest::newRow("text after the sum") << QByteArray(".END 3 294 x") << false;
}

void TestReceive::verdicts()
{
    QFETCH(QByteArray, endLine);
    QFETCH(bool, success);
    ClientFixture f;
    const QString target = m_dir->filePath(QStringLiteral("abc.txt"));
    QVERIFY(startDownload(f, {"abc.txt,3,t"}, 0, target));
    f.peer().takeReceived();
    // Queued only where a box is expected; on success the test also checks that none was shown.
    if (!success)
        f.boxes().answer(QMessageBox::Ok);
    f.peer().sendLines({"616263", endLine});
    // The receipt carries the client's own figures, whatever the server said.
    QVERIFY(f.peer().waitForReceived(".OK 3 294 \r\n"));
    QTRY_VERIFY(!f.form().Busy);
    // Only a download that checks out makes the chosen file.
    QCOMPARE(QFile::exists(target), success);
    QVERIFY(!f.form().session().receiving());
    if (success) {
        QCOMPARE(readFile(target), QByteArray("abc"));
        QCOMPARE(f.panel(Panel::Message), QStringLiteral("File transferred successfully."));
        QVERIFY(f.boxes().seen().isEmpty());
    } else {
        QCOMPARE(f.panel(Panel::Message), QStringLiteral("Error transferring file!"));
        QCOMPARE(f.boxes().seen().size(), 1);
        QCOMPARE(f.boxes().seen().first().text, QStringLiteral("Error transferring file!"));
        QCOMPARE(f.boxes().seen().first().icon, QMessageBox::Warning);
    }
}

void TestReceive::errorLineStopsTheDownload()
{
    ClientFixture f;
    const QString target = m_dir->filePath(QStringLiteral("part.txt"));
    QVERIFY(startDownload(f, {"part.txt,6,t"}, 0, target));
    f.peer().takeReceived();
    f.boxes().answer(QMessageBox::Ok);
    // The last line is good data arriving after the stop; it must neither revive the download nor
    // bring a receipt. The server's own words after .error do not appear in the box.
    f.peer().sendLines({"616263", ".error disk on fire", "646566"});
    QVERIFY(f.boxes().waitForBoxes(1));
    QCOMPARE(f.boxes().seen().first().text, QStringLiteral("Error transferring file!"));
    QTRY_VERIFY(!f.form().Busy);
    QCOMPARE(f.panel(Panel::Message), QStringLiteral("Error transferring file!"));
    QVERIFY(!f.form().session().receiving());
    QVERIFY(!QFile::exists(target));
    QVERIFY(f.peer().silentFor(50)); // no receipt
}

void TestReceive::badDataStopsTheDownload()
{
    ClientFixture f;
    const QString target = m_dir->filePath(QStringLiteral("bad.txt"));
    QVERIFY(startDownload(f, {"bad.txt,6,t"}, 0, target));
    f.peer().takeReceived();
    f.boxes().answer(QMessageBox::Ok);
    // Good lines surround the bad one, which itself starts with a valid pair. The text of the box
    // tells this stop from a failed end line, which would report a transfer error instead.
    f.peer().sendLines({"616263", "41zz42", "444546", ".END 6 999"});
    QVERIFY(f.boxes().waitForBoxes(1));
    QCOMPARE(f.boxes().seen().first().text, QStringLiteral("Error -- bad file data!"));
    QCOMPARE(f.boxes().seen().first().icon, QMessageBox::Warning);
    QTRY_VERIFY(!f.form().Busy);
    QCOMPARE(f.form().session().awaiting(), awNothing);
    QVERIFY(f.peer().silentFor(50)); // the end line was ignored: no receipt
    QVERIFY(!f.form().session().receiving());
    QVERIFY(!QFile::exists(target));
}

void TestReceive::writeError_data()
{
    QTest::addColumn<int>("room");       // bytes the disk takes
    QTest::addColumn<int>("lineBytes");  // bytes of each of the three data lines
    QTest::addColumn<int>("counted");    // BytesReceived once the box is up

    // The lines reach the file together, and the box still comes for the line the disk
    // refused: that line counts, the ones after it do not.
    QTest::newRow("full from the start") << 0 << 3 << 3;
    // The first 32 bytes fit and the second line crosses the limit at 40. Both lines count, so
    // BytesReceived is 64 and the panel shows 64 * 100 / 96 = 66%.
    QTest::newRow("fills inside the second line") << 40 << 32 << 64;
    // Two lines fill the 64 bytes exactly, so the third is the one refused. All 96 bytes count and
    // the panel reads 100% although the download failed.
    QTest::newRow("fills at the end of the second line") << 64 << 32 << 96;
}

void TestReceive::writeError()
{
    QFETCH(int, room);
    QFETCH(int, lineBytes);
    QFETCH(int, counted);
    ClientFixture f;
    const QString target = m_dir->filePath(QStringLiteral("w.txt"));
    QVERIFY(startDownload(f, {"w.txt," + QByteArray::number(3 * lineBytes) + ",t"}, 0, target));
    f.peer().takeReceived();
    f.boxes().answer(QMessageBox::Ok);
    QByteArray contents;
    QList<QByteArray> lines;
    for (int i = 0; i < 3; ++i) {
        const QByteArray bytes(lineBytes, char('a' + i));
        contents += bytes;
        lines << hexOf(bytes);
    }
    // The size and sum are right for the full contents, so this end line would earn a receipt if
    // the client still heeded it after the failed write.
    lines << ".END " + QByteArray::number(contents.size()) + ' ' + QByteArray::number(wire::addToByteSum(0, contents));
    {
        // The limit is lifted as soon as the box is up; the checks below run with normal file
        // access.
        DiskFull full(room);
        f.peer().sendLines(lines);
        QVERIFY(f.boxes().waitForBoxes(1));
    }
    QCOMPARE(f.boxes().seen().at(0).text, QStringLiteral("Error -- file write error!"));
    QCOMPARE(f.boxes().seen().at(0).icon, QMessageBox::Warning);
    QTRY_VERIFY(!f.form().Busy);
    QCOMPARE(f.form().session().bytesReceived(), counted);
    QCOMPARE(f.panel(Panel::Progress), QString::number(counted * 100 / contents.size()) + u'%');
    QVERIFY(f.peer().silentFor(50)); // no receipt
    QCOMPARE(f.boxes().seen().size(), 1);
    QVERIFY(!QFile::exists(target));
}

// Verified, ConnectionLost and WindowClosed end without a message box; the other four show one.
enum class Ending { Verified, SumDiffers, ErrorLine, BadData, WriteError, ConnectionLost, WindowClosed };

void TestReceive::chosenFileReplacedOnlyWhenVerified_data()
{
    QTest::addColumn<Ending>("ending");
    QTest::newRow("verified: replaced") << Ending::Verified;
    QTest::newRow("sum differs") << Ending::SumDiffers;
    QTest::newRow("error line") << Ending::ErrorLine;
    QTest::newRow("bad data") << Ending::BadData;
    QTest::newRow("write error") << Ending::WriteError;
    QTest::newRow("connection lost") << Ending::ConnectionLost;
    QTest::newRow("window closed") << Ending::WindowClosed;
}

// A file that is already there is replaced only by a download whose end line checks out;
// every other ending leaves it as it was, with nothing left beside it.
void TestReceive::chosenFileReplacedOnlyWhenVerified()
{
    QFETCH(Ending, ending);
    const QString target = m_dir->filePath(QStringLiteral("essay.txt"));
    QVERIFY(!writeFile(target, "old contents").isEmpty());
    ClientFixture f;
    // Answers are used in the order queued: this one goes to the overwrite question, the Ok below
    // to the error box. That is why the failing cases wait for two boxes.
    f.boxes().answer(QMessageBox::Yes); // the dialog's question: replace the existing file?
    QVERIFY(startDownload(f, {"essay.txt,6,t"}, 0, target));
    f.peer().takeReceived();
    const bool boxShown = ending != Ending::Verified && ending != Ending::ConnectionLost
                          && ending != Ending::WindowClosed;
    if (boxShown)
        f.boxes().answer(QMessageBox::Ok);
    // Left empty for the other endings. It is set only after the request has gone out, so the
    // limit meets the data and not the login or the start of the download.
    std::optional<DiskFull> full;
    if (ending == Ending::WriteError)
        full.emplace(); // the first line fails
    f.peer().sendLines({"616263"});
    // Makes sure the download is under way before it is ended. The count reaches 3 for a write
    // error too, since a refused line is counted.
    QTRY_COMPARE(f.form().session().bytesReceived(), 3);
    switch (ending) {
    case Ending::Verified:
        f.peer().sendLines({"646566", ".END 6 597"});
        QVERIFY(f.peer().waitForReceived(".OK 6 597 \r\n"));
        QTRY_VERIFY(!f.form().Busy);
        break;
    case Ending::SumDiffers:
    case Ending::ErrorLine:
    case Ending::BadData:
    case Ending::WriteError:
        // "abcdef" adds up to 597, so 598 is one off. A write error shares the "6z" line with bad
        // data, but its download has already failed on the first line.
        f.peer().sendLines({ending == Ending::SumDiffers ? QByteArray("646566\r\n.END 6 598")
                            : ending == Ending::ErrorLine ? QByteArray(".ERROR gone")
                                                          : QByteArray("6z")});
        QVERIFY(f.boxes().waitForBoxes(2));
        QTRY_VERIFY(!f.form().Busy);
        break;
    case Ending::ConnectionLost:
        f.peer().closeConnection();
        QTRY_VERIFY(!f.form().Connected);
        break;
    case Ending::WindowClosed:
        f.form().close();
        QVERIFY(!f.form().isVisible());
        break;
    }
    full.reset();
    QVERIFY(!f.form().session().receiving());
    QCOMPARE(readFile(target), ending == Ending::Verified ? QByteArray("abcdef") : QByteArray("old contents"));
    // Hidden and system entries are listed too, so a leftover partial file would be found whatever
    // its name.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("essay.txt")});
}

// A device or a pipe cannot be replaced by the download once it checks out: it is refused
// like a file that cannot be made, and nothing is sent.
void TestReceive::specialFileIsRefused()
{
#ifdef Q_OS_UNIX
    const QString pipe = m_dir->filePath(QStringLiteral("pipe"));
    QVERIFY(::mkfifo(QFile::encodeName(pipe).constData(), 0600) == 0);
    ClientFixture f;
    f.boxes().answer(QMessageBox::Yes); // the dialog's question: replace the existing file?
    f.boxes().answer(QMessageBox::Ok);
    QVERIFY(f.logIn({"a.txt,1,t"}));
    f.peer().takeReceived();
    f.selectRow(0);
    answerNextFileDialog(pipe);
    QTest::mouseClick(f.control<QPushButton>("receivebutton"), Qt::LeftButton);
    QVERIFY(f.boxes().waitForBoxes(2));
    QCOMPARE(f.boxes().seen().at(1).text, QStringLiteral("Can't save file! \"%1\"").arg(pipe));
    QVERIFY(!f.form().Busy);
    QVERIFY(f.peer().silentFor(50));
    // isFile() is true only for a regular file, which is what the path would hold if the download
    // had taken the pipe's place.
    QVERIFY(!QFileInfo(pipe).isFile());
#else
    QSKIP("needs a named pipe");
#endif
}

// No file dialog answer is armed: the missing selection has to be noticed before a dialog opens.
void TestReceive::noRowSelected()
{
    ClientFixture f;
    QVERIFY(f.logIn({"a,1,t"}));
    f.peer().takeReceived();
    f.boxes().answer(QMessageBox::Ok);
    QTest::mouseClick(f.control<QPushButton>("receivebutton"), Qt::LeftButton);
    QCOMPARE(f.boxes().seen().size(), 1);
    QCOMPARE(f.boxes().seen().first().text, QStringLiteral("You must select a file to receive first."));
    QCOMPARE(f.boxes().seen().first().caption, QStringLiteral("Error!"));
    QCOMPARE(f.boxes().seen().first().icon, QMessageBox::NoIcon);
    QVERIFY(!f.form().Busy);
    QVERIFY(f.peer().silentFor(50));
}

void TestReceive::cancelledDialog()
{
    ClientFixture f;
    QVERIFY(f.logIn({"a,1,t"}));
    f.peer().takeReceived();
    f.selectRow(0);
    // An empty name cancels the dialog. The returned flag proves that the dialog did open; without
    // that check, a click that did nothing would pass as well.
    const auto answered = answerNextFileDialog(QString());
    QTest::mouseClick(f.control<QPushButton>("receivebutton"), Qt::LeftButton);
    QVERIFY(*answered);
    QVERIFY(!f.form().Busy);
    QVERIFY(f.peer().silentFor(50));
    QVERIFY(f.boxes().seen().isEmpty());
    QVERIFY(!f.form().session().receiving());
}

void TestReceive::fileThatCannotBeMade()
{
    ClientFixture f;
    QVERIFY(f.logIn({"a,1,t"}));
    f.peer().takeReceived();
    f.selectRow(0);
    // The parent folder does not exist, so the file cannot be created there.
    const QString path = m_dir->filePath(QStringLiteral("no such folder/a"));
    answerNextFileDialog(path);
    f.boxes().answer(QMessageBox::Ok);
    QTest::mouseClick(f.control<QPushButton>("receivebutton"), Qt::LeftButton);
    QVERIFY(f.boxes().waitForBoxes(1));
    // The box shows the path with the platform's own separators, which differ from Qt's forward
    // slashes on Windows.
    QCOMPARE(f.boxes().seen().first().text, "Can't save file! \"" + QDir::toNativeSeparators(path) + '"');
    QCOMPARE(f.boxes().seen().first().caption, QStringLiteral("Error!"));
    QCOMPARE(f.boxes().seen().first().icon, QMessageBox::NoIcon);
    QTRY_VERIFY(!f.form().Busy);
    QVERIFY(!f.form().session().receiving());
    QVERIFY(f.peer().silentFor(50));
}

// The dialog is used again and again; its name field shows the selected row's name each
// time, and stays empty for a row without one.
void TestReceive::saveDialogOffersTheRowsName()
{
    ClientFixture f;
    QVERIFY(f.logIn({",1,t", "b.txt,1,t"}));
    QStringList offered;
    // The named row goes first, so a name left over from the previous use would show up in the
    // second round.
    for (int row : {1, 0}) {
        f.selectRow(row);
        // The click does not return while the dialog is open, so this timer fires from the
        // dialog's own event loop. If no dialog is up, nothing is recorded and the final
        // comparison fails.
        QTimer::singleShot(0, &f.form(), [&] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            // This is the object name of the name field in Qt's widget-based file dialog; a native
            // dialog has no such child.
            offered << dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->text();
            dialog->reject();
        });
        QTest::mouseClick(f.control<QPushButton>("receivebutton"), Qt::LeftButton);
    }
    QCOMPARE(offered, (QStringList{"b.txt", ""}));
}

void TestReceive::gesturesStartTheSame()
{
    ClientFixture f;
    QVERIFY(f.logIn({"a.txt,1,t", "b.txt,1,t"}));
    f.peer().takeReceived();
    auto *list = f.control<platform::SortedListBox>("filelistbox");

    f.selectRow(1);
    answerNextFileDialog(m_dir->filePath(QStringLiteral("b")));
    QTest::keyClick(list, Qt::Key_Return);
    QVERIFY(f.peer().waitForReceived("GET b.txt\r\n"));
    // 62 is "b", value 98. This download has to finish first, because the gestures do nothing
    // while the form is busy.
    f.peer().sendLines({"62", ".END 1 98"});
    QVERIFY(f.peer().waitForReceived(".OK 1 98 \r\n"));
    QTRY_VERIFY(!f.form().Busy);
    f.peer().takeReceived();

    answerNextFileDialog(m_dir->filePath(QStringLiteral("a")));
    // Row 1 is still selected here, so the request for a.txt shows that the double click picks the
    // row under the pointer. visualRect() gives viewport coordinates, hence the viewport as the
    // target.
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(0, 0)).center());
    QVERIFY(f.peer().waitForReceived("GET a.txt\r\n"));
}

void TestReceive::gesturesDoNothingWhileBusy()
{
    ClientFixture f;
    QVERIFY(f.logIn({"a.txt,1,t"}));
    f.selectRow(0);
    // The peer sends no reply, so the form stays busy for the rest of the test.
    f.pickClass(1); // the CLASS reply is due: busy
    QVERIFY(f.peer().waitForReceived("CLASS CS202\r\n"));
    f.peer().takeReceived();
    auto *list = f.control<platform::SortedListBox>("filelistbox");
    QTest::keyClick(list, Qt::Key_Return);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(0, 0)).center());
    QVERIFY(f.peer().silentFor(50));
    QVERIFY(f.boxes().seen().isEmpty());
    // Still waiting for the class change: the gestures did not replace the pending request with a
    // download.
    QCOMPARE(f.form().session().awaiting(), awClassChange);
}

// Receive File is disabled before the login, and so are its gestures: no selection box, and
// the credentials typed so far stay.
void TestReceive::gesturesDoNothingBeforeTheLogin()
{
    ClientFixture f;
    auto *user = f.control<QLineEdit>("usernameedit");
    auto *password = f.control<QLineEdit>("passwordedit");
    QTest::keyClicks(user, QStringLiteral("ada"));
    QTest::keyClicks(password, QStringLiteral("pw"));
    f.boxes().answer(QMessageBox::Ok); // lets a wrong box close instead of hanging the test
    f.boxes().answer(QMessageBox::Ok);
    auto *list = f.control<platform::SortedListBox>("filelistbox");
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Return);
    // A fixed point, since without a listing there is no row whose rectangle could be asked for.
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
    QTest::qWait(50);
    QVERIFY(f.boxes().seen().isEmpty());
    QCOMPARE(user->text(), QStringLiteral("ada"));
    QCOMPARE(password->text(), QStringLiteral("pw"));
    QVERIFY(f.control<QPushButton>("connectbutton")->isEnabled());
}

// QTEST_MAIN supplies main() with the application object that widgets need. The generated moc file
// is included because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestReceive)
#include "tst_receive.moc"
