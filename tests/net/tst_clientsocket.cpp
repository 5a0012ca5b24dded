#include "net/clientsocket.h"

#include "peerreset.h"
#include "testbytes.h"
#include "testcertificates.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

#include <cerrno>

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

using net::ClientSocket;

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
        connect(&socket, &ClientSocket::tlsFailed, this, [this](const tls::Failure &failure) {
            events << QStringLiteral("tls:%1").arg(int(failure.cause));
        });
    }

    QStringList events;
    QByteArray received;
    std::function<void(const QByteArray &)> onRead;

private:
    ClientSocket &m_socket;
};

// The descriptor of this process whose socket has the local port `port`: the client's own
// connection, which the socket does not show.
int descriptorOfLocalPort(quint16 port)
{
#ifdef Q_OS_LINUX
    for (int descriptor = 0; descriptor < 1024; ++descriptor) {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &size) == 0
            && address.sin_family == AF_INET && ntohs(address.sin_port) == port)
            return descriptor;
    }
#else
    Q_UNUSED(port);
#endif
    return -1;
}

class TestClientSocket final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase_data();
    void initTestCase();
    void init();
    void cleanup();
    void connectThenWriteOnce();
    void sentTextIsOutBeforeSendTextReturns();
    void textTheSystemCannotTakeAtOnceArrivesWholeAndInOrder();
    void failedSendIsReportedFromTheEventLoop();
    void peerCloseDeliversDataThenDisconnect();
    void peerResetIsError10054();
    void endOfTheStreamAfterOurSends_data();
    void endOfTheStreamAfterOurSends();
    void sendFailureTheReadCannotSeeIsReported();
    void closeRunsDisconnectBeforeReturning();
    void closingFromTheLastReadReportsOneDisconnect();
    void readEventsNestInsideAModalLoop();
    void refusedIsError10061WithoutDisconnect();
    void unknownHostIsALookupError();
    void errorNumbers_data();
    void errorNumbers();
    void errorNumbersOfTheSystem_data();
    void errorNumbersOfTheSystem();
    void stalledHandshakeIsATlsFailure();

private:
    QTcpSocket *connectClient(ClientSocket &socket);

    TestCertificates m_certificates;
    QTcpServer *m_server = nullptr;
    bool m_tls = false;
};

// Every test runs twice: on a plain connection, and through TLS against Qt's own TLS server.
// The contract is the same for both.
void TestClientSocket::initTestCase_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("plain") << false;
    QTest::newRow("TLS") << true;
}

void TestClientSocket::initTestCase()
{
    const QString fault = m_certificates.make();
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void TestClientSocket::init()
{
    QFETCH_GLOBAL(bool, tls);
    m_tls = tls;
    if (m_tls) {
        auto *server = new QSslServer(this);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificateChain(QSslCertificate::fromPath(m_certificates.path("chain.pem")));
        QFile key(m_certificates.path("chain.key"));
        QVERIFY(key.open(QIODevice::ReadOnly));
        configuration.setPrivateKey(QSslKey(&key, QSsl::Ec));
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        server->setSslConfiguration(configuration);
        m_server = server;
    } else {
        m_server = new QTcpServer(this);
    }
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
    socket.setTls(m_tls, m_certificates.path("ca.pem"));
    socket.open();
    // Qt's TLS server has its connection only once its handshake, run by the event loop, is
    // through; the plain one has it as soon as it is accepted.
    if (m_tls ? !QTest::qWaitFor([&] { return m_server->hasPendingConnections(); }, 5000)
              : !m_server->waitForNewConnection(5000))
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
    // The peer makes room in the system's buffers while our side's event loop stands still:
    // it takes what the system took at once (through TLS, a few records less than 4 MiB).
    QByteArray got;
    while (got.size() < 4 * 1024 * 1024 && peer->waitForReadyRead(500))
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

// The peer's close followed by our sends: the first send after the close is answered with
// a reset, which the next send or the read finds. The close came first, and that is what the
// window hears of; only a reset while the peer had not closed is an error. Each step waits
// until the system has had the peer's answer, while the event loop sees none of it.
void TestClientSocket::endOfTheStreamAfterOurSends_data()
{
    QTest::addColumn<bool>("reset");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("events");
    const QString reset = QStringLiteral("error:%1:10054");
    const QStringList disconnect{"disconnect"};
    QTest::newRow("close, no send after it") << false << QStringList{} << disconnect;
    QTest::newRow("close, one send") << false << QStringList{"send"} << disconnect;
    QTest::newRow("close, two sends") << false << QStringList{"send", "send"} << disconnect;
    QTest::newRow("close, a send, then a read") << false << QStringList{"send", "read"} << disconnect;
    QTest::newRow("close, a read, then a send") << false << QStringList{"read", "send"} << disconnect;
    QTest::newRow("reset, no send after it") << true << QStringList{}
                                             << QStringList{reset.arg(int(ClientSocket::ErrorEvent::Receive))};
    QTest::newRow("reset, one send") << true << QStringList{"send"}
                                     << QStringList{reset.arg(int(ClientSocket::ErrorEvent::Send))};
    QTest::newRow("reset, two sends") << true << QStringList{"send", "send"}
                                      << QStringList{reset.arg(int(ClientSocket::ErrorEvent::Send))};
}

void TestClientSocket::endOfTheStreamAfterOurSends()
{
#ifndef Q_OS_LINUX
    QSKIP("a reset is told from a close on Linux only");
#endif
    QFETCH(bool, reset);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, events);
    ClientSocket socket;
    EventLog log(socket);
    QTcpSocket *peer = connectClient(socket);
    QVERIFY(peer);
    if (reset) {
        resetConnection(peer);
    } else {
        peer->disconnectFromHost();
        // Qt's TLS socket closes once its close_notify is out; it waits for that here,
        // without an event loop that would let our side see the close.
        if (peer->state() != QAbstractSocket::UnconnectedState)
            QVERIFY(peer->waitForDisconnected(5000));
    }
    QThread::msleep(50);
    for (const QString &step : steps) {
        if (step == "send")
            socket.sendText("SYNC\r\n");
        else
            QCoreApplication::processEvents();
        QThread::msleep(50);
    }
    QTRY_VERIFY(!socket.isConnected());
    QTest::qWait(50);
    QCOMPARE(log.events.mid(2), events);
}

// A send that fails without the connection turning readable (here: our side of it shut
// for sending) must not be lost: the window would wait for a reply for ever.
void TestClientSocket::sendFailureTheReadCannotSeeIsReported()
{
#ifndef Q_OS_LINUX
    QSKIP("the connection is carried on a descriptor of our own on Linux only");
#endif
    ClientSocket socket;
    EventLog log(socket);
    QTcpSocket *peer = connectClient(socket);
    QVERIFY(peer);
    const int descriptor = descriptorOfLocalPort(peer->peerPort());
    QVERIFY(descriptor >= 0);
    // The peer's end is kept open but never read, so that it neither closes nor answers.
    const int peerEnd = ::dup(int(peer->socketDescriptor()));
    QVERIFY(peerEnd >= 0);
    {
        const QSignalBlocker quiet(peer);
        peer->abort();
    }
    QCOMPARE(::shutdown(descriptor, SHUT_WR), 0);
    socket.sendText("DIR\r\n");
    QCOMPARE(log.events, (QStringList{"connect", "write"})); // nothing inside the call
    QTRY_VERIFY(!socket.isConnected());
    QCOMPARE(log.events.size(), 3);
    ::close(peerEnd);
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

// What a read or send of the client's own descriptor met, as the window quotes it.
void TestClientSocket::errorNumbersOfTheSystem_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("code");
    QTest::newRow("reset") << ECONNRESET << 10054;
    QTest::newRow("timed out") << ETIMEDOUT << 10060;
    QTest::newRow("host unreachable") << EHOSTUNREACH << 10065;
    QTest::newRow("network unreachable") << ENETUNREACH << 10051;
    QTest::newRow("no buffer space") << ENOBUFS << 10055;
}

void TestClientSocket::errorNumbersOfTheSystem()
{
    QFETCH(int, error);
    QFETCH(int, code);
    QCOMPARE(net::windowsSocketErrorOfSystem(error), code);
}

// A server that takes the connection and then says nothing: the handshake is what waits,
// and its end is a failure of TLS, not an error of the socket.
void TestClientSocket::stalledHandshakeIsATlsFailure()
{
    if (!m_tls)
        QSKIP("a plain connection has no handshake");
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    ClientSocket socket;
    EventLog log(socket);
    socket.setHost(QStringLiteral("127.0.0.1"));
    socket.setPort(silent.serverPort());
    socket.setTls(true, m_certificates.path("ca.pem"));
    socket.setConnectTimeout(200);
    socket.open();
    QVERIFY(silent.waitForNewConnection(5000));
    QTRY_VERIFY(!log.events.isEmpty());
    QTest::qWait(50);
    QCOMPARE(log.events, (QStringList{QStringLiteral("tls:%1").arg(int(tls::Cause::Stalled))}));
    QVERIFY(!socket.isConnected());
}

void TestClientSocket::errorNumbers()
{
    QFETCH(QAbstractSocket::SocketError, error);
    QFETCH(int, code);
    QCOMPARE(net::windowsSocketError(error), code);
}

QTEST_MAIN(TestClientSocket)
#include "tst_clientsocket.moc"
