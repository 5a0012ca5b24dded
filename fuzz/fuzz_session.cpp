// The server's session. Whatever a client sends, cut into writes of any size, goes over
// loopback to a real Session of a server in this process, from the greeting on or after a
// login, against a storage root in a temporary folder; then the client goes, by an orderly
// close or a reset. Small limits make every path cheap to reach: short lines, a small
// output mark, few lines a turn, a small upload limit and quota, a password hash of the
// lowest cost; of the student's three classes one takes late hand-ins and one is closed.
//
// After each input, once the session has ended, the whole temporary folder is walked:
// nothing has appeared outside the root, and inside it only the folders of the student's
// own classes, holding files under names that can be handed in and what their history
// keeps; no upload is left half written, the other student's folder is untouched, each
// class holds no more than its quota and no file larger than the upload limit, and its
// history no more than its limits (small ones, so that versions go); each class's journal of
// verdicts is whole lines, every one of the student's.
//
// Input: one byte (bit 0: log in first; bit 1: the client resets the connection at the
// end instead of closing it), the writes (see Cuts), then the client's bytes.
#include "fuzzqt.h"

#include "server/accounts/accounts.h"
#include "server/course/classesfile.h"
#include "server/net/handinserver.h"
#include "server/storage/verdictjournal.h"
#include "server/net/session.h"
#include "server/storage/storage.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>

#include <sys/socket.h>

using namespace std::chrono_literals;

namespace {

constexpr char Users[] = "users";
constexpr char Root[] = "root";
const QList<QByteArray> AliceClasses{"CS101", "CS202", "CS303"};
// The files in the root before each input; alice may replace or delete hers.
struct Stored
{
    const char *path;
    QByteArray bytes;
};
const QList<Stored> StoredBefore{
    {"CS101/alice/essay.txt", "the earlier hand-in"},
    {"CS101/alice/big.bin", QByteArray(3000, 'b')}, // a download past the output mark
    {"CS101/bob/notes.txt", "bob's own"},
};

server::ServerConfig smallConfig()
{
    server::ServerConfig config;
    config.maxUpload = 2000;
    config.quota = {4, 8000};
    config.idleTimeout = 0ms;
    config.loginTimeout = 1h;
    config.failedLoginDelay = 0ms;
    config.passwords.threads = 1;
    config.passwords.failurePenalty = 0ms;
    config.passwords.maxFailurePenalty = 0ms;
    config.maxLineLength = 300;
    config.outputHighWater = 2048;
    config.linesPerTurn = 4;
    return config;
}

class Harness
{
public:
    Harness();
    void run(QByteArrayView input);

private:
    QString path(const QString &name) const { return m_outer.filePath(name); }
    void fillRoot();
    server::Connection *serverSide() const;
    bool inputTaken(const QTcpSocket &client) const;
    void checkTree() const;
    void checkClassFolder(const QString &folder) const;

    QTemporaryDir m_outer;
    server::Accounts m_accounts;
    server::ClassesFile m_classes;
    server::ServerConfig m_config = smallConfig();
    std::unique_ptr<server::Storage> m_storage;
    std::unique_ptr<server::HandinServer> m_server;
};

Harness::Harness()
{
    FUZZ_CHECK(m_outer.isValid());
    const server::Result<QByteArray> alice = server::hashPassword("alice pw", 1);
    const server::Result<QByteArray> bob = server::hashPassword("bob pw", 1);
    FUZZ_CHECK(alice && bob);
    QFile users(path(QString::fromLatin1(Users)));
    FUZZ_CHECK(users.open(QIODevice::WriteOnly));
    users.write("alice:" + *alice + ":Alice Example:" + AliceClasses.join(',') + "\nbob:" + *bob + ":Bob:CS101\n");
    users.close();
    FUZZ_CHECK(m_accounts.load(users.fileName()));

    FUZZ_CHECK(m_classes.parse("CS202 closes 2027-01-20T23:59\nCS202 late-until 2027-01-22T23:59\n"
                               "CS303 closes 2027-01-01T00:00\n"));
    m_classes.setClock([] { return QDateTime(QDate(2027, 1, 21), QTime(12, 0)); });
    m_config.classes = &m_classes;

    m_storage = std::make_unique<server::Storage>(path(QString::fromLatin1(Root)));
    m_storage->setHistoryLimits({2, 3 * server::HistoryBlock});
    m_server = std::make_unique<server::HandinServer>(m_accounts, *m_storage, m_config);
    FUZZ_CHECK(m_server->listen(QHostAddress::LocalHost, 0));
}

void Harness::run(QByteArrayView input)
{
    if (input.isEmpty())
        return;
    const uchar choices = uchar(input[0]);
    input = input.sliced(1);
    std::optional<Cuts> cuts = Cuts::takeFrom(input);
    if (!cuts)
        return;
    fillRoot();

    QTcpSocket client;
    QByteArray replies;
    QObject::connect(&client, &QTcpSocket::readyRead, &client, [&] { replies += client.readAll(); });
    client.connectToHost(QHostAddress::LocalHost, m_server->serverPort());
    runUntil([&] { return replies.contains('\n') || client.state() == QAbstractSocket::UnconnectedState; });
    client.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    if (choices & 1) {
        client.write("alice\r\nalice pw\r\n");
        runUntil([&] { return replies.count('\n') == 5 || client.state() == QAbstractSocket::UnconnectedState; });
        FUZZ_CHECK(replies.endsWith("CS101,CS202,CS303\r\n.OK\r\n"));
    }

    for (qsizetype at = 0; at < input.size() && client.state() == QAbstractSocket::ConnectedState;) {
        const qsizetype size = cuts->next(input.size() - at);
        client.write(input.sliced(at, size).toByteArray());
        at += size;
        runUntil([&] { return inputTaken(client); });
    }

    if (choices & 2 && client.state() == QAbstractSocket::ConnectedState) {
        const linger abortive{1, 0};
        setsockopt(int(client.socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        client.abort();
    } else {
        client.disconnectFromHost();
    }
    runUntil([this] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return m_server->findChildren<server::Session *>().isEmpty();
    });
    checkTree();
}

void Harness::fillRoot()
{
    QDir root(path(QString::fromLatin1(Root)));
    FUZZ_CHECK(root.removeRecursively());
    for (const Stored &file : StoredBefore) {
        const QString filePath = root.filePath(QString::fromLatin1(file.path));
        FUZZ_CHECK(QDir().mkpath(QFileInfo(filePath).path()));
        QFile out(filePath);
        FUZZ_CHECK(out.open(QIODevice::WriteOnly) && out.write(file.bytes) == file.bytes.size());
    }
}

server::Connection *Harness::serverSide() const
{
    const QList<server::Connection *> sockets = m_server->findChildren<server::Connection *>();
    return sockets.isEmpty() ? nullptr : sockets.first();
}

// The session has read everything the client wrote, handled every line of it and the
// client has every reply, or the session has stopped reading for good.
bool Harness::inputTaken(const QTcpSocket &client) const
{
    if (client.state() != QAbstractSocket::ConnectedState)
        return true;
    const QList<server::Session *> sessions = m_server->findChildren<server::Session *>();
    const server::Connection *socket = serverSide();
    if (sessions.isEmpty() || !socket || !socket->isOpen())
        return true;
    return sentInFull(client) && nothingToRead(*socket) && sessions.first()->caughtUp() && sentInFull(*socket)
           && nothingToRead(client);
}

void Harness::checkTree() const
{
    const QDir::Filters all = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    FUZZ_CHECK(QDir(m_outer.path()).entryList(all, QDir::Name)
               == (QStringList{QString::fromLatin1(Root), QString::fromLatin1(Users)}));
    const QDir root(path(QString::fromLatin1(Root)));
    QStringList classes;
    for (const QByteArray &name : AliceClasses)
        classes.append(QString::fromLatin1(name));
    for (const QString &name : root.entryList(all)) {
        if (!classes.contains(name)) {
            std::fprintf(stderr, "a folder of no class of hers: %s\n", qPrintable(name));
            FUZZ_CHECK(false);
        }
        QStringList users = QDir(root.filePath(name)).entryList(all, QDir::Name);
        // The class's journal of verdicts: whole lines, each of one of hers. A verdict on a
        // PUT refused before anything was stored makes the class's folder with it alone.
        if (users.removeAll(QString::fromLatin1(server::VerdictJournalFile))) {
            QFile journal(root.filePath(name + u'/' + QLatin1String(server::VerdictJournalFile)));
            FUZZ_CHECK(journal.open(QIODevice::ReadOnly));
            const QByteArray text = journal.readAll();
            FUZZ_CHECK(text.endsWith('\n'));
            for (const QByteArray &line : text.chopped(1).split('\n')) {
                const std::optional<server::JournalEntry> entry = server::parseJournalLine(line);
                FUZZ_CHECK(entry && entry->user == "alice");
            }
        }
        FUZZ_CHECK(users.isEmpty() || users == QStringList{QStringLiteral("alice")}
                   || (name == QLatin1String("CS101") && users == (QStringList{"alice", "bob"})));
        checkClassFolder(root.filePath(name + QLatin1String("/alice")));
    }
    const QString bob = root.filePath(QStringLiteral("CS101/bob"));
    FUZZ_CHECK(QDir(bob).entryList(all) == QStringList{QStringLiteral("notes.txt")});
    QFile notes(bob + QLatin1String("/notes.txt"));
    FUZZ_CHECK(notes.open(QIODevice::ReadOnly) && notes.readAll() == "bob's own");
}

void Harness::checkClassFolder(const QString &folder) const
{
    static const QRegularExpression stamp(QStringLiteral("^\\d{8}T\\d{6}\\.\\d{3}$"));
    int files = 0;
    qint64 bytes = 0;
    QHash<QString, int> versions; // of each name in the history
    qint64 historyCost = 0;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        const QString relative = QDir(folder).relativeFilePath(entry.filePath());
        const QStringList parts = relative.split(u'/');
        bool known = false;
        if (parts == QStringList{QStringLiteral(".history")}) {
            known = entry.isDir() && !entry.isSymLink();
        } else if (parts == QStringList{QStringLiteral(".late")} || parts == QStringList{QStringLiteral(".submissions")}
                   || parts == QStringList{QStringLiteral(".lock")}) {
            known = entry.isFile() && !entry.isSymLink();
        } else if (parts.size() == 2 && parts[0] == QLatin1String(".history")) {
            known = entry.isDir() && !entry.isSymLink() && server::checkName(QFile::encodeName(parts[1]));
        } else if (parts.size() == 3 && parts[0] == QLatin1String(".history")) {
            known = entry.isFile() && !entry.isSymLink() && stamp.match(parts[2]).hasMatch()
                    && server::checkName(QFile::encodeName(parts[1]));
            ++versions[parts[1]];
            historyCost += server::historyCost(entry.size());
        } else if (parts.size() == 1) {
            known = entry.isFile() && !entry.isSymLink() && server::checkName(QFile::encodeName(parts[0]));
            ++files;
            bytes += entry.size();
            const bool before = std::any_of(StoredBefore.cbegin(), StoredBefore.cend(), [&](const Stored &stored) {
                return entry.filePath().endsWith(QLatin1String(stored.path)) && entry.size() == stored.bytes.size();
            });
            FUZZ_CHECK(before || entry.size() <= m_config.maxUpload);
        }
        if (!known) {
            std::fprintf(stderr, "unexpected in the root: %s\n", qPrintable(entry.filePath()));
            FUZZ_CHECK(false);
        }
    }
    FUZZ_CHECK(files <= m_config.quota.maxFiles && bytes <= m_config.quota.maxBytes);
    const server::HistoryLimits &limits = m_storage->historyLimits();
    FUZZ_CHECK(historyCost <= limits.bytes);
    FUZZ_CHECK(std::all_of(versions.cbegin(), versions.cend(),
                           [&](int count) { return count <= limits.versionsPerFile; }));
}

using FuzzTarget = QtTarget<QCoreApplication, Harness>;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    FuzzTarget::make(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzTarget::harness().run(QByteArrayView(data, qsizetype(size)));
    return 0;
}
