// A download of any size through the real window: a local peer streams a file of the given
// number of megabytes (default 200) as fast as the socket drains, the window decodes and
// writes it. Prints the throughput and how far the process's peak memory grew meanwhile.
//
//   bench_download [MEGABYTES]
#include "app/clientform.h"
#include "platform/sortedlistbox.h"
#include "wire/hexcodec.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

namespace {

// Reads the high-water mark of the process's resident memory. The kernel does not lower that mark
// when memory is freed, so a reading before the download and one after it give the growth as a
// plain difference. Without getrusage both readings are 0, and so is the growth.
long peakKilobytes()
{
#ifdef Q_OS_UNIX
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
#else
    return 0;
#endif
}

// Plays the server: the login, a listing of one file, and the file's lines on GET.
class StreamingPeer final : public QObject
{
public:
    // Port 0 lets the system pick a free port, which main() reads back through port(). The peer
    // has no thread: it shares main()'s event loop with the window, readyRead driving the dialogue
    // and bytesWritten refilling the stream.
    explicit StreamingPeer(qint64 size)
        : m_size(size)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            m_socket = m_server.nextPendingConnection();
            m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            connect(m_socket, &QTcpSocket::readyRead, this, &StreamingPeer::onRead);
            connect(m_socket, &QTcpSocket::bytesWritten, this, &StreamingPeer::pump);
        });
    }
    quint16 port() const { return m_server.serverPort(); }
    bool receiptSeen() const { return m_receipt; }

private:
    void onRead()
    {
        m_input += m_socket->readAll();
        // A read may bring half a line or several, so only whole lines are taken and a tail
        // without its \r\n stays in m_input for the next read.
        for (qsizetype end = m_input.indexOf("\r\n"); end >= 0; end = m_input.indexOf("\r\n")) {
            const QByteArray line = m_input.left(end);
            m_input.remove(0, end + 2);
            // Counts each line, being the first test of the chain. The first line gets no answer;
            // the second gets the whole login reply, whatever the two contain.
            if (++m_lines == 2)
                m_socket->write("Bench\r\n.OK\r\nBench Student\r\nBENCH\r\n.OK\r\n");
            else if (line == "SYNC")
                m_socket->write(".SYNC\r\n");
            else if (line == "DIR")
                m_socket->write("big.bin," + QByteArray::number(m_size) + ",now\r\n.OK\r\n");
            else if (line.startsWith("GET ")) {
                m_streaming = true;
                pump();
            }
            else if (line.startsWith(".OK "))
                m_receipt = true;
        }
    }

    // Keeps about a megabyte queued, so the peer's own memory stays small too.
    void pump()
    {
        if (!m_streaming)
            return;
        QByteArray chunk;
        while (m_socket->bytesToWrite() + chunk.size() < 1024 * 1024 && m_sent < m_size) {
            char bytes[wire::BytesPerLine];
            const int count = int(std::min<qint64>(wire::BytesPerLine, m_size - m_sent));
            // The value depends on the offset alone, so no file is kept: offset 1 gives 7, offset
            // 37 gives 259, cut to 3.
            for (int i = 0; i < count; ++i)
                bytes[i] = char((m_sent + i) * 7);
            m_sum = wire::addToByteSum(m_sum, QByteArrayView(bytes, count));
            wire::appendHexLines(chunk, QByteArrayView(bytes, count));
            m_sent += count;
        }
        // With a size of 0 the loop above does not run and the trailer goes out alone. Clearing
        // m_streaming keeps later bytesWritten signals from sending it again.
        if (m_sent == m_size) {
            chunk.append(".END " + QByteArray::number(m_size) + ' ' + QByteArray::number(m_sum) + "\r\n");
            m_streaming = false;
        }
        if (!chunk.isEmpty())
            m_socket->write(chunk);
    }

    QTcpServer m_server;
    QTcpSocket *m_socket = nullptr;
    QByteArray m_input;
    int m_lines = 0;
    qint64 m_size;
    qint64 m_sent = 0;
    bool m_streaming = false;
    quint16 m_sum = 0;
    bool m_receipt = false;
};

} // namespace

int main(int argc, char *argv[])
{
    // Must come before QApplication, whose constructor picks the platform plugin.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const qint64 megabytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 200;
    const qint64 size = megabytes * 1024 * 1024;
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("big.bin"));

    StreamingPeer peer(size);
    Tparvelform form;
    form.ServerHost = QStringLiteral("127.0.0.1");
    form.ServerPort = peer.port();
    form.findChild<QLineEdit *>(QStringLiteral("usernameedit"))->setText(QStringLiteral("bench"));
    form.findChild<QLineEdit *>(QStringLiteral("passwordedit"))->setText(QStringLiteral("bench"));
    form.connectbuttonClick();
    while (!(form.Connected && form.Awaiting == awNothing && !form.Busy))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

    auto *list = form.findChild<platform::SortedListBox *>(QStringLiteral("filelistbox"));
    list->setCurrentRow(0);
    // Queued before receivebuttonClick(), because the lambda can only run once events are
    // processed again, which includes a dialog waiting inside that call.
    QTimer::singleShot(0, &form, [&] {
        form.SaveDialog1->selectFile(target);
        QMetaObject::invokeMethod(form.SaveDialog1, "accept", Qt::QueuedConnection);
    });
    // Read after login and listing, so that the growth counts the download alone.
    const long before = peakKilobytes();
    QElapsedTimer timer;
    timer.start();
    form.receivebuttonClick();
    // Both sides must be done: the peer has seen the receipt, and the window is no longer busy.
    while (!peer.receiptSeen() || form.Busy)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const long after = peakKilobytes();

    std::printf("downloaded %lld MB (%lld MB of hex text) in %.2f s: %.1f MB/s of file, %.1f MB/s of text\n",
                static_cast<long long>(megabytes), static_cast<long long>(megabytes * 2), seconds,
                double(megabytes) / seconds, double(megabytes) * 2 * (66.0 / 64.0) / seconds);
    std::printf("peak memory %ld KB before, %ld KB after (grew %ld KB)\n", before, after, after - before);
    std::printf("file on disk: %lld bytes\n", static_cast<long long>(QFileInfo(target).size()));
    return QFileInfo(target).size() == size ? 0 : 1;
}
