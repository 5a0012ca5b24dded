// What the TLS library holds for one of the server's connections, counted through the
// library's own allocation hooks, stays within what ConnectionMemory states: for an idle
// client, and for clients that send without end and read nothing. The clients are `openssl s_client` processes, so that every
// allocation of the library in this process is the server's.
#include "server/accounts/accounts.h"
#include "server/net/connection.h"
#include "server/net/handinserver.h"
#include "server/net/tlscertificate.h"
#include "server/storage/storage.h"
#include "testcertificates.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>

using namespace server;
using namespace std::chrono_literals;

namespace {

// Every block the library asks for carries its size in front of it.
constexpr size_t Header = 16;
std::atomic<qint64> g_held{0};

void *countedAlloc(size_t size, const char *, int)
{
    auto *block = static_cast<char *>(std::malloc(size + Header));
    if (!block)
        return nullptr;
    std::memcpy(block, &size, sizeof size);
    g_held += qint64(size);
    return block + Header;
}

void countedFree(void *memory, const char *, int)
{
    if (!memory)
        return;
    char *block = static_cast<char *>(memory) - Header;
    size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    g_held -= qint64(size);
    std::free(block);
}

void *countedRealloc(void *memory, size_t size, const char *file, int line)
{
    if (!memory)
        return countedAlloc(size, file, line);
    char *block = static_cast<char *>(memory) - Header;
    size_t old = 0;
    std::memcpy(&old, block, sizeof old);
    auto *moved = static_cast<char *>(std::realloc(block, size + Header));
    if (!moved)
        return nullptr;
    std::memcpy(moved, &size, sizeof size);
    g_held += qint64(size) - qint64(old);
    return moved + Header;
}

// Before the library has allocated anything, which is when it lets its functions be set.
const bool g_counting = CRYPTO_set_mem_functions(countedAlloc, countedRealloc, countedFree) == 1;

} // namespace

class TestTlsMemory final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void connectionsStayWithinTheirBound_data();
    void connectionsStayWithinTheirBound();

private:
    // A client logged in through TLS that then sends `flood` and reads no more.
    bool startClient(quint16 port, const QByteArray &flood);

    TestCertificates m_certificates;
    QTemporaryDir m_dir;
    HandinServer *m_server = nullptr;
    qsizetype m_logins = 0;
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

void TestTlsMemory::initTestCase()
{
    QVERIFY2(g_counting, "the library's allocations cannot be counted");
    const QString fault = m_certificates.make();
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

// The client's output goes to a process that never reads it, so that once that pipe is
// full the client reads nothing more from the server either.
bool TestTlsMemory::startClient(quint16 port, const QByteArray &flood)
{
    auto client = std::make_unique<QProcess>();
    auto reader = std::make_unique<QProcess>();
    client->setStandardOutputProcess(reader.get());
    reader->start(QStringLiteral("sleep"), {QStringLiteral("600")});
    client->start(QStringLiteral("openssl"),
                  {"s_client", "-quiet", "-verify_quiet", "-verify_return_error", "-ign_eof", "-CAfile",
                   m_certificates.path("ca.pem"), "-connect", QStringLiteral("127.0.0.1:%1").arg(port)});
    if (!reader->waitForStarted() || !client->waitForStarted())
        return false;
    const qsizetype loggedIn = m_logins;
    client->write("alice\r\nalice pw\r\n");
    if (!QTest::qWaitFor([&] { return m_logins > loggedIn; }, 10000))
        return false;
    const int sendBuffer = 64 * 1024;
    for (Connection *connection : m_server->findChildren<Connection *>())
        setsockopt(connection->socketDescriptor(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    client->write(flood);
    m_processes.push_back(std::move(client));
    m_processes.push_back(std::move(reader));
    return true;
}

void TestTlsMemory::cleanup()
{
    for (auto &process : m_processes)
        process->kill();
    for (auto &process : m_processes)
        process->waitForFinished();
    m_processes.clear();
}

void TestTlsMemory::connectionsStayWithinTheirBound_data()
{
    QTest::addColumn<int>("lines"); // SYNC lines each client sends after its login
    QTest::addColumn<qint64>("bound");
    QTest::newRow("idle") << 0 << ConnectionMemory::TlsIdle;
    // More replies than the system's buffers between the server and its client hold: the
    // server's side of each is kept small, as in the session tests.
    QTest::newRow("sending without reading") << 1500000 << ConnectionMemory::Tls;
}

void TestTlsMemory::connectionsStayWithinTheirBound()
{
    QFETCH(int, lines);
    QFETCH(qint64, bound);
    QFile users(m_dir.filePath("users"));
    const Result<QByteArray> hash = hashPassword("alice pw", 1);
    QVERIFY(hash && users.open(QIODevice::WriteOnly));
    users.write("alice:" + *hash + ":Alice Example:CS101\n");
    users.close();
    Accounts accounts;
    QVERIFY(accounts.load(users.fileName()));
    Storage storage(m_dir.filePath("root"));
    TlsCertificate certificate;
    QVERIFY(certificate.load(m_certificates.path("chain.pem"), m_certificates.path("chain.key")));
    ServerConfig config;
    config.tls = &certificate;
    config.idleTimeout = 0ms;
    config.maxSessionsPerUser = 10; // all clients are alice
    HandinServer handin(accounts, storage, config);
    QVERIFY(handin.listen(QHostAddress::LocalHost, 0));
    m_server = &handin;
    connect(&handin, &HandinServer::logLine, this, [this](const QByteArray &line) {
        m_logins += line.contains(" logged in ");
    });

    // One connection first, so that what the library keeps once, whoever connects, is there.
    const QByteArray flood = QByteArray("SYNC\r\n").repeated(lines);
    QVERIFY(startClient(handin.serverPort(), flood));
    const auto backedUp = [&](int connections) {
        const QList<Connection *> open = handin.findChildren<Connection *>();
        return open.size() == connections && std::all_of(open.cbegin(), open.cend(), [&](const Connection *c) {
                   return lines == 0 || c->bytesToWrite() > 0;
               });
    };
    QTRY_VERIFY_WITH_TIMEOUT(backedUp(1), 10000);
    QTest::qWait(300);
    const qint64 withOne = g_held;

    constexpr int More = 4;
    for (int i = 0; i < More; ++i)
        QVERIFY(startClient(handin.serverPort(), flood));
    QTRY_VERIFY_WITH_TIMEOUT(backedUp(1 + More), 10000);
    QTest::qWait(300);
    const qint64 each = (g_held - withOne) / More;
    qInfo("the TLS library holds %lld bytes for each connection", static_cast<long long>(each));
    QVERIFY2(each > 0, "nothing was counted");
    QVERIFY2(each <= bound, qPrintable(QString::number(each)));

    m_server = nullptr;
}

QTEST_GUILESS_MAIN(TestTlsMemory)
#include "tst_tlsmemory.moc"
