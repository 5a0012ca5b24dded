#include "platform/clientsocket.h"

#include "peerreset.h"
#include "testbytes.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

using platform::ClientSocket;

// Records the socket's events in order, as the window would see them.
class EventLog final : public QObject
{
public:
    explicit EventLog(ClientSocket &socket)
        : m_socket(socket)
    {
        connect(&socket, &ClientSocket::connected, this, [this] { events << "connect"; });
        connect(&socket, &ClientSocket::writeReady, this, [this] { events << "write"; });
        connect(&socket, &ClientSocket::disconnected, this, [this] { events << "disconnect"; });
        connect(&socket, &ClientSocket::readReady, this, [this] {
            const QByteArray text = m_socket.receiveText();
            received += text;
            events << "read:" + QString::fromLatin1(text);
            if (onRead)
                onRead(text);
        });
        connect(&socket, &ClientSocket::error, this, [this](ClientSocket::ErrorEvent event, int code) {
            events << QStringLiteral("error:%1:%2").arg(int(event)).arg(code);
        });
    }

    QStringList events;
    QByteArray received;
    std::function<void(const QByteArray &)> onRead;

private:
    ClientSocket &m_socket;
};

class TestClientSocket final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void connectThenWriteOnce();
    void sentTextIsOutBeforeSendTextReturns();
    void textTheSystemCannotTakeAtOnceArrivesWholeAndInOrder();
    void failedSendIsReportedFromTheEventLoop();
    void peerCloseDeliversDataThenDisconnect();
    void peerResetIsError10054();
    void resetAfterThePeersCloseIsStillADisconnect();
    void closeRunsDisconnectBeforeReturning();
    void closingFromTheLastReadReportsOneDisconnect();
    void readEventsNestInsideAModalLoop();
    void refusedIsError10061WithoutDisconnect();
    void unknownHostIsALookupError();
    void errorNumbers_data();
    void errorNumbers();

private:
    QTcpSocket *connectClient(ClientSocket &socket);

    QTcpServer *m_server = nullptr;
};

void TestClientSocket::init()
{
    m_server = new QTcpServer(this);
    QVERIFY(m_server->listen(QHostAddress::LocalHost, 0));
}

void TestClientSocket::cleanup()
{
    delete m_server;
    m_server = nullptr;
}

QTcpSocket *TestClientSocket::connectClient(ClientSocket &socket)
{
    socket.setHost(QStringLiteral("127.0.0.1"));
    socket.setPort(m_server->serverPort());
    socket.open();
    if (!m_server->waitForNewConnection(5000))
        return nullptr;
    QTcpSocket *peer = m_server->nextPendingConnection();
    return QTest::qWaitFor([&] { return socket.isConnected(); }, 5000) ? peer : nullptr;
}

void TestClientSocket::connectThenWriteOnce()
{
    ClientSocket socket;
    EventLog log(socket);
    QTcpSocket *peer = connectClient(socket);
    QVERIFY(peer);
    socket.sendText("hello\r\n");
    QByteArray got;
    QTRY_COMPARE((got += peer->readAll()), QByteArray("hello\r\n"));
    QTest::qWait(50);
    QCOMPARE(log.events, (QStringList{"connect", "write"}));
}

// The peer can read it while our side's event loop has not turned once.
void TestClientSocket::sentTextIsOutBeforeSendTextReturns()
{
    ClientSocket socket;
    QTcpSocket *peer = connectClient(socket);
    QVERIFY(peer);
    socket.sendText("SYNC\r\n");
    QVERIFY(peer->waitForReadyRead(5000)); // runs no event loop, only waits on the peer
    QCOMPARE(peer->readAll(), QByteArray("SYNC\r\n"));
}

// A peer that does not read: the system takes part of a large text at once and the rest
// later, from the event loop; what is sent meanwhile goes after it, not before.
void TestClientSocket::textTheSystemCannotTakeAtOnceArrivesWholeAndInOrder()
{
    ClientSocket socket;
    QTcpSocket *peer = connectClient(socket);
    QVERIFY(peer);
    const QByteArray large = patternedBytes(32 * 1024 * 1024);
    socket.sendText(large);
    // The peer makes room in the system's buffers while our side's event loop stands still.
    QByteArray got;
    while (got.size() < 4 * 1024 * 1024 && peer->waitForReadyRead(5000))
        got += peer->readAll();
    socket.sendText("after\r\n");
    QTRY_VERIFY_WITH_TIMEOUT((got += peer->readAll()).size() >= large.size() + 7, 20000);
    QCOMPARE(got.size(), large.size() + 7);
    QVERIFY(got.startsWith(large));
    QVERIFY(got.endsWith("after\r\n"));
}

// The write inside sendText finds the connection reset: the window hears of it from the
// event loop, not inside the handler that was sending.
void TestClientSocket::failedSendIsReportedFromTheEventLoop()
{
    ClientSocket socket;
    EventLog log(socket);
    QTcpSocket *peer = connectClient(socket);
    QVERIFY(peer);
    resetConnection(peer);
    QThread::msleep(50); // the reset arrives; the event loop does not see it
    socket.sendText("one\r\n");
    socket.sendText("two\r\n");
    QCOMPARE(log.events, (QStringList{"connect", "write"}));
    QVERIFY(socket.isConnected());
    QTRY_VERIFY(!socket.isConnected());
    QTest::qWait(50);
    QCOMPARE(log.events.size(), 3);
    QVERIFY2(log.events.last() == "disconnect" || log.events.last().startsWith("error:"), qPrintable(log.events.last()));
}

void TestClientSocket::peerCloseDeliversDataThenDisconnect()
{
    ClientSocket socket;
    EventLog log(socket);
    QTcpSocket *peer = connectClient(socket);
    QVERIFY(peer);
    peer->write(".ERROR no\r\n");
    peer->disconnectFromHost();
    QTRY_VERIFY(log.events.contains("disconnect"));
    QCOMPARE(log.received, QByteArray(".ERROR no\r\n"));
    QCOMPARE(log.events.last(), QStringLiteral("disconnect"));
    QVERIFY(!log.events.join(' ').contains("error"));
    QVERIFY(!socket.isConnected());
}

// Qt reads a reset as an orderly close; the socket tells them apart itself.
void TestClientSocket::peerResetIsError10054()
{
#ifndef Q_OS_LINUX
    QSKIP("a reset is told from a close on Linux only");
#endif
    ClientSocket socket;
    EventLog log(socket);
    QTcpSocket *peer = connectClient(socket);
    QVERIFY(peer);
    peer->write("last\r\n");
    peer->flush();
    resetConnection(peer);
    QTRY_VERIFY(log.events.join(' ').contains("error"));
    QTest::qWait(50);
    const QString reset = QStringLiteral("error:%1:10054").arg(int(ClientSocket::ErrorEvent::Receive));
    QCOMPARE(log.events.mid(2), (QStringList{"read:last\r\n", reset}));
    QVERIFY(!socket.isConnected());
}

// The peer closed first, and then reset the connection because something of ours came
// after its close: both have arrived when the socket looks. The close came first, and that
// is what the window hears of.
void TestClientSocket::resetAfterThePeersCloseIsStillADisconnect()
{
#ifndef Q_OS_LINUX
    QSKIP("a reset is told from a close on Linux only");
#endif
    ClientSocket socket;
    EventLog log(socket);
    QTcpSocket *peer = connectClient(socket);
    QVERIFY(peer);
    peer->disconnectFromHost();
    // Neither Qt's socket nor the event loop sees any of this until the end.
    QThread::msleep(50);
    socket.sendText("late\r\n"); // on the wire before it returns
    QThread::msleep(50);
    QTRY_VERIFY(log.events.contains("disconnect"));
    QTest::qWait(50);
    QCOMPARE(log.events.mid(2), QStringList{"disconnect"});
}

void TestClientSocket::closeRunsDisconnectBeforeReturning()
{
    ClientSocket socket;
    EventLog log(socket);
    QVERIFY(connectClient(socket));
    socket.close();
    QCOMPARE(log.events.last(), QStringLiteral("disconnect"));
    socket.close(); // a second close has nothing to report
    QTest::qWait(50);
    QCOMPARE(log.events.count("disconnect"), 1);
}

// The login failure path: the server answers and closes at once, and the read handler
// closes the connection itself. The disconnect must run once, inside that close.
void TestClientSocket::closingFromTheLastReadReportsOneDisconnect()
{
    ClientSocket socket;
    EventLog log(socket);
    QTcpSocket *peer = connectClient(socket);
    QVERIFY(peer);
    log.onRead = [&](const QByteArray &) {
        socket.close();
        log.events << "closed";
    };
    peer->write("bye\r\n");
    peer->disconnectFromHost();
    QTRY_VERIFY(log.events.contains("closed"));
    QTest::qWait(50);
    QCOMPARE(log.events.mid(2), (QStringList{"read:bye\r\n", "disconnect", "closed"}));
}

void TestClientSocket::readEventsNestInsideAModalLoop()
{
    ClientSocket socket;
    EventLog log(socket);
    QTcpSocket *peer = connectClient(socket);
    QVERIFY(peer);
    int depth = 0;
    int deepest = 0;
    log.onRead = [&](const QByteArray &text) {
        ++depth;
        deepest = std::max(deepest, depth);
        if (text.startsWith("first")) {
            // What a modal box does: a nested loop, here left once the second text arrived.
            peer->write("second\r\n");
            QEventLoop loop;
            QTimer::singleShot(3000, &loop, &QEventLoop::quit);
            connect(&socket, &ClientSocket::readReady, &loop, &QEventLoop::quit, Qt::QueuedConnection);
            loop.exec();
        }
        --depth;
    };
    peer->write("first\r\n");
    QTRY_COMPARE(log.received, QByteArray("first\r\nsecond\r\n"));
    QCOMPARE(deepest, 2);
}

void TestClientSocket::refusedIsError10061WithoutDisconnect()
{
    const quint16 port = m_server->serverPort();
    m_server->close();
    ClientSocket socket;
    EventLog log(socket);
    socket.setHost(QStringLiteral("127.0.0.1"));
    socket.setPort(port);
    socket.open();
    QTRY_VERIFY(!log.events.isEmpty());
    QTest::qWait(50);
    QCOMPARE(log.events, (QStringList{QStringLiteral("error:%1:10061").arg(int(ClientSocket::ErrorEvent::Connect))}));
}

void TestClientSocket::unknownHostIsALookupError()
{
    ClientSocket socket;
    EventLog log(socket);
    socket.setHost(QStringLiteral("no-such-host.invalid"));
    socket.setPort(5166);
    socket.open();
    QTRY_VERIFY_WITH_TIMEOUT(!log.events.isEmpty(), 20000);
    QCOMPARE(log.events, (QStringList{QStringLiteral("error:%1:11001").arg(int(ClientSocket::ErrorEvent::Lookup))}));
}

void TestClientSocket::errorNumbers_data()
{
    QTest::addColumn<QAbstractSocket::SocketError>("error");
    QTest::addColumn<int>("code");
    QTest::newRow("refused") << QAbstractSocket::ConnectionRefusedError << 10061;
    QTest::newRow("would block") << QAbstractSocket::TemporaryError << 10035;
    QTest::newRow("timed out") << QAbstractSocket::SocketTimeoutError << 10060;
    QTest::newRow("host not found") << QAbstractSocket::HostNotFoundError << 11001;
    QTest::newRow("unreachable") << QAbstractSocket::NetworkError << 10065;
}

void TestClientSocket::errorNumbers()
{
    QFETCH(QAbstractSocket::SocketError, error);
    QFETCH(int, code);
    QCOMPARE(platform::windowsSocketError(error), code);
}

QTEST_MAIN(TestClientSocket)
#include "tst_clientsocket.moc"
