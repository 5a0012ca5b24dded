// Runs every measurement side by side with its floor and prints one table. bench/run builds
// and starts it; see the README's Benchmarks section.
//
//   bench_table [--quick] [--only GROUP[,GROUP...]]
//
// The groups of rows are handins, remote, downloads, listings, load, deadline and import; --only runs
// those named and prints their rows in the same table.
// Parvel and its floor run alternately, each run a fresh process, so that a change in the
// machine's load hits both alike. What it needs is made once and kept beside it in
// bench-cache/ (the users files with real yescrypt hashes, the download files); each run
// works in bench-work/, which it empties first.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTcpSocket>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include <unistd.h>

namespace {

// A multiple of 4, which the random fillers count on: they write whole quint32 words, size / 4 of
// them. As hex text the file is 3200 full lines of 32 bytes, 211200 characters in all.
constexpr qint64 HandinSize = 102400;
// prepare() makes this many load accounts whatever the settings say. Settings::loadClients may
// therefore be lower, as with --quick, but a higher number would bring clients that have no
// account.
constexpr int LoadClients = 200;
constexpr int RushClients = 300;
const QString BenchUser = QStringLiteral("bench");
// makeUsers() gives each account the password "pw-" followed by its name, so this constant has to
// change together with BenchUser.
const QString BenchPassword = QStringLiteral("pw-bench");

// The defaults describe the full run. main() changes them while it reads the options and then
// hands them to Bench, which keeps a copy, so a change made later has no effect.
struct Settings
{
    bool quick = false;
    int runs = 7;           // interleaved runs of each row, Parvel and floor alternating
    int handinsPerRun = 10; // a run's figure is the median of its hand-ins
    int bigRuns = 3;        // the 1 GB download: fewer runs, stated in its row
    int loadClients = LoadClients;
    QStringList only; // the groups of rows to run; empty runs them all

    bool includes(const QString &group) const { return only.isEmpty() || only.contains(group); }
};

// One line of the table. A run that succeeds adds a figure to parvel or floor; one that fails adds
// none and is counted in failures, so the two lists may differ in length. What floor holds depends
// on the row: a raw client's time, the same work in plain text, or the same listing in order. Rows
// are built by position in the code below, so a member inserted in the middle shifts the values of
// each Row{...}.
struct Row
{
    QString what;
    QString unit;
    QList<double> parvel;
    QList<double> floor;
    QString target;
    // Has three states: unset prints a dash, as in reference rows, true prints "met" and false
    // "not met".
    std::optional<bool> met;
    QString notes;
    int failures = 0;
};

// Takes the list by value, so that sorting leaves the caller's figures in the order they were
// measured. An odd count gives the middle value, an even one the mean of the middle two: 1, 2, 4
// and 9 give 3. An empty list gives 0.
double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The median of one run's times into `into`; a run that failed counts against `row`.
void medianOf(const std::optional<QStringList> &fields, Row &row, QList<double> &into)
{
    if (!fields) {
        // The failed run adds no figure, so it cannot pull the median either way; print() shows
        // the count in the row's notes.
        ++row.failures;
        return;
    }
    QList<double> times;
    for (const QString &field : *fields)
        times << field.toDouble();
    // A single slow hand-in does not move the run's figure: times of 4, 5 and 30 ms add 5 to the
    // list.
    into << median(times);
}

// Fewer decimals the larger the value, so that the table's columns stay readable: 123.4 prints as
// 123, 12.34 as 12.3 and 1.234 as 1.23.
QString figure(double value)
{
    return QString::number(value, 'f', value >= 100 ? 0 : value >= 10 ? 1 : 2);
}

// Progress and errors go to standard error, so that standard output carries only the table and can
// be redirected to a file by itself.
void say(const QString &text)
{
    std::fprintf(stderr, "%s\n", qPrintable(text));
}

// For failures that leave nothing to measure with, such as a server that does not start or a file
// that cannot be written. A single measurement that fails does not come here: run() returns
// nothing for it and the table goes on.
[[noreturn]] void giveUp(const QString &text)
{
    say(QStringLiteral("bench_table: ") + text);
    std::exit(1);
}

// The bytes of hex text that carry a file of `size` bytes: 66 characters a full line.
double hexBytes(qint64 size)
{
    // A full line is 32 bytes as 64 hex digits and a line end of 2. A shorter last line has its
    // own digits and the same line end: 100 bytes are 3 × 66 + 4 × 2 + 2 = 208 characters.
    const qint64 rest = size % 32;
    return double(size / 32 * 66 + (rest ? rest * 2 + 2 : 0));
}

// Holds the paths, the settings and the rows gathered so far. prepare() must run first, since the
// groups count on its users files, its certificate and its linked downloads. Each group then
// starts the servers it needs, measures through run(), stops the servers and appends its rows to
// m_rows, in the order in which print() shows them. The groups can run in any selection, because
// each starts servers of its own.
class Bench
{
public:
    // applicationDirPath() needs the QCoreApplication that main() creates first. The work folder
    // is emptied here, so files and logs of the last run are gone before anything starts, while
    // the cache folder is only created if it is absent.
    explicit Bench(const Settings &settings)
        : m_settings(settings),
          m_binDir(QCoreApplication::applicationDirPath()),
          m_cache(QDir::cleanPath(m_binDir + QStringLiteral("/../bench-cache"))),
          m_work(QDir::cleanPath(m_binDir + QStringLiteral("/../bench-work"))),
          m_server(QDir::cleanPath(m_binDir + QStringLiteral("/../src/server/parvel-server")))
    {
        QDir(m_work).removeRecursively();
        QDir().mkpath(m_work);
        QDir().mkpath(m_cache);
    }

    void prepare();
    void handins();
    void remoteHandins();
    void remoteSessions();
    void downloads();
    void listings();
    void load();
    void deadlineRushes();
    // What surrounds the same load of clients: nothing, HAProxy with two servers, TLS, the two
    // attackers, or someone reading the staff page. loadRow() chooses the server's arguments, the
    // client's arguments and the row's title by it.
    enum class LoadKind { Plain, Balanced, Tls, Siege, StaffPage };
    void loadRow(LoadKind kind);
    // Two servers behind HAProxy, each on its own mount of one GlusterFS volume, beside the
    // same on one local root.
    void sharedStorageRows();
    // `clients` through HAProxy to two servers on `roots` (one each): the seconds the whole
    // load took, and how many files were stored intact; nothing when it did not run.
    std::optional<std::pair<double, int>> balancedLoad(const std::pair<QString, QString> &roots, int clients,
                                                       const QString &name);
    void importRoster();
    void print(double seconds) const;

private:
    QString work(const QString &name) const { return m_work + u'/' + name; }
    QString cache(const QString &name) const { return m_cache + u'/' + name; }
    QString bin(const QString &name) const { return m_binDir + u'/' + name; }

    void makeUsers(const QString &file, const QStringList &users, const QString &classes) const;
    void makeDataFile(const QString &name, qint64 size) const;
    std::optional<QStringList> run(const QString &program, const QStringList &args, int timeoutSeconds,
                                   const QString &expect) const;

    // Owns one running helper process, which may be a server, a relay or HAProxy, and the ports it
    // was found to listen on. A port of 0 means no such listener was found. An empty process means
    // that nothing runs; stop() must not be given such a Server.
    struct Server
    {
        std::unique_ptr<QProcess> process;
        quint16 port = 0;      // the first listener: through TLS when tlsArguments() were given
        quint16 plainPort = 0; // the plain listener beside it, with tlsArguments()
        quint16 staffPort = 0; // the staff page, given --staff-listen
    };
    // A parvel-server with TLS on its listener and a plain listener beside it, so that the
    // same server measures both in the same run.
    QStringList tlsArguments() const;
    QString trustFile() const { return work(QStringLiteral("tls/fullchain.pem")); }
    Server startParvelServer(const QString &users, const QString &root, const QString &log,
                             const QStringList &extra = {}) const;
    Server startFloorServer(const QString &root, const QStringList &extra = {}) const;
    // A delay relay in front of the server on `port`: each direction `oneWayMs` late.
    Server startRelay(quint16 port, int oneWayMs) const;
    // HAProxy in front of `servers`, as the README's sample sets it up; no process when
    // haproxy is not installed, or did not start (said on stderr).
    Server startBalancer(const QList<quint16> &servers) const;
    // Files of HandinSize random bytes, new names in every call: the window asks before it
    // overwrites a hand-in.
    QStringList handinFiles(const QString &folder, int count, quint32 seed) const;
    static void stop(Server &server);

    Settings m_settings;
    double m_plainLoadSeconds = 0; // the plain load run, the floor of those through TLS and HAProxy
    // Members are initialised in the order they are declared, and the three paths below are built
    // from this one, so it has to stay ahead of them.
    QString m_binDir;
    QString m_cache;
    QString m_work;
    QString m_server;
    QList<Row> m_rows;
    // Filled by prepare() only when the downloads group is to run; downloads() makes a pair of
    // rows for each entry.
    QList<std::pair<QString, qint64>> m_bigFiles;
};

// adduser reads the password from standard input when that is no terminal. Two of them
// run at a time into two files, joined at the end; a half-made file is never kept.
void Bench::makeUsers(const QString &file, const QStringList &users, const QString &classes) const
{
    // Hashing is slow by design, so a file from an earlier run is used again if it names each user
    // asked for. The name must stand at the start of a line and end at a colon, so that a user
    // whose name merely ends the same way does not match. Only names are compared: changed classes
    // take effect only once the cached file has been removed.
    QFile existing(file);
    if (existing.open(QIODevice::ReadOnly)) {
        const QByteArray text = existing.readAll();
        if (std::ranges::all_of(users, [&](const QString &user) { return text.contains('\n' + user.toUtf8() + ':')
                                                                          || text.startsWith(user.toUtf8() + ':'); }))
            return; // made by an earlier run, with every user this one needs
    }
    say(QStringLiteral("making %1 accounts with yescrypt hashes once, kept in %2").arg(users.size()).arg(file));
    const QStringList parts{file + QStringLiteral(".part0"), file + QStringLiteral(".part1")};
    // Parts left behind by an interrupted run would otherwise be added to, and their users would
    // appear twice in the joined file.
    for (const QString &part : parts)
        QFile::remove(part);
    // Takes the users in pairs, the even index into the first part and the odd one into the
    // second, so the two processes running together do not write to the same file. Both are waited
    // for before the next pair starts. With an odd number of users the last round starts one
    // process.
    for (qsizetype i = 0; i < users.size(); i += 2) {
        std::vector<std::unique_ptr<QProcess>> makers;
        for (qsizetype j = i; j < std::min(i + 2, users.size()); ++j) {
            auto maker = std::make_unique<QProcess>();
            maker->start(m_server, {QStringLiteral("adduser"), parts[j - i], users[j],
                                    QStringLiteral("Bench ") + users[j], classes});
            maker->write(("pw-" + users[j] + '\n').toUtf8());
            // Closing the channel gives adduser the end of its input after the one password line.
            maker->closeWriteChannel();
            makers.push_back(std::move(maker));
        }
        for (auto &maker : makers) {
            if (!maker->waitForFinished(60000) || maker->exitCode() != 0)
                giveUp(QStringLiteral("parvel-server adduser failed: ") + QString::fromLocal8Bit(maker->readAllStandardError()));
        }
    }
    // The parts are joined under a name of their own first, so that an interruption here leaves no
    // incomplete file under the name that later runs look for. The users of even index come first
    // in it, then those of odd index.
    QFile out(file + QStringLiteral(".new"));
    if (!out.open(QIODevice::WriteOnly))
        giveUp(QStringLiteral("cannot write ") + out.fileName());
    for (const QString &part : parts) {
        QFile in(part);
        if (in.open(QIODevice::ReadOnly))
            out.write(in.readAll());
        in.remove();
    }
    out.close();
    QFile::rename(out.fileName(), file);
}

// Leaves a file alone when its size is already right; its contents are not compared. A missing
// file has size 0 for QFileInfo and is therefore made.
void Bench::makeDataFile(const QString &name, qint64 size) const
{
    const QString path = cache(QStringLiteral("data/") + name);
    if (QFileInfo(path).size() == size)
        return;
    say(QStringLiteral("making the %1-byte download file %2 once").arg(size).arg(path));
    QDir().mkpath(cache(QStringLiteral("data")));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        giveUp(QStringLiteral("cannot write ") + path);
    // The size is the seed, so a file made again after the cache was deleted has the same bytes as
    // before.
    QRandomGenerator random{quint32(size)};
    QByteArray block(1 << 20, Qt::Uninitialized);
    // Writes in blocks of 1 MB, so that the 1 GB file does not have to fit in memory. The last
    // write is cut to what is left, which lets a size that is no multiple of the block come out
    // exact.
    for (qint64 left = size; left > 0; left -= block.size()) {
        random.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        file.write(block.constData(), std::min<qint64>(left, block.size()));
    }
}

// A certificate for 127.0.0.1 made for this run, which the clients trust.
QStringList Bench::tlsArguments() const
{
    return {QStringLiteral("--tls-cert"), trustFile(), QStringLiteral("--tls-key"), work(QStringLiteral("tls/privkey.pem")),
            QStringLiteral("--plain-listen"), QStringLiteral("127.0.0.1:0")};
}

// Makes what the groups share. The order matters in two places: the certificate must exist before
// a server is started with tlsArguments(), and the data files before they are linked into the
// servers' folders. The first call on a machine takes long because of the hashes; later ones find
// them in the cache.
void Bench::prepare()
{
    QDir().mkpath(work(QStringLiteral("tls")));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                   "-subj", "/CN=bench", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                   work(QStringLiteral("tls/privkey.pem")), "-out", trustFile()});
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        giveUp(QStringLiteral("openssl could not make the certificate: ") + QString::fromLocal8Bit(openssl.readAllStandardError()));

    // Two accounts beside the numbered ones, which run from load001 to load200. The number is
    // padded to three digits, and the count is LoadClients even with --quick, so that one cached
    // file serves both kinds of run.
    QStringList loadUsers{QStringLiteral("idle"), QStringLiteral("hoard")};
    for (int i = 1; i <= LoadClients; ++i)
        loadUsers << QStringLiteral("load%1").arg(i, 3, 10, QLatin1Char('0'));
    // Files of one user each, apart from the load accounts, so that a single-user group starts a
    // server with just the account it needs.
    makeUsers(cache(QStringLiteral("users-bench")), {BenchUser}, QStringLiteral("BENCH"));
    // A session from home picks the second class of two.
    makeUsers(cache(QStringLiteral("users-session")), {BenchUser}, QStringLiteral("OTHER,BENCH"));
    makeUsers(cache(QStringLiteral("users-load")), loadUsers, QStringLiteral("LOAD"));
    makeUsers(cache(QStringLiteral("staff-load")), {QStringLiteral("staff")}, QStringLiteral("LOAD"));
    // Three hundred hashes take a while to make, so they are made only when the rush is going to
    // be measured.
    if (m_settings.includes(QStringLiteral("deadline"))) {
        QStringList rushUsers;
        for (int i = 1; i <= RushClients; ++i)
            rushUsers << QStringLiteral("rush%1").arg(i, 3, 10, QLatin1Char('0'));
        makeUsers(cache(QStringLiteral("users-rush")), rushUsers, QStringLiteral("RUSH"));
    }

    // Both servers serve the same files, linked into their folders.
    const QString parvelFolder = work(QStringLiteral("parvel-root/BENCH/bench"));
    QDir().mkpath(parvelFolder);
    QDir().mkpath(work(QStringLiteral("floor-root")));
    if (!m_settings.includes(QStringLiteral("downloads")))
        return;
    // 10 << 20 is 10 MB and 200 << 20 is 200 MB. The 1 GB file, 1 << 30, is added for a full run
    // only.
    m_bigFiles = {{QStringLiteral("big-10m.bin"), 10LL << 20}, {QStringLiteral("big-200m.bin"), 200LL << 20}};
    if (!m_settings.quick)
        m_bigFiles.append({QStringLiteral("big-1g.bin"), 1LL << 30});
    for (const auto &[name, size] : m_bigFiles) {
        makeDataFile(name, size);
        const QByteArray source = QFile::encodeName(cache(QStringLiteral("data/") + name));
        for (const QString &folder : {parvelFolder, work(QStringLiteral("floor-root"))}) {
            // A hard link costs no space and no copying time, and both servers then read the same
            // data on disk. It fails across file systems, and then the file is copied. Emptying
            // the work folder on the next start removes the link and leaves the cached file as it
            // is.
            if (::link(source.constData(), QFile::encodeName(folder + u'/' + name).constData()) != 0
                && !QFile::copy(QString::fromLocal8Bit(source), folder + u'/' + name))
                giveUp(QStringLiteral("cannot link or copy ") + name);
        }
    }
}

// Runs one measurement and returns the fields of its line that begins with `expect`.
std::optional<QStringList> Bench::run(const QString &program, const QStringList &args, int timeoutSeconds,
                                      const QString &expect) const
{
    // A new process for each call, so that no run profits from what an earlier one left in memory.
    // The helpers answer with a line of words, the first naming the measurement: for "load 3.2 15
    // 40" and an expect of "load", the caller gets 3.2, 15 and 40, so its indices start behind the
    // name.
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, args);
    if (!process.waitForFinished(timeoutSeconds * 1000)) {
        // After kill() the process is waited for, so that a hung client is gone before the next
        // run starts and does not take time from it.
        process.kill();
        process.waitForFinished();
        say(QStringLiteral("  %1 %2: no result within %3 s").arg(QFileInfo(program).fileName(), args.value(0)).arg(timeoutSeconds));
        return std::nullopt;
    }
    const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
    for (const QString &line : out.split(u'\n')) {
        const QStringList fields = line.split(u' ', Qt::SkipEmptyParts);
        // The exit code counts as well as the line: a helper that printed its result and then
        // ended with an error is treated as failed.
        if (process.exitCode() == 0 && !fields.isEmpty() && fields.first() == expect)
            return fields.mid(1);
    }
    // Its own last word, not the platform's chatter before it.
    const QString why = QString::fromLocal8Bit(process.readAllStandardError()).trimmed().section(u'\n', -1);
    say(QStringLiteral("  %1 %2 failed: %3").arg(QFileInfo(program).fileName(), args.value(0), why));
    return std::nullopt;
}

// Starts the server on ports the system picks and returns once the log names them, so a caller can
// connect at once. The log is the server's standard error, written to a file; it is both the way
// to learn the ports and what to read when something goes wrong, so servers running together need
// different log names.
Bench::Server Bench::startParvelServer(const QString &users, const QString &root, const QString &log,
                                       const QStringList &extra) const
{
    Server server;
    server.process = std::make_unique<QProcess>();
    server.process->setStandardErrorFile(log);
    server.process->start(m_server, QStringList{QStringLiteral("--users"), users, QStringLiteral("--root"), root,
                                                QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                                QStringLiteral("--idle-timeout"), QStringLiteral("0")}
                                        + extra);
    // "listening on 127.0.0.1:PORT (TLS) and on 127.0.0.1:PORT (plain text), ..."
    const auto portAfter = [](const QByteArray &text, const QByteArray &before) -> quint16 {
        const qsizetype at = text.indexOf(before);
        if (at < 0)
            return 0;
        qsizetype end = at + before.size();
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
            ++end;
        return quint16(text.mid(at + before.size(), end - at - before.size()).toUInt());
    };
    const bool staff = extra.contains(QStringLiteral("--staff-listen"));
    // Looks every 20 ms for up to about 10 s. The log is read afresh from its start each time,
    // because the server may have written only part of it so far. With --staff-listen the wait
    // goes on until the staff page's port has appeared too.
    for (int waited = 0; waited < 10000 && (server.port == 0 || (staff && server.staffPort == 0)); waited += 20) {
        QThread::msleep(20);
        QFile file(log);
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray text = file.readAll();
            server.port = portAfter(text, "listening on 127.0.0.1:");
            server.plainPort = portAfter(text, "and on 127.0.0.1:");
            server.staffPort = portAfter(text, "staff page on 127.0.0.1:");
        }
    }
    if (server.port == 0)
        giveUp(QStringLiteral("parvel-server did not start; see ") + log);
    return server;
}

// Both print "port N" once they listen.
static quint16 portPrinted(QProcess &process, const QString &name)
{
    if (!process.waitForReadyRead(10000))
        giveUp(name + QStringLiteral(" did not start"));
    const QByteArray line = process.readLine().trimmed();
    if (!line.startsWith("port "))
        giveUp(name + QStringLiteral(" said ") + QString::fromLocal8Bit(line));
    return quint16(line.sliced(5).toUInt());
}

// The floor is a small server of the benchmark's own, built beside this program. The extra
// arguments turn on a variant: polling before each read, or serving a listing from a file.
Bench::Server Bench::startFloorServer(const QString &root, const QStringList &extra) const
{
    Server server;
    server.process = std::make_unique<QProcess>();
    server.process->start(bin(QStringLiteral("floor_server")), QStringList{QStringLiteral("--root"), root} + extra);
    server.port = portPrinted(*server.process, QStringLiteral("floor_server"));
    return server;
}

// Callers connect to the returned port instead of the server's own. One round trip through the
// relay costs twice oneWayMs, so 25 gives 50 ms. A relay stands for one server and one delay;
// another pair needs another relay.
Bench::Server Bench::startRelay(quint16 port, int oneWayMs) const
{
    Server relay;
    relay.process = std::make_unique<QProcess>();
    relay.process->start(bin(QStringLiteral("delay_relay")), {QString::number(port), QString::number(oneWayMs)});
    relay.port = portPrinted(*relay.process, QStringLiteral("delay_relay"));
    return relay;
}

// Names and contents both follow from the seed: seed 1100 with a count of 2 gives 1100-0.bin and
// 1100-1.bin. The random generator starts from seed × 100 + i, so seeds next to each other do not
// share contents as long as count stays at 100 or less.
QStringList Bench::handinFiles(const QString &folder, int count, quint32 seed) const
{
    QDir().mkpath(folder);
    QStringList files;
    for (int i = 0; i < count; ++i) {
        QByteArray bytes(HandinSize, Qt::Uninitialized);
        QRandomGenerator(seed * 100 + quint32(i)).fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
        const QString path = folder + QStringLiteral("/%1-%2.bin").arg(seed).arg(i);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            giveUp(QStringLiteral("cannot write ") + path);
        files << path;
    }
    return files;
}

Bench::Server Bench::startBalancer(const QList<quint16> &servers) const
{
    Server balancer;
    QString haproxy = QStandardPaths::findExecutable(QStringLiteral("haproxy"));
    // Debian installs haproxy in a sbin folder, which is often not on an ordinary user's path, so
    // those folders are searched when the first lookup finds nothing.
    if (haproxy.isEmpty())
        haproxy = QStandardPaths::findExecutable(QStringLiteral("haproxy"), {"/usr/sbin", "/sbin", "/usr/local/sbin"});
    if (haproxy.isEmpty())
        return balancer;
    QTcpServer probe; // a free port, for HAProxy must be told one
    if (!probe.listen(QHostAddress::LocalHost, 0))
        giveUp(QStringLiteral("no free port for HAProxy"));
    const quint16 port = probe.serverPort();
    probe.close();
    // send-proxy-v2 puts a PROXY protocol header in front of each connection, so the servers
    // behind must be started with --proxy-protocol, as the callers do. In tcp mode HAProxy passes
    // the bytes through unread. leastconn sends each new connection to the server that has the
    // fewest at that moment, which spreads the load over both.
    QByteArray configuration = "global\n    maxconn 4096\n"
                               "defaults\n    mode tcp\n    timeout connect 5s\n    timeout client 11m\n"
                               "    timeout server 11m\n    retries 3\n    option redispatch 1\n"
                               "frontend parvel\n    bind 127.0.0.1:" + QByteArray::number(port) + "\n"
                               "    default_backend parvel\n"
                               "backend parvel\n    balance leastconn\n"
                               "    default-server check inter 2s fall 3 rise 2 send-proxy-v2\n";
    // Adds one line for each port given, named handin1, handin2 and so on.
    for (qsizetype i = 0; i < servers.size(); ++i)
        configuration += "    server handin" + QByteArray::number(i + 1) + " 127.0.0.1:" + QByteArray::number(servers[i]) + '\n';
    QFile file(work(QStringLiteral("haproxy.cfg")));
    if (!file.open(QIODevice::WriteOnly) || file.write(configuration) != configuration.size())
        giveUp(QStringLiteral("cannot write ") + file.fileName());
    file.close();
    balancer.process = std::make_unique<QProcess>();
    balancer.process->setStandardErrorFile(work(QStringLiteral("haproxy.log")));
    // -db keeps HAProxy in the foreground as a child of this program. stop() can then end it, and
    // its process id is the one whose memory loadRow() reads.
    balancer.process->start(haproxy, {QStringLiteral("-db"), QStringLiteral("-f"), file.fileName()});
    // A connection that succeeds is the sign that HAProxy is listening, as it prints no port of
    // its own. The loop ends early when the process has exited, for instance over a configuration
    // it does not accept.
    for (int waited = 0; waited < 10000 && balancer.process->state() != QProcess::NotRunning; waited += 20) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(20)) {
            balancer.port = port;
            return balancer;
        }
        QThread::msleep(20);
    }
    say(QStringLiteral("  haproxy did not start; see ") + work(QStringLiteral("haproxy.log")));
    stop(balancer);
    // Clearing the pointer makes this outcome look the same as a missing haproxy, so callers need
    // only one test of process.
    balancer.process.reset();
    return balancer;
}

// Returns only after the process is gone, so its log is complete and its memory free before the
// next measurement. It first asks for an orderly end and forces it after 5 s. server.process must
// be set, which callers with a balancer check first.
void Bench::stop(Server &server)
{
    server.process->terminate();
    if (!server.process->waitForFinished(5000))
        server.process->kill();
    server.process->waitForFinished();
}

// One server answers the plain and the TLS clients on two listeners, and two floor servers run
// beside it, one reading directly and one with poll(). All stay up for the whole group. In each
// round every client is started once as a process of its own, and several rows share results, so
// that a round needs seven processes for ten figures.
void Bench::handins()
{
    say(QStringLiteral("hand-ins of %1 bytes: %2 runs of %3").arg(HandinSize).arg(m_settings.runs).arg(m_settings.handinsPerRun));
    // The bench user's folder holds the download files too, far beyond the quota of bytes,
    // and every run's files twice over (plain and through TLS), beyond the quota of files.
    Server parvel = startParvelServer(cache(QStringLiteral("users-bench")), work(QStringLiteral("parvel-root")),
                                      work(QStringLiteral("parvel-server.log")),
                                      QStringList{QStringLiteral("--max-bytes"), QStringLiteral("0"),
                                                  QStringLiteral("--max-files"), QStringLiteral("0")}
                                          + tlsArguments());
    // Serves from the same folder as the polling one below, so the two differ only in how they
    // wait for data.
    Server floor = startFloorServer(work(QStringLiteral("floor-root")));
    Server floorPolling = startFloorServer(work(QStringLiteral("floor-root")), {QStringLiteral("--poll"), QStringLiteral("yes")});
    // The window sends PUT and its whole stream at once to a server that takes it: so does
    // its floor.
    Row window{QStringLiteral("hand-in 100 KB: window → parvel-server (floor: raw client, PUT and the whole stream at "
                              "once → floor server)"),
               QStringLiteral("ms"), {}, {}, QStringLiteral("≤ 1.4×"), {}, {}, 0};
    Row raw{QStringLiteral("hand-in 100 KB: raw client → parvel-server (floor: raw client → floor server)"),
            QStringLiteral("ms"), {}, {}, QStringLiteral("≤ 1.1×"), {}, {}, 0};
    // What waiting in poll() before each read costs by itself, next to the floor's blocking
    // read: a server of many connections on one event loop cannot do without it.
    Row polling{QStringLiteral("hand-in 100 KB: raw client → floor server waiting in poll() before each read (floor: raw client → floor server)"),
                QStringLiteral("ms"), {}, {}, QStringLiteral("reference, no target"), {}, {}, 0};
    // Through TLS against the same through plain text, to the same server in the same runs.
    Row tlsWindow{QStringLiteral("hand-in 100 KB through TLS: window → parvel-server (floor: the same in plain text)"),
                  QStringLiteral("ms"), {}, {}, QStringLiteral("≤ 1.2×"), {}, {}, 0};
    Row tlsRaw{QStringLiteral("hand-in 100 KB through TLS: raw client → parvel-server (floor: the same in plain text)"),
               QStringLiteral("ms"), {}, {}, QStringLiteral("reference, no target"), {}, {}, 0};
    // A round takes each variant once before any is repeated, so a slow spell of the machine
    // touches all of them and not a single row.
    for (int r = 0; r < m_settings.runs; ++r) {
        // Names new in every run: the window asks before it overwrites a hand-in.
        const QString folder = work(QStringLiteral("handin/%1").arg(r));
        QDir().mkpath(folder);
        // The same bytes under a second name for the window through TLS, which would otherwise
        // be asked whether to overwrite what the plain one handed in.
        QStringList files;
        QStringList tlsFiles;
        for (int i = 0; i < m_settings.handinsPerRun; ++i) {
            QByteArray bytes(HandinSize, Qt::Uninitialized);
            // The seed is r × 100 + i, different for each file of the group as long as a run has
            // no more than 100 hand-ins. With 7 runs of 10 the seeds go from 0 to 9, then 100 to
            // 109, up to 609.
            QRandomGenerator(quint32(r * 100 + i)).fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
            for (const QString &suffix : {QString(), QStringLiteral("-tls")}) {
                const QString path = folder + QStringLiteral("/run%1-%2%3.bin").arg(r).arg(i).arg(suffix);
                QFile file(path);
                file.open(QIODevice::WriteOnly);
                file.write(bytes);
                (suffix.isEmpty() ? files : tlsFiles) << path;
            }
        }
        // The choice of files follows from the TLS arguments: with them the client gets the names
        // ending in -tls, without them the plain ones. All modes answer with a line beginning
        // "handin", so the expected word stays the same for handin-ahead.
        auto handIn = [&](const QString &program, quint16 port, const QStringList &tls = {},
                          const QString &mode = QStringLiteral("handin")) {
            return run(bin(program),
                       tls + QStringList{mode, QString::number(port), BenchUser, BenchPassword}
                           + (tls.isEmpty() ? files : tlsFiles),
                       120, QStringLiteral("handin"));
        };
        const QStringList throughTls{QStringLiteral("--tls"), trustFile()};
        // Kept in a variable because it serves twice, as the figure for Parvel in the first row
        // and as the floor of the TLS row. If this run fails, the failure is counted in both rows.
        const std::optional<QStringList> windowRun = handIn(QStringLiteral("bench_window"), parvel.plainPort);
        medianOf(windowRun, window, window.parvel);
        medianOf(handIn(QStringLiteral("floor_client"), floor.port, {}, QStringLiteral("handin-ahead")), window,
                 window.floor);
        // The direct floor run is the floor of the raw row and of the polling row. All three
        // therefore come from the same round and share the machine's state.
        const std::optional<QStringList> floorRun = handIn(QStringLiteral("floor_client"), floor.port);
        const std::optional<QStringList> rawRun = handIn(QStringLiteral("floor_client"), parvel.plainPort);
        medianOf(rawRun, raw, raw.parvel);
        medianOf(floorRun, raw, raw.floor);
        medianOf(handIn(QStringLiteral("floor_client"), floorPolling.port), polling, polling.parvel);
        medianOf(floorRun, polling, polling.floor);
        medianOf(handIn(QStringLiteral("bench_window"), parvel.port, throughTls), tlsWindow, tlsWindow.parvel);
        medianOf(windowRun, tlsWindow, tlsWindow.floor);
        // The raw client follows the window here, with the same names; it is the window that asks
        // before overwriting, so the window has to come first.
        medianOf(handIn(QStringLiteral("floor_client"), parvel.port, throughTls), tlsRaw, tlsRaw.parvel);
        medianOf(rawRun, tlsRaw, tlsRaw.floor);
    }
    stop(parvel);
    stop(floor);
    stop(floorPolling);
    // Judged on the median of the runs' medians, so neither one slow hand-in nor one slow run
    // decides it. With a floor of 5 ms the window may take up to 7 ms.
    window.met = median(window.parvel) <= 1.4 * median(window.floor);
    raw.met = median(raw.parvel) <= 1.1 * median(raw.floor);
    if (!tlsWindow.parvel.isEmpty())
        tlsWindow.met = median(tlsWindow.parvel) <= 1.2 * median(tlsWindow.floor);
    for (Row *row : {&window, &raw, &polling, &tlsWindow, &tlsRaw}) {
        row->notes = QStringLiteral("a run: the median of %1 hand-ins in one login, each from reading the file to the verdict")
                         .arg(m_settings.handinsPerRun);
        m_rows << *row;
    }
}

// A hand-in from home: the window through a relay that delays each direction, to
// parvel-server that announces it needs no "#SYNC" and takes the stream right behind its
// PUT, and to the same server told to announce nothing, which the window then paces five
// lines a round trip. The floor is the least a hand-in can cost at that delay: the raw
// client's PUT and its whole stream in one send, through the same relay to the floor server,
// so one round trip, the bytes at the relay's speed and the floor server's store.
void Bench::remoteHandins()
{
    // Paced, a hand-in takes 641 round trips: at 50 ms half a minute, so fewer of them.
    const int plainRuns = m_settings.quick ? 1 : 3;
    say(QStringLiteral("hand-ins of %1 bytes through a delay relay: %2 runs of %3 announced, %4 of one paced")
            .arg(HandinSize).arg(m_settings.runs).arg(m_settings.handinsPerRun).arg(plainRuns));
    // Many files, beyond the quotas' defaults; each server its own folder, so that no name is
    // handed in twice.
    const QStringList noQuota{QStringLiteral("--max-bytes"), QStringLiteral("0"), QStringLiteral("--max-files"),
                              QStringLiteral("0")};
    Server announced = startParvelServer(cache(QStringLiteral("users-bench")), work(QStringLiteral("remote-root")),
                                         work(QStringLiteral("parvel-server-remote.log")), noQuota);
    Server plain = startParvelServer(cache(QStringLiteral("users-bench")), work(QStringLiteral("remote-plain-root")),
                                     work(QStringLiteral("parvel-server-remote-plain.log")),
                                     noQuota + QStringList{QStringLiteral("--no-extensions")});
    Server floor = startFloorServer(work(QStringLiteral("floor-root")));
    // The limit of 300 s leaves room for the slowest case: 641 round trips at 50 ms are about 32 s
    // for a single paced file.
    auto handIn = [&](const QString &program, const QString &mode, quint16 port, const QStringList &files) {
        return run(bin(program), QStringList{mode, QString::number(port), BenchUser, BenchPassword} + files, 300,
                   QStringLiteral("handin"));
    };
    // Each direction is delayed, so these give round trips of 10 and 50 ms. The three servers stay
    // up for both, while the relays are started again, since the delay is fixed when a relay
    // starts.
    for (const int oneWay : {5, 25}) {
        const int roundTrip = 2 * oneWay;
        Server toAnnounced = startRelay(announced.port, oneWay);
        Server toPlain = startRelay(plain.port, oneWay);
        Server toFloor = startRelay(floor.port, oneWay);
        const QString floorText = QStringLiteral("floor: raw client, PUT and the whole stream at once → relay → floor server");
        Row fast{QStringLiteral("hand-in 100 KB at %1 ms round trip: window → relay → parvel-server, sending ahead (%2)")
                     .arg(roundTrip).arg(floorText),
                 QStringLiteral("ms"), {}, {}, {}, {}, {}, 0};
        Row paced{QStringLiteral("hand-in 100 KB at %1 ms round trip: window → relay → parvel-server --no-extensions, "
                                 "paced (%2)").arg(roundTrip).arg(floorText),
                  QStringLiteral("ms"), {}, {}, QStringLiteral("reference: the plain pacing, no target"), {}, {}, 0};
        for (int r = 0; r < m_settings.runs; ++r) {
            const QString folder = work(QStringLiteral("remote/%1-%2").arg(roundTrip).arg(r));
            // The seed joins the delay and the run: 1100 to 1106 for 10 ms and 1500 to 1506 for 50
            // ms. The names therefore do not meet on the server, which serves both delays.
            const QStringList files = handinFiles(folder, m_settings.handinsPerRun, quint32(1000 + roundTrip * 10 + r));
            medianOf(handIn(QStringLiteral("bench_window"), QStringLiteral("handin"), toAnnounced.port, files), fast,
                     fast.parvel);
            const std::optional<QStringList> floorRun =
                handIn(QStringLiteral("floor_client"), QStringLiteral("handin-ahead"), toFloor.port, files);
            medianOf(floorRun, fast, fast.floor);
            // Only one file for the paced window, because of its time. It may carry a name already
            // handed in above, since this server has a root of its own. The floor run is used
            // again instead of being measured a second time.
            if (r < plainRuns) {
                medianOf(handIn(QStringLiteral("bench_window"), QStringLiteral("handin"), toPlain.port, files.mid(0, 1)),
                         paced, paced.parvel);
                medianOf(floorRun, paced, paced.floor);
            }
        }
        stop(toAnnounced);
        stop(toPlain);
        stop(toFloor);
        // The aim: a hand-in from home as fast as the link allows.
        if (roundTrip == 50) {
            fast.target = QStringLiteral("≤ 1.5×");
            fast.met = median(fast.parvel) <= 1.5 * median(fast.floor);
        } else {
            fast.target = QStringLiteral("reference, the target is at 50 ms");
        }
        fast.notes = QStringLiteral("a run: the median of %1 hand-ins in one login, from SendFile to the verdict; "
                                    "a round trip alone is %2 ms")
                         .arg(m_settings.handinsPerRun).arg(roundTrip);
        paced.notes = QStringLiteral("a run: one hand-in, 641 batches, each waiting for its .SYNC; %1 runs").arg(plainRuns);
        m_rows << fast << paced;
    }
    stop(announced);
    stop(plain);
    stop(floor);
}

// A whole session from home through TLS (connect, the handshake, the login and its listing,
// a class and its listing, one hand-in of 100 KB, its verdict and the listing after it),
// counted in round trips: its time through a relay of 50 ms round trip less its time with no
// relay, over 50 ms. The terminal client knows the class before it connects, and so sends
// it, with the listing, behind the credentials; the window learns it from the user after the
// login. Against the same server told to announce nothing: the plain protocol's steps,
// five lines a round trip.
void Bench::remoteSessions()
{
    // The delay is given to the relay one way and used in the formula as a round trip, so both
    // come from one constant. If they were set apart, the count of round trips would be wrong
    // without any error.
    constexpr int OneWay = 25;
    constexpr int RoundTrip = 2 * OneWay;
    const int runs = m_settings.quick ? 3 : m_settings.runs;
    say(QStringLiteral("whole sessions through TLS at %1 ms round trip: %2 runs").arg(RoundTrip).arg(runs));
    const QStringList noQuota{QStringLiteral("--max-bytes"), QStringLiteral("0"), QStringLiteral("--max-files"),
                              QStringLiteral("0")};
    Server announced = startParvelServer(cache(QStringLiteral("users-session")), work(QStringLiteral("session-root")),
                                         work(QStringLiteral("parvel-server-session.log")), noQuota + tlsArguments());
    Server plain = startParvelServer(cache(QStringLiteral("users-session")), work(QStringLiteral("session-plain-root")),
                                     work(QStringLiteral("parvel-server-session-plain.log")),
                                     noQuota + tlsArguments() + QStringList{QStringLiteral("--no-extensions")});
    Server toAnnounced = startRelay(announced.port, OneWay);
    Server toPlain = startRelay(plain.port, OneWay);
    const QStringList throughTls{QStringLiteral("--tls"), trustFile()};
    // Gives the milliseconds of one whole session. The class is passed on each call, since the
    // account in users-session belongs to two classes and one of them has to be chosen.
    auto session = [&](const QString &mode, quint16 port, const QString &file) -> std::optional<double> {
        const std::optional<QStringList> fields =
            run(bin(QStringLiteral("bench_window")),
                throughTls + QStringList{mode, QString::number(port), BenchUser, BenchPassword, QStringLiteral("BENCH"), file},
                300, QStringLiteral("session"));
        return fields ? std::optional(fields->first().toDouble()) : std::nullopt;
    };
    // One row together with what is needed to measure it. server and relay point to the local
    // variables above, which outlive the list. near holds the times without the relay, which
    // appear in the notes only; the row itself holds round trips.
    struct Kind
    {
        Row row;
        QString mode;
        Server *server;
        Server *relay;
        int runs;
        QList<double> near;
    };
    QList<Kind> kinds{
        {Row{QStringLiteral("whole session through TLS at %1 ms round trip: parvel submit → relay → parvel-server, "
                            "sending ahead").arg(RoundTrip),
             QStringLiteral("round trips"), {}, {}, QStringLiteral("≤ 4.5"), {}, {}, 0},
         QStringLiteral("submit"), &announced, &toAnnounced, runs, {}},
        {Row{QStringLiteral("whole session through TLS at %1 ms round trip: window → relay → parvel-server, "
                            "sending ahead").arg(RoundTrip),
             QStringLiteral("round trips"), {}, {}, QStringLiteral("reference, no target"), {}, {}, 0},
         QStringLiteral("session"), &announced, &toAnnounced, runs, {}},
        {Row{QStringLiteral("whole session through TLS at %1 ms round trip: window → relay → parvel-server "
                            "--no-extensions, paced").arg(RoundTrip),
             QStringLiteral("round trips"), {}, {}, QStringLiteral("reference: the plain protocol, no target"), {}, {}, 0},
         QStringLiteral("session"), &plain, &toPlain, 1, {}},
    };
    for (int r = 0; r < runs; ++r) {
        for (qsizetype k = 0; k < kinds.size(); ++k) {
            Kind &kind = kinds[k];
            // The paced session is measured once, the other two in each round, so the slow kind
            // does not stretch the group.
            if (r >= kind.runs)
                continue;
            // Names of their own: the window asks before it overwrites a hand-in.
            const QStringList files = handinFiles(work(QStringLiteral("session/%1-%2").arg(k).arg(r)), 2,
                                                  quint32(5000 + r * 10 + k));
            const std::optional<double> direct = session(kind.mode, kind.server->port, files[0]);
            const std::optional<double> far = session(kind.mode, kind.relay->port, files[1]);
            // The figure is a difference, so it needs both times. If either session failed, the
            // pair is dropped and counted as one failure.
            if (!direct || !far) {
                ++kind.row.failures;
                continue;
            }
            kind.near << *direct;
            // Work that does not depend on distance, such as hashing the password, is in both
            // times and falls out of the difference. 260 ms through the relay and 60 ms without it
            // give 200 / 50 = 4 round trips.
            kind.row.parvel << (*far - *direct) / RoundTrip;
        }
    }
    for (Kind &kind : kinds) {
        kind.row.notes = QStringLiteral("(time through the relay − time with none) / %1 ms; with none it took %2 ms")
                             .arg(RoundTrip).arg(figure(median(kind.near)));
        // Only the terminal client has a target. The check for an empty list is needed because the
        // median of no figures is 0, which would pass as below 4.5.
        if (kind.mode == QLatin1String("submit") && !kind.row.parvel.isEmpty())
            kind.row.met = median(kind.row.parvel) <= 4.5;
        m_rows << kind.row;
    }
    stop(toAnnounced);
    stop(toPlain);
    stop(announced);
    stop(plain);
}

// For each file a round has three downloads: the window in plain text, the floor client, and the
// window through TLS. The first and the last use the same server on its two listeners. The plain
// window run is the measured value of one row and the floor of the other.
void Bench::downloads()
{
    Server parvel = startParvelServer(cache(QStringLiteral("users-bench")), work(QStringLiteral("parvel-root")),
                                      work(QStringLiteral("parvel-server-download.log")), tlsArguments());
    Server floor = startFloorServer(work(QStringLiteral("floor-root")));
    for (const auto &entry : m_bigFiles) {
        // Named copies: a lambda below uses the name, and C++20 compilers differ on capturing bindings.
        const QString name = entry.first;
        const qint64 size = entry.second;
        const bool big = size >= (1LL << 30);
        // The three figures for the large file are fewer than the other rows have, so the notes
        // say how many there were.
        const int runs = big ? m_settings.bigRuns : m_settings.runs;
        // Today's download is slow: a run that reaches its cap reports the pace up to there.
        const int cap = m_settings.quick ? 5 : big ? 30 : 20;
        say(QStringLiteral("download of %1: %2 runs, each at most %3 s").arg(name).arg(runs).arg(cap));
        const QString amount = size >= (1LL << 30) ? QStringLiteral("%1 GB").arg(size >> 30) : QStringLiteral("%1 MB").arg(size >> 20);
        Row row{QStringLiteral("download %1: window ← parvel-server (floor: decoder ← floor server)").arg(amount),
                QStringLiteral("MB/s hex"), {}, {}, QStringLiteral("≥ 0.6×"), {}, {}, 0};
        Row tlsRow{QStringLiteral("download %1 through TLS: window ← parvel-server (floor: the same in plain text)").arg(amount),
                   QStringLiteral("MB/s hex"), {}, {}, QStringLiteral("≥ 0.7×"), {}, {}, 0};
        // Memory and cap counts are gathered beside the rows, because they go into the notes and
        // take no part in the verdict.
        QList<double> peaks;
        QList<double> growths;
        QList<double> floorPeaks;
        QList<double> tlsPeaks;
        int capped = 0;
        int tlsCapped = 0;
        const QString target = work(QStringLiteral("download.bin"));
        // The window and the floor fetch the same file with the same cap.
        auto fetch = [&](const QString &program, quint16 port, Row &into, const QStringList &tls = {}) {
            const auto fields = run(bin(program),
                                    tls + QStringList{QStringLiteral("download"), QString::number(port), BenchUser,
                                                      BenchPassword, name, target, QString::number(cap)},
                                    cap + 120, QStringLiteral("download"));
            QFile::remove(target);
            if (!fields)
                ++into.failures;
            return fields;
        };
        for (int r = 0; r < runs; ++r) {
            if (const auto window = fetch(QStringLiteral("bench_window"), parvel.plainPort, row)) {
                // The fields are the bytes received, the seconds, whether the cap stopped the run
                // (1 or 0), the peak memory and the memory before the download, both in KB. The
                // rate is that of the hex text on the wire: 10 MB are 21626880 characters, and in
                // 0.5 s that makes 43.3 MB/s. A capped run counts the bytes it got by then, so its
                // rate still holds.
                row.parvel << hexBytes((*window)[0].toLongLong()) / (*window)[1].toDouble() / 1e6;
                // Added only when the plain run succeeded, and always the figure just measured, so
                // that both runs of the TLS comparison come from the same round.
                tlsRow.floor << row.parvel.last();
                capped += (*window)[2].toInt();
                peaks << (*window)[3].toDouble() / 1024;
                // Peak less starting memory, so that what the window needs before the download is
                // not counted as growth.
                growths << ((*window)[3].toDouble() - (*window)[4].toDouble()) / 1024;
            }
            if (const auto floorRun = fetch(QStringLiteral("floor_client"), floor.port, row)) {
                row.floor << hexBytes((*floorRun)[0].toLongLong()) / (*floorRun)[1].toDouble() / 1e6;
                floorPeaks << (*floorRun)[3].toDouble() / 1024;
            }
            if (const auto window = fetch(QStringLiteral("bench_window"), parvel.port, tlsRow,
                                          {QStringLiteral("--tls"), trustFile()})) {
                tlsRow.parvel << hexBytes((*window)[0].toLongLong()) / (*window)[1].toDouble() / 1e6;
                tlsCapped += (*window)[2].toInt();
                tlsPeaks << (*window)[3].toDouble() / 1024;
            }
        }
        // Here more is better, so the comparison runs the other way than for the rows in
        // milliseconds: with a floor of 100 MB/s the window has to reach 60.
        row.met = median(row.parvel) >= 0.6 * median(row.floor);
        if (!tlsRow.parvel.isEmpty())
            tlsRow.met = median(tlsRow.parvel) >= 0.7 * median(tlsRow.floor);
        tlsRow.notes = QStringLiteral("peak RSS %1 MB").arg(figure(median(tlsPeaks)));
        if (big)
            tlsRow.notes += QStringLiteral("; %1 runs only").arg(runs);
        // The remark warns the reader that the rate then covers the beginning of the file and not
        // all of it.
        if (tlsCapped)
            tlsRow.notes += QStringLiteral("; %1 of %2 runs stopped at their %3 s cap").arg(tlsCapped).arg(runs).arg(cap);
        row.notes = QStringLiteral("peak RSS %1 MB (grew %2 MB while downloading), floor %3 MB")
                        .arg(figure(median(peaks)), figure(median(growths)), figure(median(floorPeaks)));
        if (big)
            row.notes += QStringLiteral("; %1 runs only").arg(runs);
        if (capped)
            row.notes += QStringLiteral("; %1 of %2 window runs stopped at their %3 s cap").arg(capped).arg(runs).arg(cap);
        m_rows << row << tlsRow;
    }
    stop(parvel);
    stop(floor);
}

// Names of mixed case and varied length, so that the case-blind order has work to do.
QList<QByteArray> listingRows(int count)
{
    // The count is the seed, so a listing of the same size has the same rows on each start of the
    // program.
    QRandomGenerator random{quint32(count)};
    QList<QByteArray> rows;
    rows.reserve(count);
    static constexpr char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
    for (int i = 0; i < count; ++i) {
        QByteArray name;
        // Between 8 and 31 characters, as bounded(24) gives 0 to 23.
        const int length = 8 + int(random.bounded(24));
        for (int c = 0; c < length; ++c)
            name += Letters[random.bounded(int(sizeof Letters - 1))];
        // The index at the end makes each name unique, even if the random letters should repeat or
        // differ only in case.
        name += '-' + QByteArray::number(i) + ".txt";
        // A row is a quoted name, the size and a quoted time, separated by commas. Sizes go from 0
        // to 102400.
        rows << '"' + name + "\"," + QByteArray::number(random.bounded(102401)) + ",\"2024-05-17 14:03:52\"";
    }
    return rows;
}

// Measures the same window twice on the same rows, once in random order and once sorted, so the
// ratio shows what the order costs. The sizes must stay in rising order, since each row is judged
// against the one before it.
void Bench::listings()
{
    double previousPerThousand = 0;
    for (const int count : {1000, 10000, 50000}) {
        say(QStringLiteral("listing of %1 rows: %2 runs").arg(count).arg(m_settings.runs));
        QList<QByteArray> rows = listingRows(count);
        // The order comes from the global generator and so differs from one start to the next,
        // while the rows themselves stay the same.
        std::shuffle(rows.begin(), rows.end(), *QRandomGenerator::global());
        const QString shuffled = work(QStringLiteral("listing-%1-random").arg(count));
        const QString ordered = work(QStringLiteral("listing-%1-ordered").arg(count));
        // The shuffled file has to be written first: the sort changes rows in place just before
        // the second file is written. Both files thus hold exactly the same rows.
        for (const QString &path : {shuffled, ordered}) {
            if (path == ordered)
                std::sort(rows.begin(), rows.end(), [](const QByteArray &a, const QByteArray &b) {
                    // Without regard to case, so that "b.txt" comes before "C.txt"; by plain byte
                    // order the capital would come first.
                    return a.compare(b, Qt::CaseInsensitive) < 0;
                });
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            for (const QByteArray &row : rows)
                file.write(row + "\r\n");
        }
        Server randomServer = startFloorServer(work(QStringLiteral("floor-root")), {QStringLiteral("--listing"), shuffled});
        Server orderedServer = startFloorServer(work(QStringLiteral("floor-root")), {QStringLiteral("--listing"), ordered});
        Row row{QStringLiteral("listing %1k rows in random order: window (floor: the same rows in order)").arg(count / 1000),
                QStringLiteral("ms"), {}, {}, {}, {}, {}, 0};
        for (int r = 0; r < m_settings.runs; ++r) {
            // The two servers differ only in the file they serve. A failure on either side counts
            // against the one row.
            for (Server *server : {&randomServer, &orderedServer}) {
                const auto fields = run(bin(QStringLiteral("bench_window")),
                                        {QStringLiteral("listing"), QString::number(server->port), QString::number(count)},
                                        120, QStringLiteral("listing"));
                if (fields)
                    (server == &randomServer ? row.parvel : row.floor) << fields->first().toDouble();
                else
                    ++row.failures;
            }
        }
        stop(randomServer);
        stop(orderedServer);
        // Brings the three sizes to one measure. If 1000 rows take 20 ms and 10000 rows take 230
        // ms, the figures are 20 and 23; the limit is 1.25 × 20 = 25, so the second row meets its
        // target.
        const double perThousand = median(row.parvel) / (count / 1000.0);
        row.notes = QStringLiteral("%1 ms per 1k rows").arg(figure(perThousand));
        // Linear: the cost of a thousand rows does not grow with the size of the listing.
        if (previousPerThousand > 0) {
            row.target = QStringLiteral("linear: ≤ 1.25× the ms per 1k of the row above");
            row.met = perThousand <= 1.25 * previousPerThousand;
        } else {
            row.target = QStringLiteral("the reference for linearity");
        }
        previousPerThousand = perThousand;
        m_rows << row;
    }
}

// The kernel keeps the highest resident size of a process in the VmHWM line of its status file,
// such as "VmHWM:   12345 kB", from which this takes 12345. The file goes away with the process,
// so it must be read before the server is stopped. It returns 0 if the file or the line is not
// there.
long peakRssKilobytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.sliced(6).trimmed().split(' ').first().toLong();
    }
    return 0;
}

void Bench::load()
{
    // Plain has to come first: its time is stored in m_plainLoadSeconds and is the floor of the
    // HAProxy and TLS rows.
    for (const LoadKind kind : {LoadKind::Plain, LoadKind::Balanced, LoadKind::Tls, LoadKind::Siege, LoadKind::StaffPage})
        loadRow(kind);
    sharedStorageRows();
}

std::optional<std::pair<double, int>> Bench::balancedLoad(const std::pair<QString, QString> &roots, int clients,
                                                          const QString &name)
{
    std::vector<Server> servers;
    // The two instances get logs of their own, told apart by a and b, because each start reads its
    // ports out of its own log.
    for (const auto &[instance, root] : {std::pair{QStringLiteral("a"), roots.first}, std::pair{QStringLiteral("b"), roots.second}})
        servers.push_back(startParvelServer(cache(QStringLiteral("users-load")), root,
                                            work(QStringLiteral("parvel-server-%1-%2.log").arg(name, instance)),
                                            {QStringLiteral("--proxy-protocol")}));
    // Started after the servers, since its configuration needs the ports they were given.
    Server balancer = startBalancer({servers[0].port, servers[1].port});
    std::optional<std::pair<double, int>> result;
    // Without a balancer there is no load to run and the result stays empty; the two servers are
    // still stopped below.
    if (balancer.process) {
        // The client is given only the first root, so both roots must lead to the same stored
        // files: one folder twice, or two mounts of one volume.
        const auto fields = run(bin(QStringLiteral("floor_client")),
                                {QStringLiteral("load"), QString::number(balancer.port), roots.first, QStringLiteral("LOAD"),
                                 QString::number(clients)},
                                600, QStringLiteral("load"));
        // Field 0 is the total time in seconds and field 6 the number of files found intact. The
        // size is checked first, so that a short line counts as no result.
        if (fields && fields->size() >= 8)
            result = std::pair{(*fields)[0].toDouble(), (*fields)[6].toInt()};
        stop(balancer);
    }
    for (Server &server : servers)
        stop(server);
    return result;
}

// Each row runs the load once on a local root and once on the volume, each once: the
// volume is up for both rows, about 5 s to bring up.
void Bench::sharedStorageRows()
{
    say(QStringLiteral("two servers through HAProxy on two mounts of one GlusterFS volume, and on a local disk"));
    // A full run measures 50 and 200 clients. With --quick both numbers are 50, and removing the
    // duplicate leaves one row.
    QStringList sizes{QString::number(std::min(50, m_settings.loadClients)), QString::number(m_settings.loadClients)};
    sizes.removeDuplicates();
    const auto title = [](const QString &clients) {
        return QStringLiteral("%1 clients each log in and hand in a different 100 KB file through HAProxy to two "
                              "parvel-server instances, each on its own mount of one GlusterFS volume: total (floor: "
                              "the same on one local root)").arg(clients);
    };
    // Has to live until the volume has been taken down at the end, as the volume and its mounts
    // lie in this folder.
    QTemporaryDir volumeDir;
    QProcess volume;
    // Both outputs go into one, so that the reason shown for a skipped row holds what the script
    // said on either.
    volume.setProcessChannelMode(QProcess::MergedChannels);
    volume.start(QStringLiteral("bash"), {QStringLiteral(GLUSTER_VOLUME_SCRIPT), QStringLiteral("up"), volumeDir.path()});
    const bool up = volume.waitForFinished(180000) && volume.exitStatus() == QProcess::NormalExit && volume.exitCode() == 0;
    // The rows are still added, with the reason as their note and no verdict, so that the table
    // shows what was not measured. No failure is counted for them.
    if (!up) {
        const QString why = QStringLiteral("skipped: ") + QString::fromLocal8Bit(volume.readAll()).trimmed();
        say(QStringLiteral("  ") + why);
        for (const QString &clients : sizes)
            m_rows << Row{title(clients), QStringLiteral("s"), {}, {}, QStringLiteral("within 3× the local root"), {}, why, 0};
        return;
    }
    for (const QString &clients : sizes) {
        const QString name = QStringLiteral("gluster-%1").arg(clients);
        const QString local = work(name + QStringLiteral("-local-root"));
        // The same two servers and the same balancer as on the volume, but both on one local
        // folder. The difference between the two times is thus the storage and not the balancing.
        const auto onDisk = balancedLoad({local, local}, clients.toInt(), name + QStringLiteral("-local"));
        const auto onVolume = balancedLoad({QDir(volumeDir.path()).filePath(QStringLiteral("mount-a/") + name),
                                            QDir(volumeDir.path()).filePath(QStringLiteral("mount-b/") + name)},
                                           clients.toInt(), name);
        Row row{title(clients), QStringLiteral("s"), {}, {}, QStringLiteral("within 3× the local root, every file intact"),
                {}, {}, 0};
        // One side alone gives no comparison, so the row fails as a whole and neither time is
        // shown.
        if (!onDisk || !onVolume) {
            row.failures = 1;
            row.met = false;
        } else {
            row.parvel << onVolume->first;
            row.floor << onDisk->first;
            // Three things are asked at once: the time on the volume within three times the local
            // one, and no file missing or damaged on either side. With 2 s on the local root, 6 s
            // still pass.
            row.met = onVolume->first <= 3 * onDisk->first && onVolume->second == clients.toInt()
                && onDisk->second == clients.toInt();
            row.notes = QStringLiteral("%1 of %2 intact on the volume, %3 on the local root")
                            .arg(onVolume->second).arg(clients).arg(onDisk->second);
        }
        m_rows << row;
    }
    volume.start(QStringLiteral("bash"), {QStringLiteral(GLUSTER_VOLUME_SCRIPT), QStringLiteral("down"), volumeDir.path()});
    volume.waitForFinished(180000);
}

namespace {

// A member of staff looking at the class page over and over, each time on a new TLS
// connection (a browser's first look, handshake included), on a thread of its own so that
// it goes on while the load runs. Each time in milliseconds, from connecting to the page's
// last byte; a page not answered whole counts as a failure.
class StaffPagePoller
{
public:
    StaffPagePoller(quint16 port, QString trustFile) : m_port(port), m_trust(std::move(trustFile)) { }
    // A std::thread that is destroyed while still joinable ends the program, so the destructor
    // stops and joins it.
    ~StaffPagePoller() { stop(); }

    // Signs in, then looks until stop().
    void start()
    {
        m_thread = std::thread([this] {
            // The Content-Length is written by hand and must match the body, which is 28
            // characters long. Another name or password needs another number.
            const std::optional<QByteArray> signedIn = ask("POST /login HTTP/1.1\r\nHost: bench\r\nContent-Type: "
                                                           "application/x-www-form-urlencoded\r\nContent-Length: 28\r\n\r\n"
                                                           "user=staff&password=pw-staff");
            const qsizetype at = signedIn ? signedIn->indexOf("parvel_staff=") : -1;
            // Without a cookie there is nothing to look at. The failed sign-in is counted as one
            // failure, so it shows in the result although no look was made.
            if (at < 0) {
                ++m_failures;
                return;
            }
            // Takes the pair of name and value up to the semicolon and leaves out the attributes:
            // from "parvel_staff=abc; Path=/" it keeps "parvel_staff=abc", which is the form a
            // Cookie header needs.
            const QByteArray cookie = signedIn->mid(at, signedIn->indexOf(';', at) - at);
            while (!m_stop) {
                QElapsedTimer took;
                took.start();
                const std::optional<QByteArray> page = ask("GET /class/LOAD HTTP/1.1\r\nHost: bench\r\nCookie: " + cookie
                                                           + "\r\n\r\n");
                // The end tag is looked for as well as the status, so that a page cut short does
                // not pass as a quick answer.
                if (page && page->startsWith("HTTP/1.1 200") && page->contains("</html>"))
                    m_times.append(took.nsecsElapsed() / 1e6);
                else
                    ++m_failures;
                QThread::msleep(50);
            }
        });
    }
    // Waits for the look in progress to finish, and may therefore take a moment. After the join
    // the thread no longer touches m_times and m_failures, which is why they need no lock. A
    // second call does nothing more.
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // Read after stop().
    const QList<double> &times() const { return m_times; }
    int failures() const { return m_failures; }
    void clear()
    {
        m_times.clear();
        m_failures = 0;
        m_stop = false;
    }

private:
    // The whole answer to `request`, by its Content-Length.
    std::optional<QByteArray> ask(const QByteArray &request) const
    {
        QSslSocket socket;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Replaces the system's certificate authorities, so the connection succeeds only with the
        // certificate made for this run.
        tls.setCaCertificates(QSslCertificate::fromPath(m_trust));
        socket.setSslConfiguration(tls);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_port);
        if (!socket.waitForEncrypted(10000))
            return std::nullopt;
        socket.write(request);
        QByteArray answer;
        qsizetype headersEnd = -1;
        qint64 length = -1;
        while (socket.waitForReadyRead(10000)) {
            answer += socket.readAll();
            // Runs once, when the blank line after the headers has arrived. From then on
            // headersEnd and length stay as they are, and only the size of the answer is checked.
            if (headersEnd < 0 && (headersEnd = answer.indexOf("\r\n\r\n")) >= 0) {
                // The search is made in a copy in lower case, since header names may come in any
                // case; the positions are the same in both. The text searched for is 16 characters
                // long, hence the 16 when the number is cut out. Without the header the length is
                // 0 and the answer ends with its headers.
                const qsizetype field = answer.toLower().indexOf("content-length: ");
                length = field >= 0 ? answer.mid(field + 16, answer.indexOf('\r', field) - field - 16).toLongLong() : 0;
            }
            if (headersEnd >= 0 && answer.size() >= headersEnd + 4 + length)
                return answer;
        }
        return std::nullopt;
    }

    quint16 m_port;
    QString m_trust;
    std::thread m_thread;
    // Atomic because one thread sets it while the other reads it.
    std::atomic<bool> m_stop = false;
    QList<double> m_times;
    int m_failures = 0;
};

} // namespace

// The clients come from addresses of their own, as a course's students do. Through TLS the
// handshakes come in too, and the plain run is the floor; in a siege two attackers run all
// along, one account trying to hold 1000 logged-in connections and one address looping
// failed logins.
void Bench::loadRow(LoadKind kind)
{
    const int clients = m_settings.loadClients;
    const bool tls = kind == LoadKind::Tls;
    const bool siege = kind == LoadKind::Siege;
    const bool balanced = kind == LoadKind::Balanced;
    const bool staffPage = kind == LoadKind::StaffPage;
    const QString name = tls ? QStringLiteral("load-tls") : siege ? QStringLiteral("siege")
        : balanced ? QStringLiteral("load-haproxy") : staffPage ? QStringLiteral("load-staff") : QStringLiteral("load");
    say(QStringLiteral("%1 clients logging in and handing in at once%2: 1 run")
            .arg(clients)
            .arg(tls ? QStringLiteral(", through TLS") : siege ? QStringLiteral(", under siege")
                 : balanced ? QStringLiteral(", through HAProxy to two servers")
                 : staffPage ? QStringLiteral(", the staff page looked at all along") : QString()));
    // A folder for each kind, so that files stored by an earlier kind cannot be taken for those of
    // this one.
    const QString root = work(name + QStringLiteral("-root"));
    const QString balancedTitle = QStringLiteral("%1 clients each log in and hand in a different 100 KB file through "
                                                 "HAProxy to two parvel-server instances on one root: total (floor: "
                                                 "one parvel-server alone)").arg(clients);
    // Both servers on the same root; the clients reach them through the balancer only.
    std::vector<Server> servers;
    // Stays without a process unless the kind is Balanced; the code below tests for that.
    Server balancer;
    if (balanced) {
        for (const QString &instance : {QStringLiteral("a"), QStringLiteral("b")})
            servers.push_back(startParvelServer(cache(QStringLiteral("users-load")), root,
                                                work(QStringLiteral("parvel-server-%1-%2.log").arg(name, instance)),
                                                {QStringLiteral("--proxy-protocol")}));
        balancer = startBalancer({servers[0].port, servers[1].port});
        if (!balancer.process) {
            for (Server &server : servers)
                stop(server);
            say(QStringLiteral("  skipped: haproxy is not installed (Debian package haproxy)"));
            m_rows << Row{balancedTitle, QStringLiteral("s"), {}, {}, QStringLiteral("every file stored intact"), {},
                          QStringLiteral("skipped: haproxy is not installed (Debian package haproxy)"), 0};
            return;
        }
    } else {
        const QStringList staffArguments{QStringLiteral("--staff"), cache(QStringLiteral("staff-load")),
                                         QStringLiteral("--staff-listen"), QStringLiteral("127.0.0.1:0")};
        servers.push_back(startParvelServer(cache(QStringLiteral("users-load")), root,
                                            work(QStringLiteral("parvel-server-%1.log").arg(name)),
                                            tls ? tlsArguments() : staffPage ? tlsArguments() + staffArguments
                                                                             : QStringList()));
    }
    // The page's time alone first, as its floor, then while the clients hand in.
    std::optional<StaffPagePoller> poller;
    QList<double> idlePage;
    // The same poller is used twice. Two seconds without load give the floor; its times are copied
    // before clear() throws them away, and then it starts again, so that it is already looking
    // when the clients arrive.
    if (staffPage) {
        poller.emplace(servers[0].staffPort, trustFile());
        poller->start();
        QThread::sleep(2);
        poller->stop();
        idlePage = poller->times();
        poller->clear();
        poller->start();
    }
    const quint16 port = balanced ? balancer.port : servers[0].port;
    // Must fit the listener that port leads to: with tlsArguments() the first port speaks TLS, and
    // without them it is plain text.
    QStringList arguments = tls || staffPage ? QStringList{QStringLiteral("--tls"), trustFile()} : QStringList();
    arguments << QStringLiteral("load") << QString::number(port) << root << QStringLiteral("LOAD")
              << QString::number(clients);
    if (siege)
        arguments << QStringLiteral("siege");
    // The limit of 600 s covers the whole load, all clients together.
    const auto fields = run(bin(QStringLiteral("floor_client")), arguments, 600, QStringLiteral("load"));
    if (poller)
        poller->stop();
    // Read while the servers still run, as their entries in /proc vanish when they end. With two
    // servers this is the sum of both peaks, which need not have come at the same moment.
    long peak = 0;
    for (Server &server : servers) {
        peak += peakRssKilobytes(server.process->processId());
        stop(server);
    }
    long balancerPeak = 0;
    if (balancer.process) {
        balancerPeak = peakRssKilobytes(balancer.process->processId());
        stop(balancer);
    }
    QString title = QStringLiteral("%1 clients each log in and hand in a different 100 KB file: parvel-server, total").arg(clients);
    if (balanced)
        title = balancedTitle;
    else if (tls)
        title = QStringLiteral("%1 clients each log in through TLS, handshake included, and hand in a different "
                               "100 KB file: parvel-server, total (floor: the same in plain text)").arg(clients);
    else if (siege)
        title = QStringLiteral("%1 clients each log in and hand in a different 100 KB file while one account tries "
                               "to hold 1000 connections and one address loops failed logins: parvel-server, total")
                    .arg(clients);
    if (staffPage) {
        // A sorted copy, so that the percentile can be taken by position. With 200 looks the index
        // is 200 × 99 / 100 = 198, the second largest time; with fewer than 100 looks it is the
        // largest.
        std::vector<double> times(poller->times().cbegin(), poller->times().cend());
        std::sort(times.begin(), times.end());
        const double p99 = times.empty() ? 0 : times[std::min(times.size() - 1, times.size() * 99 / 100)];
        Row row{QStringLiteral("the staff page of the class (sign-in kept, a new TLS connection each look) while %1 "
                               "clients hand in: one look, median (floor: the same look with no load)").arg(clients),
                QStringLiteral("ms"), poller->times(), idlePage, QStringLiteral("p99 under 300 ms, every look answered"),
                {}, {}, poller->failures()};
        // A fast page is not enough: at least one look must have been made, none may have failed,
        // and the load must have stored a file for each client. Otherwise the page might have been
        // quick only because the server had little to do.
        row.met = !times.empty() && p99 < 300 && poller->failures() == 0 && fields && (*fields)[6].toInt() == clients;
        row.notes = QStringLiteral("%1 looks during the load, p99 %2 ms, %3 not answered whole; %4 of %5 hand-ins intact")
                        .arg(times.size()).arg(figure(p99)).arg(poller->failures())
                        .arg(fields && fields->size() >= 8 ? (*fields)[6] : QStringLiteral("?")).arg(clients);
        m_rows << row;
        return;
    }
    Row row{title, QStringLiteral("s"), {}, {}, QStringLiteral("every file stored intact"), {}, {}, 0};
    // A siege adds three fields about the two attackers, read further down, so its line must have
    // 11 fields where the others need 8.
    if (!fields || fields->size() < (siege ? 11 : 8)) {
        row.failures = 1;
        row.met = false;
        m_rows << row;
        return;
    }
    row.parvel << (*fields)[0].toDouble();
    if (kind == LoadKind::Plain)
        m_plainLoadSeconds = row.parvel.first();
    else if ((tls || balanced) && m_plainLoadSeconds > 0)
        row.floor << m_plainLoadSeconds;
    const int intact = (*fields)[6].toInt();
    const int failed = (*fields)[7].toInt();
    row.met = intact == clients;
    // The call with six strings fills %1 to %6 at once, and the later ones take the lowest number
    // left, so intact, clients and failed land in %7, %8 and %9. The order of these calls must
    // follow the text.
    row.notes = QStringLiteral("login p50 %1 / p99 %2 ms; hand-in p50 %3 / p99 %4 ms; an idle user's SYNC "
                               "stalled up to %5 ms; server peak RSS %6 MB; %7 of %8 intact, %9 clients failed")
                    .arg(figure((*fields)[1].toDouble()), figure((*fields)[2].toDouble()), figure((*fields)[3].toDouble()),
                         figure((*fields)[4].toDouble()), figure((*fields)[5].toDouble()), figure(peak / 1024.0))
                    .arg(intact).arg(clients).arg(failed);
    if (siege)
        row.notes += QStringLiteral("; the hoarder held %1 connections of %2 logins tried, the guesser made %3 tries")
                         .arg((*fields)[8], (*fields)[9], (*fields)[10]);
    if (balanced) {
        // Changes the wording to fit the sum of two servers; it only works as long as the text
        // above contains exactly these words.
        row.notes.replace(QStringLiteral("server peak RSS"), QStringLiteral("servers' peak RSS together"));
        row.notes += QStringLiteral("; HAProxy peak RSS %1 MB. On %2 cores this is the balancer's cost, not a gain: "
                                    "both servers hash on the cores one had; the gain comes with a machine for each")
                         .arg(figure(balancerPeak / 1024.0))
                         .arg(QThread::idealThreadCount());
    }
    m_rows << row;
}

// The rush before a deadline: students each from an address of their own press Connect in
// the last seconds before the class closes, log in (behind the queue of password checks,
// real yescrypt hashes on this machine's cores) and hand in. What counts is whether anyone
// who pressed Connect in time was judged late, and how long a student waits for the verdict.
void Bench::deadlineRushes()
{
    // At most RushClients, since prepare() made that many accounts and no more.
    const int students = m_settings.quick ? 60 : RushClients;
    struct Rush
    {
        QString name;
        qint64 firstMs; // before the closing time, the first student's Connect
        qint64 lastMs;  // and the last one's
        QString what;
    };
    // In the first rush the students arrive spread over the 4 s before the closing time, in the
    // second all at the same moment. The spread one shows a steady queue, the other the longest
    // queue this number can cause.
    const QList<Rush> rushes{
        {QStringLiteral("rush-spread"), 4000, 0,
         QStringLiteral("%1 students press Connect over the last 4 s before the class closes, each logs in and hands "
                        "in 10 KB: those who pressed in time judged late").arg(students)},
        {QStringLiteral("rush-at-once"), 2000, 2000,
         QStringLiteral("%1 students press Connect at once 2 s before the class closes, each logs in and hands in "
                        "10 KB: those judged late").arg(students)},
    };
    for (const Rush &rush : rushes) {
        // The next whole minute at least 15 s away: the classes file's times are minutes.
        QDateTime closes = QDateTime::currentDateTime().addSecs(15);
        // Drops the seconds and goes to the next minute. At 12:00:40 the sum is 12:00:55, cut to
        // 12:00 and raised to 12:01, 20 s away; at 12:00:50 it is 12:01:05, then 12:02, 70 s away.
        // There are thus between 15 and 75 s in which to start the server and get ready.
        closes = QDateTime(closes.date(), QTime(closes.time().hour(), closes.time().minute())).addSecs(60);
        say(QStringLiteral("%1: %2 students at a deadline, the class closing at %3: 1 run")
                .arg(rush.name).arg(students).arg(closes.toString(QStringLiteral("HH:mm"))));
        const QString classes = work(rush.name + QStringLiteral("-classes"));
        QFile file(classes);
        if (!file.open(QIODevice::WriteOnly)
            || file.write("RUSH closes " + closes.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm")).toLatin1() + '\n') < 0)
            giveUp(QStringLiteral("cannot write ") + classes);
        file.close();
        Server server = startParvelServer(cache(QStringLiteral("users-rush")), work(rush.name + QStringLiteral("-root")),
                                          work(QStringLiteral("parvel-server-%1.log").arg(rush.name)),
                                          {QStringLiteral("--classes"), classes});
        const auto fields = run(bin(QStringLiteral("floor_client")),
                                {QStringLiteral("rush"), QString::number(server.port), QString::number(students),
                                 QString::number(closes.toMSecsSinceEpoch()), QString::number(rush.firstMs),
                                 QString::number(rush.lastMs)},
                                120, QStringLiteral("rush"));
        stop(server);
        Row row{rush.what, QString(), {}, {}, QStringLiteral("0"), {}, {}, 0};
        if (!fields || fields->size() < 6) {
            row.failures = 1;
            row.met = false;
            m_rows << row;
            continue;
        }
        // The line gives the number who pressed in time, the number judged late and the number
        // that failed otherwise, then three times in milliseconds.
        const int inTime = (*fields)[0].toInt();
        const int late = (*fields)[1].toInt();
        const int failed = (*fields)[2].toInt();
        row.parvel << late;
        // Failures count too, since a student whose hand-in broke off was not judged late but has
        // no verdict either.
        row.met = late == 0 && failed == 0;
        row.notes = QStringLiteral("%1 of %2 pressed Connect in time; Connect to verdict p50 %3 / p99 %4 ms; login p99 "
                                   "%5 ms; %6 failed otherwise")
                        .arg(inTime).arg(students)
                        .arg(figure((*fields)[3].toDouble()), figure((*fields)[4].toDouble()),
                             figure((*fields)[5].toDouble()))
                        .arg(failed);
        m_rows << row;
    }
}

// A course's roster of as many students as the load row has clients, imported at once,
// against the same accounts made with one adduser call each (about 29 s for 200).
void Bench::importRoster()
{
    const int students = m_settings.loadClients;
    say(QStringLiteral("importing a roster of %1 students: 1 run").arg(students));
    // A header line, then one line for each student. The classes stand in quotes because the comma
    // between them would otherwise start a new column.
    QByteArray roster = "user,full name,classes\n";
    for (int i = 1; i <= students; ++i)
        roster += QStringLiteral("student%1,Student %1,\"CS101,CS202\"\n").arg(i, 3, 10, QLatin1Char('0')).toUtf8();
    QFile rosterFile(work(QStringLiteral("roster.csv")));
    if (!rosterFile.open(QIODevice::WriteOnly) || rosterFile.write(roster) != roster.size())
        giveUp(QStringLiteral("cannot write ") + rosterFile.fileName());
    rosterFile.close();

    QElapsedTimer clock;
    // Started before the process, so that the time includes its start as well as the hashing and
    // the writing.
    clock.start();
    QProcess import;
    import.start(m_server, {QStringLiteral("import"), work(QStringLiteral("users-import")), rosterFile.fileName(),
                            QStringLiteral("--passwords"), work(QStringLiteral("passwords-import.csv"))});
    const bool done = import.waitForFinished(300000) && import.exitStatus() == QProcess::NormalExit
        && import.exitCode() == 0;
    const double seconds = double(clock.elapsed()) / 1000;
    Row row{QStringLiteral("import a roster of %1 students: parvel-server import").arg(students), QStringLiteral("s"),
            {}, {}, QStringLiteral("seconds, not one hashing time per student in a row"), {}, {}, 0};
    if (!done) {
        say(QStringLiteral("  import failed: ") + QString::fromLocal8Bit(import.readAllStandardError()).trimmed());
        row.failures = 1;
        row.met = false;
    } else {
        row.parvel << seconds;
        // A fixed limit of 10 s, whatever the number of students and cores.
        row.met = seconds < 10;
        row.notes = QStringLiteral("hashed on %1 cores; a loop of adduser calls takes about 29 s for 200")
                        .arg(QThread::idealThreadCount());
    }
    m_rows << row;
}

// Runs last, when the groups have filled m_rows, and writes a Markdown table. Skipped and failed
// rows appear in it as well, with dashes for the figures they lack.
void Bench::print(double seconds) const
{
    QString loadAverage;
    QFile loadFile(QStringLiteral("/proc/loadavg"));
    if (loadFile.open(QIODevice::ReadOnly))
        loadAverage = QString::fromLatin1(loadFile.readAll()).section(u' ', 0, 2);
    QTextStream out(stdout);
    out << "\nParvel against its floor, " << QDateTime::currentDateTime().toString(Qt::ISODate) << ", "
        << QThread::idealThreadCount() << " cores, load average " << loadAverage << " at the end, "
        << m_settings.runs << " interleaved runs a row unless stated" << (m_settings.quick ? " (--quick)" : "") << "\n\n";
    const QStringList header{QStringLiteral("what"), QStringLiteral("Parvel median"), QStringLiteral("spread (min–max)"),
                             QStringLiteral("floor median"), QStringLiteral("ratio"), QStringLiteral("target"),
                             QStringLiteral("result"), QStringLiteral("notes")};
    QList<QStringList> lines{header};
    for (const Row &row : m_rows) {
        const bool any = !row.parvel.isEmpty();
        // With no figures both iterators are the end of the list and must not be read. The spread
        // below reads them only when there is more than one figure.
        const auto [low, high] = any ? std::minmax_element(row.parvel.begin(), row.parvel.end())
                                     : std::pair(row.parvel.end(), row.parvel.end());
        QString notes = row.notes;
        if (row.failures)
            notes += QStringLiteral("; %1 runs failed").arg(row.failures);
        // The cells stand in the order of the header above, so a new column has to be added in
        // both places. A ratio needs figures on both sides; whether a high one is good depends on
        // the unit, milliseconds or MB/s.
        lines << QStringList{
            row.what,
            any ? figure(median(row.parvel)) + u' ' + row.unit : QStringLiteral("—"),
            row.parvel.size() > 1 ? figure(*low) + QStringLiteral("–") + figure(*high) : QStringLiteral("—"),
            row.floor.isEmpty() ? QStringLiteral("—") : figure(median(row.floor)) + u' ' + row.unit,
            any && !row.floor.isEmpty() ? QString::number(median(row.parvel) / median(row.floor), 'f', 2) + QStringLiteral("×")
                                        : QStringLiteral("—"),
            row.target.isEmpty() ? QStringLiteral("—") : row.target,
            row.met ? (*row.met ? QStringLiteral("met") : QStringLiteral("not met")) : QStringLiteral("—"),
            notes};
    }
    for (const QStringList &cells : lines) {
        out << "| " << cells.join(QStringLiteral(" | ")) << " |\n";
        // cells is a reference into the list, so comparing addresses finds the first line without
        // a counter. Markdown needs the row of dashes right below the header.
        if (&cells == &lines.first())
            out << QStringLiteral("|---").repeated(cells.size()) << "|\n";
    }
    out << "\nfinished in " << qRound(seconds) << " s\n";
}

} // namespace

int main(int argc, char *argv[])
{
    // Needed before Bench is built, whose paths start from the program's folder, and for QProcess.
    QCoreApplication app(argc, argv);
    Settings settings;
    const QStringList arguments = app.arguments().mid(1);
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        // The smaller run: 3 rounds of 5 hand-ins and 50 clients. Single groups look at quick as
        // well, to leave out the 1 GB file or to take fewer sessions.
        if (arguments[i] == QStringLiteral("--quick")) {
            settings.quick = true;
            settings.runs = 3;
            settings.handinsPerRun = 5;
            settings.loadClients = 50;
        } else if (arguments[i] == QStringLiteral("--only") && i + 1 < arguments.size()) {
            settings.only = arguments[++i].split(u',');
        } else {
            giveUp(QStringLiteral("usage: bench_table [--quick] [--only handins,remote,downloads,listings,load,deadline,import]"));
        }
    }
    // Started before prepare(), so the total printed at the end includes the time for accounts and
    // files when they had to be made.
    QElapsedTimer timer;
    timer.start();
    Bench bench(settings);
    bench.prepare();
    if (settings.includes(QStringLiteral("handins")))
        bench.handins();
    if (settings.includes(QStringLiteral("remote"))) {
        bench.remoteHandins();
        bench.remoteSessions();
    }
    if (settings.includes(QStringLiteral("downloads")))
        bench.downloads();
    if (settings.includes(QStringLiteral("listings")))
        bench.listings();
    if (settings.includes(QStringLiteral("load")))
        bench.load();
    if (settings.includes(QStringLiteral("deadline")))
        bench.deadlineRushes();
    if (settings.includes(QStringLiteral("import")))
        bench.importRoster();
    bench.print(double(timer.elapsed()) / 1000);
    // A target that was not met does not change the exit code; the verdicts stand in the table
    // only.
    return 0;
}
