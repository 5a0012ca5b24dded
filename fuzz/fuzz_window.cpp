// The main window's line handling. Whatever a server sends, cut into reads of any size,
// comes in through the window's own socket and read event while the window waits for one
// kind of reply or another, with the sync barrier armed or not and dropped files queued or
// not. Every box is answered at once; when the input says so, a box first lets the next
// read in, as a box that stays open a while does.
//
// After every read, whatever the server sent:
// - the receive buffer holds less than one line past the longest allowed;
// - the window is connected exactly while its socket is; while connected, a reply is
//   awaited only in the busy state, the barrier is armed only while a listing, a delete or
//   an upload waits for it, upload text waits only while an upload is under way, and the
//   download file is open exactly while a download is;
// - the progress is a percentage, and nothing has ended the program.
// After the whole input, the connection closed: no download file is left open, nothing was
// written outside the window's folder and nothing unexpected inside it, the files to send
// are as they were, and the file chosen for a download holds what it held, or exactly a
// size and byte sum that an end line in the input gave.
//
// Input: a header, then the server's bytes.
//   0    the reply the window waits for when the server's bytes begin (an Awaiting value)
//   1    bit 0: the barrier is armed, where the window can wait with it armed or not;
//        bits 1-2: that many files queued as dropped; bit 3: each box lets the next read
//        in before it is answered; bit 4: an overlong run of bytes goes into the stream;
//        bits 5-6: the file sent in the upload states; bit 7: the greeting of the login
//        before the state announces whole uploads and a larger limit
//   2    a seed: the answers to the boxes, the size the download expects, and where the
//        run goes, how long and of what
//   3-4  the reads (see Cuts)
#include "fuzzqt.h"

#include "app/clientform.h"
#include "filedrag/filedrag.h"
#include "net/eventloop.h"
#include "platform/messagebox.h"
#include "platform/sortedlistbox.h"
#include "platform/statuspanels.h"
#include "wire/hexcodec.h"
#include "wire/linesplitter.h"
#include "wire/transferlines.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

namespace {

// The files the window can send; the listing the window starts from names the first, so
// sending it asks whether to overwrite.
struct Source
{
    const char *name;
    qsizetype size;
};
constexpr Source Sources[] = {{"lab.txt", 3}, {"empty.txt", 0}, {"essay.txt", 320}, {"report.bin", 5000}};
constexpr char ListingRow[] = "\"lab.txt\",3,\"2026-01-05 10:00:00\"";
constexpr char ListingName[] = "lab.txt";
constexpr char Target[] = "download.bin";
constexpr QByteArrayView TargetBefore = "chosen before the download";
constexpr char Receipts[] = "receipts.csv";
// How deep boxes that let reads in may nest.
constexpr int MostNestedBoxes = 3;

struct Header
{
    TAwaiting awaiting = awNothing;
    bool barrier = false;
    int queued = 0;
    bool boxesLetReadsIn = false;
    bool run = false;
    int source = 0;
    uchar seed = 0;
    bool announced = false;
};

std::optional<Header> takeHeader(QByteArrayView &input)
{
    if (input.size() < 3)
        return std::nullopt;
    const uchar choices = uchar(input[1]);
    Header header{TAwaiting(uchar(input[0]) % (awDeleteReply + 1)),
                  bool(choices & 1),
                  (choices >> 1) & 3,
                  bool(choices & 8),
                  bool(choices & 16),
                  (choices >> 5) & 3,
                  uchar(input[2]),
                  bool(choices & 128)};
    input = input.sliced(3);
    return header;
}

QByteArray sourceBytes(const Source &source)
{
    QByteArray bytes(source.size, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7 + source.size);
    return bytes;
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

class Harness
{
public:
    Harness();
    void run(QByteArrayView input);

private:
    QString path(const QString &name) const { return m_work.filePath(name); }
    void reset();
    void connectWindow();
    void startIn(const Header &header);
    void startDownload(qint64 expectedSize);
    QMessageBox::StandardButton answer(QMessageBox::StandardButtons buttons);
    // Writes the next piece of the server's bytes and runs the event loop until the window
    // has read all of it; false when nothing is left to send or nobody to send it to.
    bool feedNext();
    bool readByWindow() const;
    void checkState() const;
    void checkFiles(QByteArrayView stream) const;

    QTemporaryDir m_outer; // nothing but `work` may appear in it
    QDir m_work;           // the files the window sends and receives
    QTcpServer m_server;
    QPointer<QTcpSocket> m_peer;
    Tparvelform m_form;
    int m_exits = 0;

    bool m_starting = false; // while the state is set up, boxes are answered Yes
    bool m_boxesLetReadsIn = false;
    int m_boxDepth = 0;
    std::minstd_rand m_answers;
    QList<QByteArray> m_pieces;
    qsizetype m_nextPiece = 0;
};

Harness::Harness()
{
    FUZZ_CHECK(m_outer.isValid());
    FUZZ_CHECK(QDir(m_outer.path()).mkdir(QStringLiteral("work")));
    m_work.setPath(m_outer.filePath(QStringLiteral("work")));
    for (const Source &source : Sources) {
        QFile file(path(QString::fromLatin1(source.name)));
        FUZZ_CHECK(file.open(QIODevice::WriteOnly) && file.write(sourceBytes(source)) == source.size);
    }
    FUZZ_CHECK(m_server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
        delete m_peer;
        m_peer = m_server.nextPendingConnection();
        m_peer->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // What the window sends is read and dropped, as a server would take it.
        QObject::connect(m_peer, &QTcpSocket::readyRead, m_peer, [peer = m_peer] { peer->readAll(); });
    });

    m_form.session().setServer(QStringLiteral("127.0.0.1"), m_server.serverPort());
    m_form.session().setReceiptsFile(path(QString::fromLatin1(Receipts)));
    m_form.exitAction = [this] { ++m_exits; };
    platform::answerMessageBoxesWith(
        [this](const QString &, const QString &, QMessageBox::StandardButtons buttons) { return answer(buttons); });
}

void Harness::run(QByteArrayView input)
{
    const std::optional<Header> header = takeHeader(input);
    std::optional<Cuts> cuts = header ? Cuts::takeFrom(input) : std::nullopt;
    if (!cuts)
        return;

    reset();
    m_answers.seed(header->seed);
    m_boxesLetReadsIn = header->boxesLetReadsIn;
    m_pieces.clear();
    m_nextPiece = 0;
    QByteArray stream;
    qsizetype runAt = header->run ? header->seed % (input.size() + 1) : -1;
    for (qsizetype at = 0;;) {
        if (at == runAt) {
            // Around the longest line the window takes, so that both sides of the limit come.
            m_pieces.append(QByteArray(client::Session::MaxLineLength - 2 + header->seed % 5, header->seed & 1 ? '0' : 'x'));
            stream += m_pieces.last();
            runAt = -1;
        }
        if (at == input.size())
            break;
        const qsizetype size = cuts->next(input.size() - at);
        m_pieces.append(input.sliced(at, size).toByteArray());
        stream += m_pieces.last();
        at += size;
    }

    connectWindow();
    startIn(*header);
    m_form.FileDrag1->NameWithPath().clear();
    for (int i = 0; i < header->queued; ++i)
        m_form.FileDrag1->NameWithPath().append(path(QString::fromLatin1(Sources[(header->source + 1 + i) % 4].name)));
    checkState();

    while (feedNext())
        checkState();
    m_form.session().drop();
    FUZZ_CHECK(!m_form.Connected && !m_form.session().receiving());
    checkFiles(stream);
}

void Harness::reset()
{
    if (m_form.session().isUp())
        m_form.session().drop();
    m_form.FileDrag1->NameWithPath().clear();
    m_form.FormCreate();
    delete m_peer;
    QFile::remove(path(QString::fromLatin1(Receipts)));
    QFile target(path(QString::fromLatin1(Target)));
    FUZZ_CHECK(target.open(QIODevice::WriteOnly) && target.write(TargetBefore.data(), TargetBefore.size()));
}

void Harness::connectWindow()
{
    m_form.findChild<QLineEdit *>(QStringLiteral("usernameedit"))->setText(QStringLiteral("student"));
    m_form.findChild<QLineEdit *>(QStringLiteral("passwordedit"))->setText(QStringLiteral("secret"));
    m_form.connectbuttonClick();
    runUntil([this] { return m_form.Connected && m_peer && m_peer->state() == QAbstractSocket::ConnectedState; });
}

// Brings the window, logged in where the state needs it, to wait for the reply chosen, by
// the ways the window gets there itself: its handlers, given the lines a server sends.
void Harness::startIn(const Header &header)
{
    m_starting = true;
    const auto lines = [this](std::initializer_list<QByteArray> replies) {
        for (const QByteArray &line : replies)
            m_form.session().DispatchLine(line);
    };
    if (header.awaiting != awLogin) {
        lines({header.announced ? "Hi [parvel-ext/1 batch=end max-upload=1000000]" : "Welcome", ".OK", "Ada Student",
               "CS101,CS202", ".OK", ".SYNC", ListingRow, ".OK"});
        FUZZ_CHECK(m_form.session().awaiting() == awNothing && !m_form.Busy);
    }
    const QString source = path(QString::fromLatin1(Sources[header.source].name));
    switch (header.awaiting) {
    case awNothing:
    case awLogin:
        break;
    case awListing:
        m_form.SetBusy(true);
        m_form.session().RequestFileList();
        if (!header.barrier)
            lines({".SYNC"});
        break;
    case awClassChange:
        m_form.classlistboxChange();
        break;
    case awPutReply:
        m_form.SendFile(source);
        break;
    case awUploadResult:
        m_form.SendFile(source);
        lines({".OK"});
        // Without the barrier, every batch has gone and the verdict is due.
        while (!header.barrier && m_form.session().syncArmed())
            lines({".SYNC"});
        break;
    case awDownload:
        startDownload(header.seed % 3 == 0 ? 0 : header.seed * 61);
        break;
    case awDeleteReply:
        m_form.findChild<platform::SortedListBox *>(QStringLiteral("filelistbox"))->setCurrentRow(0);
        m_form.deletebuttonClick();
        if (!header.barrier)
            lines({".SYNC"});
        break;
    case awClassTimes:
    case awSignedReceipt:
        break; // replies of extensions, which this harness's server does not announce
    }
    FUZZ_CHECK(m_form.session().awaiting() == header.awaiting);
    m_starting = false;
}

// As Receive File leaves the window once its dialog has been answered with the target.
void Harness::startDownload(qint64 expectedSize)
{
    m_form.SetBusy(true);
    FUZZ_CHECK(m_form.session().startDownload(ListingName, path(QString::fromLatin1(Target)), expectedSize));
    m_form.SetProgress(0);
}

QMessageBox::StandardButton Harness::answer(QMessageBox::StandardButtons buttons)
{
    if (m_starting)
        return buttons & QMessageBox::Yes ? QMessageBox::Yes : QMessageBox::Ok;
    if (m_boxesLetReadsIn && m_boxDepth < MostNestedBoxes) {
        ++m_boxDepth;
        feedNext();
        --m_boxDepth;
    }
    if (buttons & QMessageBox::Yes)
        return m_answers() & 1 ? QMessageBox::Yes : QMessageBox::No;
    return QMessageBox::Ok;
}

bool Harness::feedNext()
{
    if (m_nextPiece == m_pieces.size() || !m_peer || m_peer->state() != QAbstractSocket::ConnectedState)
        return false;
    m_peer->write(m_pieces[m_nextPiece++]);
    m_peer->flush();
    runUntil([this] { return readByWindow(); });
    return true;
}

bool Harness::readByWindow() const
{
    if (!m_peer || m_peer->state() != QAbstractSocket::ConnectedState || !m_form.session().socket()->isConnected())
        return true;
    return sentInFull(*m_peer) && m_form.session().socket()->caughtUp();
}

void Harness::checkState() const
{
    if (m_boxDepth > 0)
        return; // a handler is still under way
    const Tparvelform &f = m_form;
    const client::Session &session = f.session();
    FUZZ_CHECK(session.pendingInput() <= client::Session::MaxLineLength + 1);
    FUZZ_CHECK(f.Connected == session.socket()->isConnected());
    FUZZ_CHECK(f.ProgressPercent >= 0 && f.ProgressPercent <= 100);
    FUZZ_CHECK(m_exits == 0);
    if (!f.Connected) {
        FUZZ_CHECK(!session.receiving());
        return;
    }
    const TAwaiting awaiting = session.awaiting();
    FUZZ_CHECK(awaiting == awNothing || f.Busy);
    FUZZ_CHECK(!session.syncArmed() || awaiting == awListing || awaiting == awDeleteReply
               || awaiting == awUploadResult);
    FUZZ_CHECK(!session.uploadPending() || awaiting == awPutReply || awaiting == awUploadResult);
    FUZZ_CHECK(session.receiving() == (awaiting == awDownload));
}

void Harness::checkFiles(QByteArrayView stream) const
{
    const QDir::Filters all = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    FUZZ_CHECK(QDir(m_outer.path()).entryList(all) == QStringList{QStringLiteral("work")});
    QStringList expected{QString::fromLatin1(Target)};
    for (const Source &source : Sources) {
        expected.append(QString::fromLatin1(source.name));
        FUZZ_CHECK(fileBytes(path(QString::fromLatin1(source.name))) == sourceBytes(source));
    }
    expected.sort();
    QStringList entries = m_work.entryList(all, QDir::Name);
    entries.removeOne(QString::fromLatin1(Receipts)); // written for each verdict on an upload
    FUZZ_CHECK(entries == expected);

    const QByteArray target = fileBytes(path(QString::fromLatin1(Target)));
    if (target == TargetBefore)
        return;
    const wire::TransferFigures written{target.size(), wire::addToByteSum(0, target)};
    wire::LineSplitter lines;
    lines.append(stream);
    bool promised = false;
    for (QByteArray line; !promised && lines.takeLine(line);)
        promised = wire::isEndLine(line) && wire::parseEndLine(line) == written;
    FUZZ_CHECK(promised);
}

using FuzzTarget = QtTarget<QApplication, Harness>;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    net::chooseQtEventLoop(); // as the program does
    FuzzTarget::make(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzTarget::harness().run(QByteArrayView(data, qsizetype(size)));
    return 0;
}
