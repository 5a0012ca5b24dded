// A course past one machine: two parvel-server processes on one storage root, HAProxy in
// front of them on loopback ports (balance leastconn, send-proxy-v2, health checks), as the
// README's sample sets it up. The students come from addresses of their own (127.1.0.N), so
// that the servers' logs can show whose login each was. The servers store files as on NFS,
// which cannot make unnamed files: every upload has a name in the student's folder from its
// start, which is where servers sharing a root can trip over one another.
//
// Skipped when haproxy (the Debian package) is not installed.
#include "glustervolume.h"
#include "sanitizers.h"
#include "server/accounts/hashcheck.h"
#include "server/storage/verdictjournal.h"
#include "sshkeygen.h"
#include "testbytes.h"
#include "testfiles.h"
#include "tls/sshsig.h"
#include "wire/linesplitter.h"
#include "wire/signedreceipt.h"
#include "wire/uploadstream.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>
#include <numeric>

namespace {


constexpr int Students = 200;
// One instance is killed once this many have handed in.
constexpr int KilledAfter = 60;
const QByteArray ClassName = "CS101";
const QByteArray HandinName = "hand-in.bin";
// What the server names an upload while it is written, on a file system without unnamed files.
const QString TemporaryPrefix = QStringLiteral(".upload-");

QByteArray userOf(int student)
{
    return 's' + QByteArray::number(student).rightJustified(3, '0');
}

QHostAddress addressOf(int student)
{
    return QHostAddress(QStringLiteral("127.1.%1.%2").arg(student / 250).arg(student % 250 + 1));
}

// Every student's file is another, 4 to 23 KB.
QByteArray fileOf(int student)
{
    return patternedBytes(4000 + 97 * student, student + 1);
}

// A free port on 127.0.0.1, for a program that must be told one.
quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// One student: logs in through the balancer from an address of its own and hands in its
// file, paced five lines at a time as the plain protocol paces it. A connection that ends
// before the verdict is begun again from the login, as the student would try again.
class Student
{
public:
    Student(int index, quint16 port, std::function<void(Student &)> finished)
        : m_index(index), m_port(port), m_stream(wire::uploadStream(fileOf(index))), m_finished(std::move(finished))
    {
    }
    ~Student()
    {
        delete m_socket;
    }

    void begin()
    {
        ++m_attempts;
        m_step = Step::Greeting;
        m_lines.clear();
        m_pos = 0;
        m_socket = new QTcpSocket;
        QTcpSocket *socket = m_socket;
        socket->bind(addressOf(m_index));
        QObject::connect(socket, &QTcpSocket::readyRead, &m_context, [this, socket] { onReadyRead(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, &m_context, [this, socket] { onEnded(socket); });
        QObject::connect(socket, &QTcpSocket::errorOccurred, &m_context, [this, socket](QAbstractSocket::SocketError error) {
            if (error != QAbstractSocket::RemoteHostClosedError)
                onEnded(socket);
        });
        socket->connectToHost(QHostAddress::LocalHost, m_port);
    }

    bool finished() const { return m_step == Step::Done; }
    bool handedIn() const { return finished() && m_failure.isEmpty(); }
    QByteArray failure() const { return m_failure; }
    int attempts() const { return m_attempts; }
    // Connections that ended before the verdict.
    int cutShort() const { return m_cutShort; }

private:
    enum class Step { Greeting, Login, Put, Upload, Verdict, Done };

    void onReadyRead(QTcpSocket *socket)
    {
        if (socket != m_socket)
            return;
        m_lines.append(socket->readAll());
        QByteArray line;
        while (m_step != Step::Done && m_lines.takeLine(line))
            onLine(line);
    }

    void onLine(const QByteArray &line)
    {
        switch (m_step) {
        case Step::Greeting:
            m_socket->write(userOf(m_index) + "\r\npw-" + userOf(m_index) + "\r\n");
            m_step = Step::Login;
            m_loginLines = 0;
            return;
        case Step::Login:
            // ".OK", the full name, the classes, ".OK".
            if (++m_loginLines == 1 && line != ".OK")
                return finish("login answered " + line);
            if (m_loginLines == 4) {
                m_socket->write("PUT " + HandinName + "\r\n");
                m_step = Step::Put;
            }
            return;
        case Step::Put:
            if (line != ".OK")
                return finish("PUT answered " + line);
            m_step = Step::Upload;
            sendBatch();
            return;
        case Step::Upload:
            if (line != ".SYNC")
                return finish("#SYNC answered " + line);
            sendBatch();
            return;
        case Step::Verdict:
            if (line != ".OK")
                return finish("the upload answered " + line);
            m_socket->write("CLOSE\r\n");
            return finish({});
        case Step::Done:
            return;
        }
    }

    void sendBatch()
    {
        const wire::UploadBatch batch = wire::takeUploadBatch(m_stream, m_pos);
        m_socket->write(batch.text);
        if (!batch.syncRequested)
            m_step = Step::Verdict;
    }

    void onEnded(QTcpSocket *socket)
    {
        if (socket != m_socket || m_step == Step::Done)
            return;
        ++m_cutShort;
        m_socket = nullptr;
        socket->deleteLater();
        if (m_attempts >= 10)
            return finish("gave up after " + QByteArray::number(m_attempts) + " connections");
        QTimer::singleShot(50, &m_context, [this] { begin(); });
    }

    void finish(const QByteArray &failure)
    {
        m_failure = failure;
        m_step = Step::Done;
        m_finished(*this);
    }

    int m_index;
    quint16 m_port;
    QByteArray m_stream;
    std::function<void(Student &)> m_finished;
    QObject m_context; // ends the connections and timers of the student with it
    QTcpSocket *m_socket = nullptr;
    wire::LineSplitter m_lines;
    Step m_step = Step::Greeting;
    int m_loginLines = 0;
    qsizetype m_pos = 0;
    int m_attempts = 0;
    int m_cutShort = 0;
    QByteArray m_failure;
};

// A client that waits for each answer: the servers and the balancer are processes of
// their own, so the test may block.
class Client
{
public:
    Client(quint16 port, const QHostAddress &from)
    {
        m_socket.bind(from);
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        m_socket.waitForConnected(10000);
    }
    void send(const QByteArray &text)
    {
        m_socket.write(text);
        m_socket.waitForBytesWritten(10000);
    }
    QByteArray next()
    {
        const QDeadlineTimer deadline(20000);
        QByteArray line;
        while (!m_lines.takeLine(line)) {
            if (deadline.hasExpired() || (!m_socket.waitForReadyRead(int(deadline.remainingTime()))
                                          && m_socket.bytesAvailable() == 0))
                return "<none>";
            m_lines.append(m_socket.readAll());
        }
        return line;
    }
    // The greeting and the four lines of a login; false, with what came, when it failed.
    bool logIn(const QByteArray &user)
    {
        next();
        send(user + "\r\npw-" + user + "\r\n");
        const QByteArray status = next();
        if (status != ".OK") {
            qWarning("login of %s answered %s", user.constData(), status.constData());
            return false;
        }
        next();
        next();
        return next() == ".OK";
    }

private:
    QTcpSocket m_socket;
    wire::LineSplitter m_lines;
};

struct Instance
{
    std::unique_ptr<QProcess> process;
    quint16 port = 0;
    QString log;
};

} // namespace

class TestBalancer final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void aCourseHandsInThroughTheBalancer();
    void startingAServerRemovesNoUploadInFlight();
    void receiptsOfTwoServersShareOneCount();
    void theSampleConfigurationIsValid();

private:
    // A server on the root, behind the balancer; on `port`, or a free one when it is 0.
    Instance startInstance(const QString &name, quint16 port = 0, const QStringList &more = {});
    void startBalancer();
    QByteArray logOf(const Instance &instance) const;
    QString studentFolder(int student) const;
    // Where the test looks at the root: through the first mount on GlusterFS.
    QString root() const { return m_volume ? m_volume->throughA(m_rootName) : m_dir->filePath(m_rootName); }

    QString m_haproxy;
    QByteArray m_users;
    // With PARVEL_TEST_GLUSTER_VOLUME, the root is on a GlusterFS volume, and each server
    // reaches it through a mount of its own (the first server through one, every other
    // through the other), as servers on two machines do.
    std::unique_ptr<GlusterVolume> m_volume;
    QString m_rootName;
    int m_runs = 0;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::vector<Instance> m_instances;
    std::unique_ptr<QProcess> m_balancer;
    quint16 m_balancerPort = 0;
    QByteArray m_receiptsPublished; // the allowed-signers line of the servers' key
};

void TestBalancer::initTestCase()
{
    m_haproxy = QStandardPaths::findExecutable(QStringLiteral("haproxy"));
    if (m_haproxy.isEmpty())
        m_haproxy = QStandardPaths::findExecutable(QStringLiteral("haproxy"), {"/usr/sbin", "/sbin", "/usr/local/sbin"});
    if (m_haproxy.isEmpty())
        QSKIP("haproxy is not installed (Debian package haproxy)");
    if (GlusterVolume::wanted()) {
        m_volume = std::make_unique<GlusterVolume>();
        QString why;
        switch (m_volume->up(&why)) {
        case GlusterVolume::Outcome::Up: break;
        case GlusterVolume::Outcome::Skip: QSKIP(qPrintable(why));
        case GlusterVolume::Outcome::Fault: QFAIL(qPrintable(why));
        }
    }
    // The load is that of the balancer and the servers, not of the hashing: the cheapest cost.
    for (int i = 0; i < Students; ++i) {
        const server::Result<QByteArray> hash = server::hashPassword("pw-" + userOf(i), 1);
        QVERIFY2(hash, qPrintable(hash.error()));
        m_users += userOf(i) + ':' + *hash + ":Student " + QByteArray::number(i) + ':' + ClassName + '\n';
    }
}

void TestBalancer::cleanupTestCase()
{
    m_volume.reset();
}

void TestBalancer::init()
{
    if (QTest::currentTestFunction() == QByteArrayView("theSampleConfigurationIsValid"))
        return;
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_rootName = QStringLiteral("root-%1").arg(++m_runs);
    QFile users(m_dir->filePath("users"));
    QVERIFY(users.open(QIODevice::WriteOnly));
    users.write(m_users);
    users.close();
    // Both servers sign with the course's one key, for the test of receipts.
    QStringList more;
    if (QTest::currentTestFunction() == QByteArrayView("receiptsOfTwoServersShareOneCount")) {
        const std::optional<sshsig::Ed25519Key> key = sshsig::Ed25519Key::generate();
        QVERIFY(key && writeFile(m_dir->filePath("receipt-key"), key->privatePem()));
        m_receiptsPublished = sshsig::allowedSignersLine("handin.test", sshsig::ReceiptNamespace, *key, {}, {});
        more = QStringList{"--receipt-key", m_dir->filePath("receipt-key"), "--server-name", "handin.test"};
    }
    for (const char *name : {"a", "b"}) {
        m_instances.push_back(startInstance(QString::fromLatin1(name), 0, more));
        QVERIFY(m_instances.back().port);
    }
    startBalancer();
    QVERIFY(m_balancerPort);
}

void TestBalancer::cleanup()
{
    if (m_balancer) {
        m_balancer->terminate();
        m_balancer->waitForFinished();
        m_balancer.reset();
    }
    for (Instance &instance : m_instances) {
        instance.process->terminate();
        instance.process->waitForFinished();
    }
    m_instances.clear();
    m_dir.reset();
}

Instance TestBalancer::startInstance(const QString &name, quint16 port, const QStringList &more)
{
    Instance instance;
    instance.log = m_dir->filePath(QStringLiteral("server-%1.log").arg(name));
    instance.process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // GlusterFS has no unnamed files of its own; elsewhere the file system is made one without.
    if (!m_volume)
        environment.insert("LD_PRELOAD", QStringLiteral(NO_UNNAMED_FILES_LIBRARY));
    const QString rootOfThis = !m_volume ? root()
        : m_instances.empty()            ? m_volume->throughA(m_rootName)
                                         : m_volume->throughB(m_rootName);
    if (UnderAddressSanitizer) {
        const QString options = environment.value("ASAN_OPTIONS");
        environment.insert("ASAN_OPTIONS", options + (options.isEmpty() ? "" : ":") + "verify_asan_link_order=0");
    }
    instance.process->setProcessEnvironment(environment);
    instance.process->setStandardErrorFile(instance.log);
    instance.process->start(QStringLiteral(PARVEL_SERVER_PROGRAM),
                            QStringList{"--users", m_dir->filePath("users"), "--root", rootOfThis,
                                        "--listen", QStringLiteral("127.0.0.1:%1").arg(port), "--proxy-protocol"}
                                + more);
    const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired() && instance.process->state() != QProcess::NotRunning) {
        QFile log(instance.log);
        if (log.open(QIODevice::ReadOnly)) {
            const QRegularExpressionMatch match = listening.match(QString::fromUtf8(log.readAll()));
            if (match.hasMatch()) {
                instance.port = match.captured(1).toUShort();
                break;
            }
        }
        QThread::msleep(10);
    }
    if (!instance.port)
        qWarning("parvel-server %s did not start: %s", qPrintable(name), logOf(instance).constData());
    return instance;
}

void TestBalancer::startBalancer()
{
    m_balancerPort = freePort();
    QByteArray servers;
    for (std::size_t i = 0; i < m_instances.size(); ++i)
        servers += "    server " + QByteArray(1, char('a' + i)) + " 127.0.0.1:" + QByteArray::number(m_instances[i].port) + '\n';
    // A server is down after one failed check and up after one good one, so that the test
    // need not wait; connections that a dead server refuses go to another at once.
    const QByteArray configuration = "global\n"
                                     "    maxconn 4096\n"
                                     "defaults\n"
                                     "    mode tcp\n"
                                     "    timeout connect 2s\n"
                                     "    timeout client 2m\n"
                                     "    timeout server 2m\n"
                                     "    retries 3\n"
                                     "    option redispatch 1\n"
                                     "frontend parvel\n"
                                     "    bind 127.0.0.1:" + QByteArray::number(m_balancerPort) + "\n"
                                     "    default_backend servers\n"
                                     "backend servers\n"
                                     "    balance leastconn\n"
                                     "    default-server check inter 100ms fall 1 rise 1 send-proxy-v2\n"
        + servers;
    QFile file(m_dir->filePath("haproxy.cfg"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(configuration);
    file.close();
    m_balancer = std::make_unique<QProcess>();
    m_balancer->setStandardErrorFile(m_dir->filePath("haproxy.log"));
    m_balancer->setStandardOutputFile(m_dir->filePath("haproxy.log"), QIODevice::Append);
    m_balancer->start(m_haproxy, {"-db", "-f", file.fileName()});
    const bool up = QTest::qWaitFor([&] {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, m_balancerPort);
        return m_balancer->state() == QProcess::NotRunning || probe.waitForConnected(100);
    }, 10000);
    if (!up || m_balancer->state() == QProcess::NotRunning) {
        QFile log(m_dir->filePath("haproxy.log"));
        log.open(QIODevice::ReadOnly);
        qWarning("haproxy did not start: %s", log.readAll().constData());
        m_balancerPort = 0;
    }
}

QByteArray TestBalancer::logOf(const Instance &instance) const
{
    QFile log(instance.log);
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

QString TestBalancer::studentFolder(int student) const
{
    return root() + '/' + ClassName + '/' + userOf(student);
}

// 200 students hand in at once through the balancer, and one server is killed when 60 have
// done so: the students it was serving log in again, the balancer sends them to the other,
// and they finish. Every file is stored whole; what the killed server was writing is
// nowhere a student or a grader sees a hand-in; every login is logged with the student's
// own address.
void TestBalancer::aCourseHandsInThroughTheBalancer()
{
    int finished = 0;
    bool killed = false;
    std::vector<std::unique_ptr<Student>> students;
    for (int i = 0; i < Students; ++i) {
        students.push_back(std::make_unique<Student>(i, m_balancerPort, [&](Student &) {
            if (++finished == KilledAfter) {
                m_instances[0].process->kill();
                killed = true;
            }
        }));
    }
    for (auto &student : students)
        student->begin();
    QTRY_VERIFY_WITH_TIMEOUT(finished == Students, 150000);
    QVERIFY(killed);
    QTRY_COMPARE(m_instances[0].process->state(), QProcess::NotRunning);
    QCOMPARE(m_instances[0].process->exitStatus(), QProcess::CrashExit);

    int cut = 0;
    for (int i = 0; i < Students; ++i) {
        const Student &student = *students[i];
        QVERIFY2(student.handedIn(), qPrintable(userOf(i) + ": " + student.failure()));
        cut += student.cutShort() > 0;
        QFile stored(studentFolder(i) + '/' + QString::fromLatin1(HandinName));
        QVERIFY2(stored.open(QIODevice::ReadOnly), qPrintable(stored.fileName()));
        QVERIFY2(stored.readAll() == fileOf(i), qPrintable(stored.fileName()));
    }
    QVERIFY2(cut > 0, "the killed server was serving nobody");

    // Nothing half-stored: every hand-in under the root, and every earlier version of one in
    // the history, is a student's whole file. The uploads the killed server left unfinished
    // are there too, and no listing shows them. (The server's other hidden files are its
    // records: counts, marks, locks.)
    QList<int> leftUnfinished;
    for (QDirIterator it(root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString path = it.next();
        const QStringList parts = QDir(root()).relativeFilePath(path).split(u'/');
        QCOMPARE(parts.value(0), QString::fromLatin1(ClassName));
        if (parts.size() == 2 && parts[1] == QLatin1String(server::VerdictJournalFile))
            continue; // the class's journal, below
        const int student = parts.value(1).sliced(1).toInt();
        QCOMPARE(parts.value(1), QString::fromLatin1(userOf(student)));
        if (it.fileName().startsWith(TemporaryPrefix))
            leftUnfinished.append(student);
        const bool handedIn = parts.size() == 3 && !parts[2].startsWith(u'.');
        const bool kept = parts.size() > 3 && parts[2] == QStringLiteral(".history") && !it.fileName().startsWith(u'.');
        if (!handedIn && !kept)
            continue;
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(file.readAll() == fileOf(student), qPrintable(path));
    }
    // The class's journal of verdicts, which both servers appended to at once: whole lines
    // only, and for each student the verdict that took the file stored, with its hash.
    QFile journal(root() + '/' + ClassName + '/' + server::VerdictJournalFile);
    QVERIFY(journal.open(QIODevice::ReadOnly));
    QSet<QByteArray> taken;
    for (const QByteArray &line : journal.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        const std::optional<server::JournalEntry> entry = server::parseJournalLine(line);
        QVERIFY2(entry, line.constData());
        if (entry->accepted)
            taken.insert(entry->user + ' ' + entry->sha256);
    }
    for (int i = 0; i < Students; ++i) {
        const QByteArray sha256 = QCryptographicHash::hash(fileOf(i), QCryptographicHash::Sha256).toHex();
        QVERIFY2(taken.contains(userOf(i) + ' ' + sha256), userOf(i).constData());
    }

    for (int student : std::as_const(leftUnfinished)) {
        Client client(m_balancerPort, addressOf(student));
        QVERIFY(client.logIn(userOf(student)));
        client.send("DIR\r\n");
        QVERIFY(client.next().startsWith('"' + HandinName + "\"," + QByteArray::number(fileOf(student).size()) + ','));
        QCOMPARE(client.next(), QByteArray(".OK"));
    }

    // Every login, on either server, under the address the student came from; those the
    // killed server was serving logged in again on the other, and their files were stored
    // there.
    const QByteArray killedLog = logOf(m_instances[0]);
    const QByteArray survivorLog = logOf(m_instances[1]);
    const QRegularExpression login(QStringLiteral("^\\S+ (\\S+):\\d+ (s\\d{3}) logged in "),
                                   QRegularExpression::MultilineOption);
    QList<int> logins(Students, 0);
    for (const QByteArray &log : {killedLog, survivorLog}) {
        for (const QRegularExpressionMatch &match : login.globalMatch(QString::fromUtf8(log))) {
            const int student = match.captured(2).sliced(1).toInt();
            QCOMPARE(QHostAddress(match.captured(1)), addressOf(student));
            ++logins[student];
        }
    }
    int servedWhenKilled = 0;
    for (int i = 0; i < Students; ++i) {
        QVERIFY2(logins[i] >= 1, qPrintable(userOf(i)));
        const QByteArray stored = ' ' + userOf(i) + " PUT " + ClassName + '/' + HandinName + " stored, ";
        if (killedLog.contains(' ' + userOf(i) + " logged in ") && !killedLog.contains(stored)) {
            ++servedWhenKilled;
            QVERIFY2(survivorLog.contains(' ' + userOf(i) + " logged in ") && survivorLog.contains(stored),
                     qPrintable(userOf(i)));
        }
    }
    QVERIFY(servedWhenKilled > 0);
    qInfo("%d students were cut short by the kill, %d of them had logged in on the killed server, which left "
          "%d uploads unfinished", cut, servedWhenKilled, int(leftUnfinished.size()));
}

// A server starting on the root while another is in the middle of an upload (a second
// server joining, or one coming back after a crash) removes nothing of it: the upload goes
// on to be stored whole.
void TestBalancer::startingAServerRemovesNoUploadInFlight()
{
    const int student = 0;
    Client client(m_balancerPort, QHostAddress(QStringLiteral("127.9.0.1")));
    QVERIFY(client.logIn(userOf(student)));
    client.send("PUT " + HandinName + "\r\n");
    QCOMPARE(client.next(), QByteArray(".OK"));
    const QByteArray stream = wire::uploadStream(fileOf(student));
    qsizetype pos = 0;
    for (int batch = 0; batch < 20; ++batch) {
        client.send(wire::takeUploadBatch(stream, pos).text);
        QCOMPARE(client.next(), QByteArray(".SYNC"));
    }
    const QStringList writing = QDir(studentFolder(student)).entryList({TemporaryPrefix + u'*'}, QDir::Files | QDir::Hidden);
    QCOMPARE(writing.size(), 1); // as on NFS, the upload has a name while it is written

    m_instances.push_back(startInstance(QStringLiteral("joining")));
    QVERIFY(m_instances.back().port);
    QVERIFY2(QFileInfo::exists(studentFolder(student) + u'/' + writing.first()),
             logOf(m_instances.back()).constData());

    for (;;) {
        const wire::UploadBatch batch = wire::takeUploadBatch(stream, pos);
        client.send(batch.text);
        if (!batch.syncRequested)
            break;
        QCOMPARE(client.next(), QByteArray(".SYNC"));
    }
    QCOMPARE(client.next(), QByteArray(".OK"));
    QFile stored(studentFolder(student) + '/' + QString::fromLatin1(HandinName));
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QVERIFY(stored.readAll() == fileOf(student));
}

// What the package ships for administrators to start from is one HAProxy takes.
// Two servers on one root, one key: the students' receipts, asked for behind their uploads
// at once on both, carry every number from 1 once, each signed as ssh-keygen checks it, and
// the two logs together name each number once.
void TestBalancer::receiptsOfTwoServersShareOneCount()
{
    if (sshKeygenProgram().isEmpty())
        QSKIP("ssh-keygen is not installed (Debian package openssh-client)");
    constexpr int Handins = 40;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < Handins; ++i) {
        clients.push_back(std::make_unique<Client>(m_balancerPort, addressOf(i)));
        QVERIFY(clients.back()->logIn(userOf(i)));
    }
    for (int i = 0; i < Handins; ++i)
        clients[i]->send("PUT-STREAM " + HandinName + "\r\n" + wire::uploadStream(fileOf(i)) + "RECEIPT\r\n");
    QList<quint64> numbers;
    for (int i = 0; i < Handins; ++i) {
        Client &client = *clients[i];
        QCOMPARE(client.next(), QByteArray(".OK"));
        QCOMPARE(client.next(), QByteArray(".OK"));
        const std::optional<int> count = wire::receiptReplyCount(client.next());
        QVERIFY(count);
        QList<QByteArray> lines;
        for (int line = 0; line < *count; ++line)
            lines.append(client.next());
        const std::optional<wire::ReceiptAndSignature> receipt = wire::splitReceiptLines(lines);
        QVERIFY(receipt);
        const std::optional<wire::ReceiptFacts> facts = wire::parseReceiptText(receipt->text, nullptr);
        QVERIFY(facts);
        QCOMPARE(facts->user, userOf(i));
        QCOMPARE(facts->sha256, QCryptographicHash::hash(fileOf(i), QCryptographicHash::Sha256).toHex());
        const std::optional<SshKeygenVerdict> checked =
            sshKeygenVerify(receipt->text, receipt->signature, m_receiptsPublished, "handin.test");
        QVERIFY(checked);
        QVERIFY2(checked->exitCode == 0, checked->said.constData());
        numbers.append(facts->sequence);
    }
    std::sort(numbers.begin(), numbers.end());
    QList<quint64> expected(Handins);
    std::iota(expected.begin(), expected.end(), 1);
    QCOMPARE(numbers, expected);

    const QByteArray logs = logOf(m_instances[0]) + logOf(m_instances[1]);
    const QRegularExpression logged(QStringLiteral(" receipt (\\d+), sha256 [0-9a-f]{64}"));
    QList<quint64> inTheLogs;
    for (QRegularExpressionMatchIterator it = logged.globalMatch(QString::fromUtf8(logs)); it.hasNext();)
        inTheLogs.append(it.next().captured(1).toULongLong());
    std::sort(inTheLogs.begin(), inTheLogs.end());
    QCOMPARE(inTheLogs, expected);
    for (const Instance &instance : m_instances)
        QVERIFY2(logOf(instance).contains(" receipt "), "one server issued every receipt");
}

void TestBalancer::theSampleConfigurationIsValid()
{
    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(m_haproxy, {"-c", "-f", QStringLiteral(SAMPLE_CONFIGURATION)});
    QVERIFY(check.waitForFinished(30000));
    QVERIFY2(check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0, check.readAll().constData());
}

QTEST_GUILESS_MAIN(TestBalancer)
#include "tst_balancer.moc"
