#include "glustervolume.h"
#include "server/storage/folderlock.h"
#include "server/storage/quota.h"
#include "server/storage/readergroup.h"
#include "server/storage/sharedroot.h"
#include "server/storage/storage.h"
#include "server/storage/submissions.h"
#include "server/storage/versions.h"

#include <QDir>
#include <QScopeGuard>
#include <QSet>
#include <QRegularExpression>
#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace server;
using namespace std::chrono_literals;

namespace {

// The tests run twice (tests/server/CMakeLists.txt): once as they find the file system, and
// once with every upload named from its start, as on NFS, which has no O_TMPFILE.
bool namedUploads()
{
    static const bool named = qEnvironmentVariableIntValue("PARVEL_TEST_NAMED_UPLOADS") != 0;
    return named;
}

std::unique_ptr<Storage> makeStorage(const QString &root)
{
    auto storage = std::make_unique<Storage>(root);
    storage->setUnnamedTemporaryFiles(!namedUploads());
    return storage;
}

// While set, fsync() of a folder fails as a failing disk makes it fail (below).
std::atomic<bool> g_folderSyncFails{false};
// While above 0, that many opens of a file for reading fail with g_openError, as an open on
// GlusterFS or NFS of a name another machine has just renamed a new file to fails (ESTALE,
// or ENOENT with the client's caches on).
std::atomic<int> g_failingOpens{0};
std::atomic<int> g_openError{ESTALE};
// While set, opens for appending fail the same way.
std::atomic<bool> g_failAppends{false};
// While set, write() counts its calls.
std::atomic<bool> g_countWrites{false};
std::atomic<int> g_writes{0};

} // namespace

extern "C" ssize_t write(int fd, const void *bytes, size_t size)
{
    using Write = ssize_t (*)(int, const void *, size_t);
    static const auto real = reinterpret_cast<Write>(::dlsym(RTLD_NEXT, "write"));
    if (g_countWrites)
        ++g_writes;
    return real(fd, bytes, size);
}

// The storage's openat() calls come here first, as its fsync() calls below.
extern "C" int openat(int folder, const char *path, int flags, ...)
{
    using OpenAt = int (*)(int, const char *, int, ...);
    static const auto real = reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, "openat"));
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(arguments, unsigned)) : 0;
    va_end(arguments);
    const bool reading = (flags & O_ACCMODE) == O_RDONLY && !(flags & (O_CREAT | O_DIRECTORY));
    if ((reading || (g_failAppends && (flags & O_APPEND))) && g_failingOpens > 0) {
        --g_failingOpens;
        errno = g_openError;
        return -1;
    }
    return real(folder, path, flags, mode);
}

// The storage's fsync() calls come here first: this program's own symbol is found before
// the C library's.
extern "C" int fsync(int fd)
{
    using Fsync = int (*)(int);
    static const auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
    struct stat status{};
    if (g_folderSyncFails && ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

class TestStorage final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void names_data();
    void names();
    void commitReplacesTheOldFile();
    void handInsAreCounted();
    void failedUploadKeepsTheOldFile();
    void listingIsInNameOrderAndShowsOnlyWhatCanTravel();
    void uploadsAreNamedOnlyWithoutUnnamedFiles();
    void sweepRemovesOnlyWhatNoServerIsWriting_data();
    void sweepRemovesOnlyWhatNoServerIsWriting();
    void secondServersStartKeepsAnUploadInFlight();
    void replacesByTwoServersAtOnceLoseNoVersion();
    void limitsHoldBetweenTwoServers_data();
    void limitsHoldBetweenTwoServers();
    void changesWaitForAnotherServersLock();
    void remove();
    void handinsAreTheServersOrTheReaderGroups();
    void replacedAndDeletedVersionsAreKept();
    void historyIsBounded_data();
    void historyIsBounded();
    void longNamesKeepTheirHistory_data();
    void longNamesKeepTheirHistory();
    void historyOfAnEarlierServerIsKeptInBounds();
    void noLinkIsFollowed_data();
    void noLinkIsFollowed();
    void foldersArePrivateWhateverTheUmask_data();
    void foldersArePrivateWhateverTheUmask();
    void failedWriteGivesTheSystemsReason();
    void nothingIsStoredThatIsNotOnDisk();
    void lateRecordKeepsOnlyWhatIsKept();
    void aFileReplacedElsewhereIsReadAfterAStaleHandle();
    void anUploadIsWrittenInBlocks();
    void sharedRootsWarnWhatTheirMountsMiss_data();
    void sharedRootsWarnWhatTheirMountsMiss();

private:
    QStringList everythingIn(const QString &folder) const;
    void writeFile(const QString &path, const QByteArray &bytes) const;
    QByteArray readFile(const QString &path) const;
    // Alice's upload of `name` to CS101; null, with the reason in the test's output, when it
    // could not begin.
    std::unique_ptr<Upload> beginUpload(const QByteArray &name) const;

    // The root as another server sees it: through the other mount of the volume when the
    // tests run on GlusterFS, the same path otherwise.
    QString otherServersRoot() const;

    std::unique_ptr<GlusterVolume> m_volume; // when PARVEL_TEST_GLUSTER_VOLUME names its script
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Storage> m_storage;
};

void TestStorage::initTestCase()
{
    if (!GlusterVolume::wanted())
        return;
    m_volume = std::make_unique<GlusterVolume>();
    QString why;
    switch (m_volume->up(&why)) {
    case GlusterVolume::Outcome::Up: break;
    case GlusterVolume::Outcome::Skip: QSKIP(qPrintable(why));
    case GlusterVolume::Outcome::Fault: QFAIL(qPrintable(why));
    }
}

void TestStorage::cleanupTestCase()
{
    m_volume.reset();
}

QString TestStorage::otherServersRoot() const
{
    return m_volume ? m_volume->throughB(QFileInfo(m_dir->path()).fileName()) : m_storage->root();
}

void TestStorage::init()
{
    m_dir = m_volume ? std::make_unique<QTemporaryDir>(m_volume->throughA(QStringLiteral("test-XXXXXX")))
                     : std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_storage = makeStorage(m_dir->path());
}

QStringList TestStorage::everythingIn(const QString &folder) const
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

void TestStorage::writeFile(const QString &path, const QByteArray &bytes) const
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray TestStorage::readFile(const QString &path) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<unreadable>";
    return file.readAll();
}

std::unique_ptr<Upload> TestStorage::beginUpload(const QByteArray &name) const
{
    Result<std::unique_ptr<Upload>> upload = m_storage->beginUpload("CS101", "alice", name);
    if (!upload) {
        qWarning("cannot begin the upload: %s", qPrintable(upload.error()));
        return nullptr;
    }
    return std::move(*upload);
}

void TestStorage::names_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("good");

    QTest::newRow("plain") << QByteArray("essay.txt") << true;
    QTest::newRow("one letter") << QByteArray("a") << true;
    QTest::newRow("blanks") << QByteArray("my essay v2.txt") << true;
    QTest::newRow("UTF-8 letters") << QByteArray("\xc3\xbc" "bung.txt") << true;
    QTest::newRow("dots inside and at the end") << QByteArray("a..b.") << true;
    QTest::newRow("255 bytes") << QByteArray(255, 'x') << true;
    QTest::newRow("accent as a combining mark") << QByteArray("re\xcc\x81sume\xcc\x81.txt") << true;
    QTest::newRow("no-break space inside") << QByteArray("essay\xc2\xa0v2.txt") << true;
    QTest::newRow("letters of another plane") << QByteArray("\xf0\x9d\x90\x80.txt") << true;

    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("256 bytes") << QByteArray(256, 'x') << false;
    QTest::newRow("hidden") << QByteArray(".profile") << false;
    QTest::newRow("dot") << QByteArray(".") << false;
    QTest::newRow("dot dot") << QByteArray("..") << false;
    QTest::newRow("slash") << QByteArray("work/essay.txt") << false;
    QTest::newRow("climbing out") << QByteArray("x/../../etc") << false;
    QTest::newRow("backslash") << QByteArray("work\\essay.txt") << false;
    QTest::newRow("colon") << QByteArray("C:essay.txt") << false;
    QTest::newRow("comma") << QByteArray("a,b.txt") << false;
    QTest::newRow("double quote") << QByteArray("say \"hi\".txt") << false;
    QTest::newRow("tab") << QByteArray("a\tb") << false;
    QTest::newRow("carriage return") << QByteArray("a\rb") << false;
    QTest::newRow("delete character") << QByteArray("a\x7f" "b") << false;
    QTest::newRow("not UTF-8") << QByteArray("caf\xe9.txt") << false;
    QTest::newRow("overlong UTF-8 slash") << QByteArray("a\xc0\xaf" "b") << false;
    QTest::newRow("leading blank") << QByteArray(" essay.txt") << false;
    QTest::newRow("trailing blank") << QByteArray("essay.txt ") << false;
    QTest::newRow("only blanks") << QByteArray("   ") << false;
    QTest::newRow("trailing no-break space") << QByteArray("essay.txt\xc2\xa0") << false;
    QTest::newRow("leading ideographic space") << QByteArray("\xe3\x80\x80" "essay.txt") << false;
    QTest::newRow("C1 control, next line") << QByteArray("a\xc2\x85" "b") << false;
    QTest::newRow("C1 control, CSI") << QByteArray("a\xc2\x9b" "b") << false;
    QTest::newRow("right-to-left override") << QByteArray("cod\xe2\x80\xae" "fdp.exe") << false;
    QTest::newRow("left-to-right embedding") << QByteArray("a\xe2\x80\xaa" "b") << false;
    QTest::newRow("first isolate") << QByteArray("a\xe2\x81\xa8" "b") << false;
    QTest::newRow("pop directional isolate") << QByteArray("a\xe2\x81\xa9" "b") << false;
    QTest::newRow("noncharacter FFFE") << QByteArray("a\xef\xbf\xbe" "b") << false;
    QTest::newRow("noncharacter FDD0") << QByteArray("a\xef\xb7\x90" "b") << false;
    QTest::newRow("noncharacter of plane 1") << QByteArray("a\xf0\x9f\xbf\xbf" "b") << false;
}

void TestStorage::names()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, good);

    const Result<> checked = checkName(name);
    QCOMPARE(bool(checked), good);
    QCOMPARE(checked.error().isEmpty(), good); // the reason goes to the student
}

void TestStorage::commitReplacesTheOldFile()
{
    const QString path = m_storage->filePath("CS101", "alice", "essay.txt");
    writeFile(path, "first version");

    std::unique_ptr<Upload> upload = beginUpload("essay.txt");
    QVERIFY(upload);
    QVERIFY(upload->write("second "));
    QVERIFY(upload->write("version, longer"));
    // Until the commit the old hand-in is what is there, and the new bytes are not listed.
    QCOMPARE(readFile(path), QByteArray("first version"));
    QCOMPARE(m_storage->list("CS101", "alice").size(), 1);
    // What a check reads: the bytes written, before anything is stored.
    QVERIFY(upload->flush());
    const Result<Fd> copy = upload->duplicate();
    QVERIFY(copy);
    char bytes[64] = {};
    QCOMPARE(::pread(copy->get(), bytes, sizeof bytes, 0), qsizetype(22));
    QCOMPARE(QByteArray(bytes), QByteArray("second version, longer"));

    const Result<QList<DroppedVersion>> committed = upload->commit();
    QVERIFY2(committed, qPrintable(committed.error()));
    QCOMPARE(readFile(path), QByteArray("second version, longer"));
    // The hash of what was stored, taken as it was written.
    QCOMPARE(upload->sha256(), QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256).toHex());
    upload.reset();
    QCOMPARE(everythingIn(m_storage->folder("CS101", "alice")),
             (QStringList{".history", ".lock", ".submissions", "essay.txt"}));
}

// Each version that becomes current counts, whatever its name, and the count outlives the
// server; nothing else counts, and nothing takes a hand-in back.
void TestStorage::handInsAreCounted()
{
    auto handIn = [this](const QByteArray &name, bool commit) {
        std::unique_ptr<Upload> upload = beginUpload(name);
        return upload && upload->write("x") && (!commit || upload->commit());
    };
    QCOMPARE(m_storage->submissions("CS101", "alice"), 0);
    QVERIFY(handIn("essay.txt", true));
    QVERIFY(handIn("essay.txt", true));
    QVERIFY(handIn("notes.txt", true));
    QVERIFY(handIn("essay.txt", false)); // refused or failed
    // A store that fails at its very last step, the rename (here a folder stands where the
    // file would go), hands nothing in and so counts nothing.
    QVERIFY(QDir().mkpath(m_storage->filePath("CS101", "alice", "blocked.txt") + "/inside"));
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<Upload> upload = beginUpload("blocked.txt");
        QVERIFY(upload && upload->write("x"));
        QVERIFY(!upload->commit());
        QVERIFY(!upload->refused());
    }
    QCOMPARE(m_storage->submissions("CS101", "alice"), 3);
    QVERIFY(m_storage->remove("CS101", "alice", "notes.txt"));
    const Storage restarted(m_dir->path());
    QCOMPARE(restarted.submissions("CS101", "alice"), 3);
    QCOMPARE(restarted.submissions("CS101", "bob"), 0);
    QCOMPARE(restarted.submissions("CS202", "alice"), 0);
    QCOMPARE(readFile(m_storage->folder("CS101", "alice") + "/.submissions"), QByteArray("3\n"));
    QCOMPARE(m_storage->list("CS101", "alice").size(), 1);
}

void TestStorage::failedUploadKeepsTheOldFile()
{
    const QString path = m_storage->filePath("CS101", "alice", "essay.txt");
    writeFile(path, "the earlier hand-in");

    std::unique_ptr<Upload> upload = beginUpload("essay.txt");
    QVERIFY(upload);
    QVERIFY(upload->write(QByteArray(5000, 'n')));
    upload.reset(); // a refused upload or a lost connection

    QCOMPARE(readFile(path), QByteArray("the earlier hand-in"));
    QCOMPARE(everythingIn(m_storage->folder("CS101", "alice")), QStringList{"essay.txt"});

    // A first hand-in that fails leaves nothing at all.
    upload = beginUpload("new.txt");
    QVERIFY(upload);
    QVERIFY(upload->write("partial"));
    upload.reset();
    QCOMPARE(everythingIn(m_storage->folder("CS101", "alice")), QStringList{"essay.txt"});
}

void TestStorage::listingIsInNameOrderAndShowsOnlyWhatCanTravel()
{
    QVERIFY(m_storage->list("CS101", "nobody").isEmpty());

    const QString folder = m_storage->folder("CS101", "alice");
    writeFile(folder + "/b.txt", "bb");
    writeFile(folder + "/a.txt", "a");
    writeFile(folder + "/B.txt", "");
    writeFile(folder + "/.upload-x1y2z3", "a temporary");
    writeFile(folder + "/with,comma", "x");
    writeFile(folder + "/sub/inner.txt", "x");
    writeFile(m_storage->folder("CS202", "alice") + "/other.txt", "x");
    writeFile(m_storage->folder("CS101", "bob") + "/bobs.txt", "x");

    const QList<StoredFile> files = m_storage->list("CS101", "alice");
    QStringList names;
    for (const StoredFile &file : files)
        names.append(QString::fromUtf8(file.name));
    QCOMPARE(names, (QStringList{"B.txt", "a.txt", "b.txt"}));
    QCOMPARE(files[0].size, 0);
    QCOMPARE(files[2].size, 2);

    const QByteArray line = listingLine(files[2]);
    const QRegularExpression form(QStringLiteral(R"re(^"b\.txt",2,"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"$)re"));
    const QRegularExpressionMatch match = form.match(QString::fromUtf8(line));
    QVERIFY2(match.hasMatch(), line.constData());
    const QDateTime modified = QFileInfo(folder + "/b.txt").lastModified();
    QCOMPARE(match.captured(1), modified.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
}

// Without O_TMPFILE an upload has a name from its start, one that tells whose it is; with
// it, nothing is seen before the commit.
void TestStorage::uploadsAreNamedOnlyWithoutUnnamedFiles()
{
    std::unique_ptr<Upload> upload = beginUpload("essay.txt");
    QVERIFY(upload && upload->write("half"));
    const QStringList seen = everythingIn(m_storage->folder("CS101", "alice"));
    if (!namedUploads()) {
        QCOMPARE(seen, QStringList());
        return;
    }
    char host[256] = {};
    QCOMPARE(::gethostname(host, sizeof host - 1), 0);
    QCOMPARE(seen.size(), 1);
    const QRegularExpression form(QStringLiteral(R"(^\.upload-%1\.[A-Za-z0-9]{8}\.%2$)")
                                      .arg(::getpid())
                                      .arg(QRegularExpression::escape(QString::fromLatin1(host))));
    QVERIFY2(form.match(seen.first()).hasMatch(), qPrintable(seen.first()));
    QVERIFY(upload->commit());
    QCOMPARE(everythingIn(m_storage->folder("CS101", "alice")), (QStringList{".lock", ".submissions", "essay.txt"}));
}

void TestStorage::sweepRemovesOnlyWhatNoServerIsWriting_data()
{
    QTest::addColumn<QString>("writer"); // "ended here", "running here", "elsewhere", "unknown"
    QTest::addColumn<bool>("old");       // unwritten for longer than an upload and the margin
    QTest::addColumn<bool>("locked");    // a writer holds its lock
    QTest::addColumn<bool>("removed");

    QTest::newRow("process here has ended") << "ended here" << false << false << true;
    QTest::newRow("process here runs") << "running here" << false << false << false;
    QTest::newRow("process here runs, quiet for long") << "running here" << true << false << true;
    QTest::newRow("another machine's") << "elsewhere" << false << false << false;
    QTest::newRow("another machine's, quiet for long") << "elsewhere" << true << false << true;
    QTest::newRow("an earlier server's name") << "unknown" << false << false << false;
    QTest::newRow("an earlier server's name, quiet for long") << "unknown" << true << false << true;
    QTest::newRow("ended here, yet locked") << "ended here" << true << true << false;
    QTest::newRow("another machine's, old and locked") << "elsewhere" << true << true << false;
}

// A server starting beside others on one root (or after a crash) removes what no server can
// still be writing, and nothing else.
void TestStorage::sweepRemovesOnlyWhatNoServerIsWriting()
{
    QFETCH(QString, writer);
    QFETCH(bool, old);
    QFETCH(bool, locked);
    QFETCH(bool, removed);

    // The name an upload of this process gets, as the pattern for the others.
    std::unique_ptr<Storage> named = makeStorage(m_storage->root());
    named->setUnnamedTemporaryFiles(false);
    Result<std::unique_ptr<Upload>> model = named->beginUpload("CS101", "model", "x");
    QVERIFY2(model, qPrintable(model.error()));
    const QString ours = everythingIn(named->folder("CS101", "model")).value(0);
    model->reset();
    const QString afterPid = ours.sliced(ours.indexOf(u'.', 1));
    QVERIFY(afterPid.count(u'.') >= 2);

    const pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    QVERIFY(ended > 0);
    QCOMPARE(::waitpid(ended, nullptr, 0), ended);
    QString name;
    if (writer == "ended here")
        name = ".upload-" + QString::number(ended) + afterPid;
    else if (writer == "running here")
        name = ".upload-" + QString::number(::getpid()) + afterPid;
    else if (writer == "elsewhere")
        name = ".upload-" + QString::number(ended) + afterPid.section(u'.', 0, 1) + ".other-machine.example.edu";
    else
        name = ".upload-AbC123";

    const QString folder = m_storage->folder("CS101", "alice");
    const QString path = folder + u'/' + name;
    writeFile(folder + "/essay.txt", "kept");
    writeFile(path, "half a file");
    const std::chrono::milliseconds longestUpload = 120s;
    if (old) {
        const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(longestUpload + StaleUploadMargin) + 60s;
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite)
                && file.setFileTime(QDateTime::currentDateTime().addSecs(-quiet.count()),
                                    QFileDevice::FileModificationTime));
    }
    const Fd holder(::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC));
    QVERIFY(holder);
    if (locked)
        QCOMPARE(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

    const UploadSweep sweep = m_storage->sweepStaleUploads(longestUpload);
    QCOMPARE(sweep.removed, removed ? 1 : 0);
    QCOMPARE(sweep.kept, removed ? 0 : 1);
    QCOMPARE(QFileInfo::exists(path), !removed);
    QCOMPARE(readFile(folder + "/essay.txt"), QByteArray("kept"));
}

// A second server started on the root while the first receives a file removes nothing of
// it, however long the file has lain unwritten, and the first then stores it whole.
void TestStorage::secondServersStartKeepsAnUploadInFlight()
{
    std::unique_ptr<Upload> upload = beginUpload("essay.txt");
    QVERIFY(upload && upload->write("the first half, "));
    const QString folder = m_storage->folder("CS101", "alice");
    for (const QString &name : everythingIn(folder)) {
        QFile file(folder + u'/' + name);
        QVERIFY(file.open(QIODevice::ReadWrite)
                && file.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime));
    }
    const QStringList before = everythingIn(folder);

    const std::unique_ptr<Storage> second = makeStorage(otherServersRoot());
    const UploadSweep sweep = second->sweepStaleUploads(0ms);
    QCOMPARE(sweep.removed, 0);
    QCOMPARE(sweep.kept, before.size());
    QCOMPARE(everythingIn(folder), before);

    QVERIFY(upload->write("the second half"));
    QVERIFY(upload->commit());
    QCOMPARE(readFile(folder + "/essay.txt"), QByteArray("the first half, the second half"));
}

// Two servers replacing the same file of one student at the same moment, each marking its
// versions late: every version ends up current or kept, each once, each marked late, each
// counted.
void TestStorage::replacesByTwoServersAtOnceLoseNoVersion()
{
    constexpr int Each = 40;
    m_storage->setHistoryLimits({0, 0});
    auto replace = [this](QByteArray server, QStringList *faults) {
        const std::unique_ptr<Storage> storage = makeStorage(server == "A" ? m_storage->root() : otherServersRoot());
        storage->setHistoryLimits({0, 0});
        for (int i = 0; i < Each; ++i) {
            Result<std::unique_ptr<Upload>> upload = storage->beginUpload("CS101", "alice", "essay.txt");
            Result<QList<DroppedVersion>> committed = Failure{upload.error()};
            if (upload && (*upload)->write(server + QByteArray::number(i))) {
                (*upload)->markLate();
                committed = (*upload)->commit();
            }
            if (!committed)
                faults->append(committed.error());
        }
    };
    QStringList faultsA;
    QStringList faultsB;
    std::thread a(replace, QByteArray("A"), &faultsA);
    std::thread b(replace, QByteArray("B"), &faultsB);
    a.join();
    b.join();
    QCOMPARE(faultsA + faultsB, QStringList());

    const QString folder = m_storage->folder("CS101", "alice");
    QByteArrayList contents{readFile(folder + "/essay.txt")};
    QSet<VersionKey> versions{{"essay.txt", QFileInfo(folder + "/essay.txt").lastModified().toMSecsSinceEpoch()}};
    for (const EarlierVersion &version : earlierVersions(folder)) {
        contents.append(readFile(folder + "/.history/" + QString::fromUtf8(version.keptAs)));
        versions.insert({version.name, version.sent.toMSecsSinceEpoch()});
    }
    std::sort(contents.begin(), contents.end());
    QByteArrayList expected;
    for (const char *server : {"A", "B"}) {
        for (int i = 0; i < Each; ++i)
            expected.append(server + QByteArray::number(i));
    }
    std::sort(expected.begin(), expected.end());
    QCOMPARE(contents, expected);
    QCOMPARE(readFile(folder + "/.late").count('\n'), 2 * Each);
    QCOMPARE(m_storage->submissions("CS101", "alice"), 2 * Each);
    const Result<Fd> open = m_storage->openFolder("CS101", "alice");
    QVERIFY(open);
    QVERIFY(lateVersions(open->get()).contains(versions));
}

void TestStorage::limitsHoldBetweenTwoServers_data()
{
    QTest::addColumn<bool>("count"); // the limit of hand-ins, or else the quota of files
    QTest::newRow("quota of files") << false;
    QTest::newRow("limit of hand-ins") << true;
}

// Two servers storing files for one student at once: the quota, or the limit of hand-ins,
// judged at the commit under the folder's lock, holds, the count loses no hand-in, and what
// is refused leaves nothing behind.
void TestStorage::limitsHoldBetweenTwoServers()
{
    QFETCH(bool, count);
    constexpr int Each = 20;
    constexpr int Most = 5;
    const QString usedUp = QStringLiteral("handed in %1 times").arg(Most);
    struct Outcome
    {
        int stored = 0;
        QStringList refusals;
        QStringList faults;
    };
    auto store = [&](QByteArray server, Outcome *outcome) {
        const std::unique_ptr<Storage> storage = makeStorage(server == "A" ? m_storage->root() : otherServersRoot());
        for (int i = 0; i < Each; ++i) {
            // Each file a name of its own for the quota; the same one replaced for the count.
            const QByteArray name = count ? QByteArray("essay.txt") : server + QByteArray::number(i) + ".txt";
            Result<std::unique_ptr<Upload>> upload = storage->beginUpload("CS101", "alice", name);
            if (!upload || !(*upload)->write(server)) {
                outcome->faults.append(upload.error());
                continue;
            }
            (*upload)->setCommitCheck([&, name](int folder, qint64 size, qint64 handedIn) -> Result<> {
                if (count)
                    return handedIn < Most ? Result<>() : Failure{usedUp};
                return checkQuota(listFolder(folder), "CS101", name, size, Quota{Most, 0});
            });
            if (const Result<QList<DroppedVersion>> committed = (*upload)->commit())
                ++outcome->stored;
            else if ((*upload)->refused())
                outcome->refusals.append(committed.error());
            else
                outcome->faults.append(committed.error());
        }
    };
    Outcome a;
    Outcome b;
    std::thread first(store, QByteArray("a"), &a);
    std::thread second(store, QByteArray("b"), &b);
    first.join();
    second.join();

    QCOMPARE(a.faults + b.faults, QStringList());
    QCOMPARE(a.stored + b.stored, Most);
    QCOMPARE(a.refusals.size() + b.refusals.size(), 2 * Each - Most);
    const QString refusal = count ? usedUp : QStringLiteral("you have 5 files in CS101, the most allowed: delete one first");
    for (const QString &reason : a.refusals + b.refusals)
        QCOMPARE(reason, refusal);
    QCOMPARE(m_storage->submissions("CS101", "alice"), Most);
    QStringList left = everythingIn(m_storage->folder("CS101", "alice"));
    left.removeAll(".history"); // the versions replaced, for the count
    QCOMPARE(left.size(), 2 + (count ? 1 : Most)); // the lock, the count, the files: no temporary file
}

// A change that finds the folder locked by another server waits for it, but not for ever:
// past the wait it fails as a fault of the storage, and the earlier hand-in stays.
void TestStorage::changesWaitForAnotherServersLock()
{
    const QString path = m_storage->filePath("CS101", "alice", "essay.txt");
    writeFile(path, "the earlier hand-in");
    m_storage->setLockWait(50ms);
    std::unique_ptr<Upload> upload = beginUpload("essay.txt");
    QVERIFY(upload && upload->write("new"));
    {
        const std::unique_ptr<Storage> otherServer = makeStorage(otherServersRoot());
        const Result<Fd> folder = otherServer->openFolder("CS101", "alice");
        QVERIFY(folder);
        const Result<FolderLock> other = FolderLock::take(folder->get(), 0ms);
        QVERIFY(other);
        const Result<QList<DroppedVersion>> committed = upload->commit();
        QVERIFY(!committed);
        QVERIFY(!upload->refused());
        QVERIFY2(committed.error().contains("lock"), qPrintable(committed.error()));
        const Result<QList<DroppedVersion>> removed = m_storage->remove("CS101", "alice", "essay.txt");
        QVERIFY(!removed);
        QVERIFY2(removed.error().contains("lock"), qPrintable(removed.error()));
        QCOMPARE(readFile(path), QByteArray("the earlier hand-in"));
    }
    QVERIFY(upload->commit());
    QCOMPARE(readFile(path), QByteArray("new"));
}

void TestStorage::remove()
{
    const QString path = m_storage->filePath("CS101", "alice", "essay.txt");
    writeFile(path, "x");
    QVERIFY(m_storage->remove("CS101", "alice", "essay.txt"));
    QVERIFY(!QFileInfo::exists(path));

    const Result<QList<DroppedVersion>> again = m_storage->remove("CS101", "alice", "essay.txt");
    QVERIFY(!again);
    QVERIFY(!again.error().isEmpty());
    // Another user's file of the same name is not reached.
    writeFile(m_storage->filePath("CS101", "bob", "essay.txt"), "bob's");
    QVERIFY(!m_storage->remove("CS101", "alice", "essay.txt"));
    QVERIFY(QFileInfo::exists(m_storage->filePath("CS101", "bob", "essay.txt")));
}

void TestStorage::handinsAreTheServersOrTheReaderGroups()
{
    auto store = [this](const QByteArray &user) -> struct stat {
        struct stat info{};
        Result<std::unique_ptr<Upload>> begun = m_storage->beginUpload("CS101", user, "essay.txt");
        if (!begun || !(*begun)->write("text") || !(*begun)->commit())
            return info;
        ::stat(QFile::encodeName(m_storage->filePath("CS101", user, "essay.txt")).constData(), &info);
        return info;
    };
    const mode_t saved = ::umask(0);
    const struct stat alone = store("alice");
    QCOMPARE(alone.st_mode & 07777, mode_t(0600)); // whatever the umask

    // A group other than the process's own when it may give files to one (as root, any).
    gid_t group = ::getegid();
    if (const struct group *other = ::getgrnam("nogroup"); other && readerGroup("nogroup"))
        group = other->gr_gid;
    m_storage->setReaderGroup(group);
    const struct stat shared = store("bob");
    ::umask(saved);
    QCOMPARE(shared.st_mode & 07777, mode_t(0640));
    QCOMPARE(shared.st_gid, group);
    for (const QString &folder : {m_storage->root(), m_storage->root() + "/CS101", m_storage->folder("CS101", "bob")}) {
        struct stat info{};
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0750));
        QCOMPARE(info.st_gid, group);
    }
    QVERIFY(!readerGroup("no-such-group-here"));
}

void TestStorage::replacedAndDeletedVersionsAreKept()
{
    const QString folder = m_storage->folder("CS101", "alice");
    const QDateTime monday(QDate(2027, 1, 18), QTime(9, 30, 5, 120));
    auto handIn = [&](const QByteArray &bytes, const QDateTime &sent) {
        std::unique_ptr<Upload> upload = beginUpload("essay.txt");
        QVERIFY(upload && upload->write(bytes) && upload->commit());
        QFile file(folder + "/essay.txt");
        QVERIFY(file.open(QIODevice::ReadWrite) && file.setFileTime(sent, QFileDevice::FileModificationTime));
    };
    handIn("first", monday);
    handIn("second", monday.addSecs(3600));
    handIn("third", monday.addSecs(3600)); // within the same millisecond as the second
    QVERIFY(m_storage->remove("CS101", "alice", "essay.txt"));
    handIn("fourth", monday.addDays(1));

    const QList<EarlierVersion> kept = earlierVersions(folder);
    QStringList names;
    QByteArrayList contents;
    for (const EarlierVersion &version : kept) {
        names.append(QString::fromUtf8(version.keptAs));
        contents.append(readFile(folder + "/.history/" + QString::fromUtf8(version.keptAs)));
        QCOMPARE(version.name, QByteArray("essay.txt"));
        QCOMPARE(version.size, qint64(contents.last().size()));
    }
    QCOMPARE(names, (QStringList{"essay.txt/20270118T093005.120", "essay.txt/20270118T103005.120",
                                 "essay.txt/20270118T103005.121"}));
    QCOMPARE(contents, (QByteArrayList{"first", "second", "third"}));
    QCOMPARE(kept[1].sent, monday.addSecs(3600)); // the time it was handed in, not replaced
    QCOMPARE(readFile(folder + "/essay.txt"), QByteArray("fourth"));
    QCOMPARE(m_storage->list("CS101", "alice").size(), 1); // a listing shows the current file only

    // A replace cut short after the link and before the rename is finished again: the
    // version is kept once.
    const Result<Fd> open = m_storage->openFolder("CS101", "alice");
    QVERIFY(open);
    QVERIFY(keepEarlierVersion(open->get(), "essay.txt", std::nullopt, {}));
    QVERIFY(keepEarlierVersion(open->get(), "essay.txt", std::nullopt, {}));
    QCOMPARE(earlierVersions(folder).size(), 4);
    QVERIFY(keepEarlierVersion(open->get(), "none.txt", std::nullopt, {})); // nothing to keep
    QCOMPARE(earlierVersions(folder).size(), 4);
    Result<Fd> kept3 = openEarlierVersion(open->get(), earlierVersions(folder).value(2));
    QVERIFY(kept3);
    QFile third;
    QVERIFY(third.open(kept3->release(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
    QCOMPARE(third.readAll(), QByteArray("third"));
}

void TestStorage::historyIsBounded_data()
{
    QTest::addColumn<qsizetype>("versionsPerFile");
    QTest::addColumn<qint64>("bytes");
    // What alice does in turn: "put NAME SIZE" hands in a file of SIZE bytes, "delete NAME".
    // Each put of a name gives its version the next number: a.txt#1, a.txt#2, ...
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("kept");    // the history afterwards, oldest first
    QTest::addColumn<QStringList>("dropped"); // each "NAME#N many|large", in the order they went

    const QStringList fivePuts{"put a.txt 10", "put a.txt 10", "put a.txt 10", "put a.txt 10", "put a.txt 10"};
    QTest::newRow("no limits") << qsizetype(0) << qint64(0) << fivePuts
                               << QStringList{"a.txt#1", "a.txt#2", "a.txt#3", "a.txt#4"} << QStringList{};
    QTest::newRow("two versions a file") << qsizetype(2) << qint64(0) << fivePuts
                                         << QStringList{"a.txt#3", "a.txt#4"}
                                         << QStringList{"a.txt#1 many", "a.txt#2 many"};
    QTest::newRow("each name on its own")
        << qsizetype(1) << qint64(0)
        << QStringList{"put a.txt 1", "put b.txt 1", "put a.txt 1", "put b.txt 1", "put a.txt 1", "delete b.txt"}
        << QStringList{"a.txt#2", "b.txt#2"} << QStringList{"a.txt#1 many", "b.txt#1 many"};
    // Each version counts at least a block of 4096 bytes: empty ones too.
    QTest::newRow("empty versions count a block") << qsizetype(0) << qint64(3 * 4096)
                                                  << (fivePuts + fivePuts).replaceInStrings(" 10", " 0")
                                                  << QStringList{"a.txt#7", "a.txt#8", "a.txt#9"}
                                                  << QStringList{"a.txt#1 large", "a.txt#2 large", "a.txt#3 large",
                                                                 "a.txt#4 large", "a.txt#5 large", "a.txt#6 large"};
    QTest::newRow("the oldest of all go first")
        << qsizetype(10) << qint64(4 * 4096)
        << QStringList{"put a.txt 4096", "put b.txt 4097", "put a.txt 1", "put b.txt 1", "put c.txt 1", "delete c.txt",
                       "put a.txt 1"}
        << QStringList{"b.txt#1", "a.txt#2", "c.txt#1"} << QStringList{"a.txt#1 large"};
    QTest::newRow("a version larger than the history goes at once")
        << qsizetype(10) << qint64(8192) << QStringList{"put a.txt 9000", "put a.txt 5", "put b.txt 5", "delete b.txt"}
        << QStringList{"b.txt#1"} << QStringList{"a.txt#1 large"};
    QTest::newRow("deleted names count too")
        << qsizetype(10) << qint64(2 * 4096)
        << QStringList{"put a 1", "delete a", "put b 1", "delete b", "put c 1", "delete c", "put d 1", "delete d"}
        << QStringList{"c#1", "d#1"} << QStringList{"a#1 large", "b#1 large"};
}

// Each put and delete keeps the version it takes away, and then the oldest versions beyond
// the limits go: so a student's history takes at most --max-history-bytes, and the number of
// versions is bounded too.
void TestStorage::historyIsBounded()
{
    QFETCH(qsizetype, versionsPerFile);
    QFETCH(qint64, bytes);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, kept);
    QFETCH(QStringList, dropped);

    m_storage->setHistoryLimits({versionsPerFile, bytes});
    const QString folder = m_storage->folder("CS101", "alice");
    QHash<QByteArray, int> puts;
    QHash<qint64, QString> versionOf; // handed in at -> NAME#N
    QStringList droppedNow;
    QDateTime sent(QDate(2027, 1, 18), QTime(9, 0));
    for (const QString &step : steps) {
        const QStringList words = step.split(u' ');
        const QByteArray name = words[1].toUtf8();
        Result<QList<DroppedVersion>> result = QList<DroppedVersion>();
        if (words[0] == "put") {
            versionOf.insert(sent.toMSecsSinceEpoch(), words[1] + u'#' + QString::number(++puts[name]));
            const QByteArray content(words[2].toInt(), 'x');
            std::unique_ptr<Upload> upload = beginUpload(name);
            QVERIFY(upload && upload->write(content));
            result = upload->commit();
            QFile file(m_storage->filePath("CS101", "alice", name));
            QVERIFY(file.open(QIODevice::ReadWrite) && file.setFileTime(sent, QFileDevice::FileModificationTime));
        } else {
            result = m_storage->remove("CS101", "alice", name);
        }
        QVERIFY2(result, qPrintable(result.error()));
        for (const DroppedVersion &gone : *result) {
            const QString what = gone.why == DroppedVersion::Why::TooMany ? QStringLiteral("many") : QStringLiteral("large");
            droppedNow.append(versionOf.value(gone.version.sent.toMSecsSinceEpoch()) + u' ' + what);
            QCOMPARE(gone.limit, gone.why == DroppedVersion::Why::TooMany ? qint64(versionsPerFile) : bytes);
            QVERIFY(gone.logText().startsWith("history: removed the version handed in "));
        }
        sent = sent.addSecs(60);
    }
    QStringList keptNow;
    qint64 counted = 0;
    for (const EarlierVersion &version : earlierVersions(folder)) {
        keptNow.append(versionOf.value(version.sent.toMSecsSinceEpoch()));
        counted += historyCost(version.size);
    }
    QCOMPARE(keptNow, kept);
    if (bytes > 0)
        QVERIFY(counted <= bytes);
    QCOMPARE(droppedNow, dropped);
    // No folder of a name whose versions are all gone is left behind.
    QSet<QString> names;
    for (const QString &version : kept)
        names.insert(version.section(u'#', 0, 0));
    QStringList expectedFolders(names.cbegin(), names.cend());
    expectedFolders.sort();
    QCOMPARE(everythingIn(folder + "/.history"), expectedFolders);
}

void TestStorage::longNamesKeepTheirHistory_data()
{
    QTest::addColumn<int>("length");
    for (int length : {235, 236, 240, 254, 255})
        QTest::addRow("%d bytes", length) << length;
}

// The history's names must fit the file system's 255 bytes too, or a long name could be
// handed in once and then never replaced nor deleted.
void TestStorage::longNamesKeepTheirHistory()
{
    QFETCH(int, length);
    QByteArray name = "\xc3\xa9" + QByteArray(length - 2, 'x'); // two-byte letter first
    QVERIFY(checkName(name));
    for (const QByteArray bytes : {"first", "second", "third"}) {
        std::unique_ptr<Upload> upload = beginUpload(name);
        QVERIFY(upload && upload->write(bytes));
        const Result<QList<DroppedVersion>> committed = upload->commit();
        QVERIFY2(committed, qPrintable(committed.error()));
    }
    const Result<QList<DroppedVersion>> removed = m_storage->remove("CS101", "alice", name);
    QVERIFY2(removed, qPrintable(removed.error()));
    QVERIFY(m_storage->list("CS101", "alice").isEmpty());
    const QList<EarlierVersion> kept = earlierVersions(m_storage->folder("CS101", "alice"));
    QCOMPARE(kept.size(), 3);
    for (const EarlierVersion &version : kept)
        QCOMPARE(version.name, name);
}

// Versions kept by an earlier server as .history/<time>-<name> are read, counted and removed
// with the others.
void TestStorage::historyOfAnEarlierServerIsKeptInBounds()
{
    const QString folder = m_storage->folder("CS101", "alice");
    writeFile(folder + "/.history/20270101T090000.000-essay.txt", "old one");
    writeFile(folder + "/.history/20270102T090000.000-essay.txt", "old two");
    QFile old(folder + "/.history/20270101T090000.000-essay.txt");
    QVERIFY(old.open(QIODevice::ReadWrite)
            && old.setFileTime(QDateTime(QDate(2027, 1, 1), QTime(9, 0)), QFileDevice::FileModificationTime));
    old.close();
    QFile older(folder + "/.history/20270102T090000.000-essay.txt");
    QVERIFY(older.open(QIODevice::ReadWrite)
            && older.setFileTime(QDateTime(QDate(2027, 1, 2), QTime(9, 0)), QFileDevice::FileModificationTime));
    older.close();
    writeFile(folder + "/essay.txt", "current");
    QFile current(folder + "/essay.txt");
    QVERIFY(current.open(QIODevice::ReadWrite)
            && current.setFileTime(QDateTime(QDate(2027, 1, 3), QTime(9, 0)), QFileDevice::FileModificationTime));
    current.close();
    QCOMPARE(earlierVersions(folder).size(), 2);
    QCOMPARE(earlierVersions(folder).first().name, QByteArray("essay.txt"));

    m_storage->setHistoryLimits({2, 0});
    const Result<QList<DroppedVersion>> removed = m_storage->remove("CS101", "alice", "essay.txt");
    QVERIFY(removed);
    QCOMPARE(removed->size(), 1);
    QCOMPARE(removed->first().version.keptAs, QByteArray("20270101T090000.000-essay.txt"));
    QStringList contents;
    for (const EarlierVersion &version : earlierVersions(folder))
        contents.append(QString::fromUtf8(readFile(folder + "/.history/" + QString::fromUtf8(version.keptAs))));
    QCOMPARE(contents, (QStringList{"old two", "current"}));
}

void TestStorage::noLinkIsFollowed_data()
{
    // Which part of alice's folder in CS101 is a symbolic link to the folder "outside" (or,
    // for a file, to outside/secret.txt), planted by someone who could write in the root.
    QTest::addColumn<QString>("link");
    QTest::newRow("class folder") << "CS101";
    QTest::newRow("student's folder") << "CS101/alice";
    QTest::newRow("a hand-in") << "CS101/alice/essay.txt";
    QTest::newRow("the history") << "CS101/alice/.history";
    QTest::newRow("a file's history") << "CS101/alice/.history/essay.txt";
    QTest::newRow("the late record") << "CS101/alice/.late";
}

// Whatever part is a link, nothing outside the root is listed, read, written or removed
// through it.
void TestStorage::noLinkIsFollowed()
{
    QFETCH(QString, link);

    QTemporaryDir outsideDir;
    const QString outside = outsideDir.filePath("outside");
    writeFile(outside + "/secret.txt", "secret"); // what a followed link would show
    writeFile(outside + "/alice/essay.txt", "outside's essay");
    const QStringList outsideBefore = everythingIn(outside) + everythingIn(outside + "/alice");

    const QString root = m_storage->root();
    writeFile(root + "/CS101/alice/notes.txt", "alice's notes");
    QVERIFY(QDir().mkpath(root + "/CS101/alice/.history"));
    const QString linkPath = root + u'/' + link;
    QDir(linkPath).removeRecursively();
    QFile::remove(linkPath);
    const bool file = link.endsWith(".late") || (link.endsWith(".txt") && !link.contains(".history"));
    const QString target = file ? outside + "/secret.txt" : outside;
    QVERIFY(QFile::link(target, linkPath));

    // DIR and GET: nothing from outside.
    for (const StoredFile &file : m_storage->list("CS101", "alice"))
        QVERIFY2(file.name == "notes.txt", file.name.constData());
    QVERIFY(!m_storage->openFile("CS101", "alice", "essay.txt"));
    QVERIFY(!m_storage->openFile("CS101", "alice", "secret.txt"));

    // PUT, twice, late: stored inside the root or refused, never written outside.
    for (int round = 0; round < 2; ++round) {
        Result<std::unique_ptr<Upload>> upload = m_storage->beginUpload("CS101", "alice", "essay.txt");
        if (upload) {
            (*upload)->markLate();
            QVERIFY((*upload)->write("alice's essay"));
            (void)(*upload)->commit();
        }
    }
    // DELETE of every name that could reach outside.
    for (const char *name : {"essay.txt", "secret.txt"})
        (void)m_storage->remove("CS101", "alice", name);

    QCOMPARE(readFile(outside + "/secret.txt"), QByteArray("secret"));
    QCOMPARE(readFile(outside + "/alice/essay.txt"), QByteArray("outside's essay"));
    QCOMPARE(everythingIn(outside) + everythingIn(outside + "/alice"), outsideBefore);
    QVERIFY(QFileInfo(linkPath).isSymLink() || !QFileInfo::exists(linkPath));
}

// Folders the server makes are its own, 0700, or the reader group's with 0750, whatever the
// umask it was started with; hand-ins and the late record 0600 or 0640.
void TestStorage::foldersArePrivateWhateverTheUmask_data()
{
    QTest::addColumn<int>("umask");
    QTest::addColumn<bool>("shared");
    for (int mask : {0, 022, 077, 0277}) {
        QTest::addRow("umask %03o", mask) << mask << false;
        QTest::addRow("umask %03o, reader group", mask) << mask << true;
    }
}

void TestStorage::foldersArePrivateWhateverTheUmask()
{
    QFETCH(int, umask);
    QFETCH(bool, shared);

    QVERIFY(QDir().mkpath(m_dir->filePath("made"))); // the folder above the root is not the server's
    const std::unique_ptr<Storage> owned = makeStorage(m_dir->filePath("made/root"));
    Storage &storage = *owned;
    if (shared)
        storage.setReaderGroup(::getegid());
    const mode_t saved = ::umask(mode_t(umask));
    Result<> made = storage.makeRoot();
    for (int round = 0; made && round < 2; ++round) {
        Result<std::unique_ptr<Upload>> upload = storage.beginUpload("CS101", "alice", "essay.txt");
        if (!upload) {
            made = Failure{upload.error()};
            break;
        }
        (*upload)->markLate();
        if (const Result<QList<DroppedVersion>> committed = (*upload)->commit(); !committed)
            made = Failure{committed.error()};
    }
    ::umask(saved);
    QVERIFY2(made, qPrintable(made.error()));

    const mode_t folderMode = shared ? 0750 : 0700;
    const mode_t fileMode = shared ? 0640 : 0600;
    const QString alice = storage.folder("CS101", "alice");
    for (const QString &folder : {storage.root(), storage.root() + "/CS101", alice, alice + "/.history",
                                  alice + "/.history/essay.txt"}) {
        struct stat info{};
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, folderMode);
    }
    for (const QString &file : {alice + "/essay.txt", alice + "/.late"}) {
        struct stat info{};
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, fileMode);
    }
}

// A write the disk refuses fails with the system's reason, for the log: here the process's
// own limit on file sizes, which needs no privilege (a full disk is shown by the program's
// test, where a small file system can be mounted).
void TestStorage::failedWriteGivesTheSystemsReason()
{
    std::unique_ptr<Upload> upload = beginUpload("essay.txt");
    QVERIFY(upload);
    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 4096;
    const sighandler_t handler = std::signal(SIGXFSZ, SIG_IGN); // EFBIG instead of the signal
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Result<> written = upload->write(QByteArray(3000, 'a'));
    if (written)
        written = upload->write(QByteArray(3000, 'b'));
    if (written)
        written = upload->flush(); // the bytes are taken a block at a time
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, handler);
    QVERIFY(!written);
    QCOMPARE(written.error(), QString::fromLocal8Bit(std::strerror(EFBIG)));
}

// A rename or an unlink is on disk only once its folder is: when the system cannot put the
// folder there, the change is not reported done, whatever the folder shows meanwhile.
void TestStorage::nothingIsStoredThatIsNotOnDisk()
{
    std::unique_ptr<Upload> first = beginUpload("essay.txt");
    QVERIFY(first && first->write("first"));
    QVERIFY(first->commit());
    g_folderSyncFails = true;
    const auto restore = qScopeGuard([] { g_folderSyncFails = false; });
    std::unique_ptr<Upload> second = beginUpload("essay.txt");
    QVERIFY(second && second->write("second"));
    const Result<QList<DroppedVersion>> committed = second->commit();
    QVERIFY(!committed);
    QVERIFY(!second->refused());
    QVERIFY2(committed.error().contains(QString::fromLocal8Bit(std::strerror(EIO))), qPrintable(committed.error()));
    const Result<QList<DroppedVersion>> removed = m_storage->remove("CS101", "alice", "essay.txt");
    QVERIFY(!removed);
    QVERIFY2(removed.error().contains(QString::fromLocal8Bit(std::strerror(EIO))), qPrintable(removed.error()));
}

// On a shared file system, the open of a name another server has just renamed a new file
// to can fail with ESTALE, or ENOENT for a moment: the hand-in is fetched all the same, and
// a count that cannot be read stops the commit rather than starting again from 0.
void TestStorage::aFileReplacedElsewhereIsReadAfterAStaleHandle()
{
    std::unique_ptr<Upload> upload = beginUpload("essay.txt");
    QVERIFY(upload && upload->write("the essay"));
    QVERIFY(upload->commit());
    const auto restore = qScopeGuard([] {
        g_failingOpens = 0;
        g_openError = ESTALE;
        g_failAppends = false;
    });
    const auto read = [&] {
        const Result<Fd> file = m_storage->openFile("CS101", "alice", "essay.txt");
        if (!file)
            return file.error().toUtf8();
        char bytes[64];
        const ssize_t count = ::pread(file->get(), bytes, sizeof bytes, 0);
        return QByteArray(bytes, count > 0 ? count : 0);
    };
    g_failingOpens = 3;
    QCOMPARE(read(), QByteArray("the essay"));
    QCOMPARE(g_failingOpens.load(), 0);
    g_openError = ENOENT;
    g_failingOpens = 1;
    QCOMPARE(read(), QByteArray("the essay"));
    // A handle that stays stale is a fault of the file system, said as such, not "no such file".
    g_openError = ESTALE;
    g_failingOpens = 100;
    QCOMPARE(read(), QString::fromLocal8Bit(std::strerror(ESTALE)).toUtf8());
    g_failingOpens = 100;
    upload = beginUpload("second.txt");
    QVERIFY(upload && upload->write("more"));
    g_failingOpens = 100;
    const Result<QList<DroppedVersion>> committed = upload->commit();
    g_failingOpens = 0;
    QVERIFY(!committed);
    QVERIFY2(committed.error().startsWith("the count of hand-ins: "), qPrintable(committed.error()));
    QCOMPARE(m_storage->submissions("CS101", "alice"), 1);
    // The late record, which another server compacts by a rename, is added to all the same.
    upload = beginUpload("late.txt");
    QVERIFY(upload && upload->write("late"));
    upload->markLate();
    g_failAppends = true;
    g_failingOpens = 3;
    QVERIFY(upload->commit());
    QCOMPARE(g_failingOpens.load(), 0);
    QVERIFY(readFile(m_storage->folder("CS101", "alice") + "/.late").contains(" late.txt\n"));
}

// The protocol brings a file 32 bytes a line; on a network file system each write is a
// round trip to the file server, so the upload writes them a block at a time.
void TestStorage::anUploadIsWrittenInBlocks()
{
    QByteArray file;
    for (int i = 0; i < 102400; ++i)
        file += char('a' + i % 26);
    std::unique_ptr<Upload> upload = beginUpload("essay.txt");
    QVERIFY(upload);
    g_writes = 0;
    g_countWrites = true;
    for (qsizetype at = 0; at < file.size(); at += 32)
        QVERIFY(upload->write(QByteArrayView(file).sliced(at, 32)));
    g_countWrites = false;
    QCOMPARE(g_writes.load(), int(file.size() / UploadWriteBlock));
    QVERIFY(upload->commit());
    QCOMPARE(readFile(m_storage->filePath("CS101", "alice", "essay.txt")), file);
    QCOMPARE(upload->sha256(), QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex());
}

void TestStorage::sharedRootsWarnWhatTheirMountsMiss_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("warning"); // its start; none when empty
    QTest::newRow("a local disk") << "/var/lib/parvel" << QString();
    QTest::newRow("GlusterFS") << "/srv/course/root" << "the root is on the GlusterFS volume 127.0.0.2:/course:";
    QTest::newRow("NFS with its locks") << "/mnt/nfs/parvel" << QString();
    QTest::newRow("NFS with nolock") << "/mnt/nolock/parvel" << "the root is on files:/parvel mounted with nolock:";
    QTest::newRow("NFS with local locks") << "/mnt/local lock" << "the root is on files:/x mounted with local_lock=flock:";
    QTest::newRow("a mount beside, not above") << "/mnt/nfsother" << QString();
    QTest::newRow("the later of two on one point") << "/srv/twice/x" << QString();
}

// What `parvel-server check --root` tells from the table of mounts.
void TestStorage::sharedRootsWarnWhatTheirMountsMiss()
{
    QFETCH(QString, root);
    QFETCH(QString, warning);
    const QByteArray mountinfo =
        "21 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
        "45 21 0:40 / /srv/course rw,relatime - fuse.glusterfs 127.0.0.2:/course rw,user_id=0,group_id=0\n"
        "46 21 0:41 / /mnt/nfs rw,relatime shared:5 - nfs4 files:/parvel rw,vers=4.2,local_lock=none,addr=10.0.0.5\n"
        "47 21 0:42 / /mnt/nolock rw,relatime - nfs files:/parvel rw,vers=3,nolock,local_lock=all\n"
        "48 21 0:43 / /mnt/local\\040lock rw - nfs files:/x rw,vers=3,local_lock=flock\n"
        "49 21 0:44 / /srv/twice rw - fuse.glusterfs 127.0.0.2:/old rw\n"
        "50 21 0:45 / /srv/twice rw - ext4 /dev/sdb1 rw\n";
    const QStringList warnings = sharedRootWarnings(root, mountinfo);
    if (warning.isEmpty()) {
        QCOMPARE(warnings, QStringList());
    } else {
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().startsWith(warning), qPrintable(warnings.first()));
    }
}

// Past its size the late record loses the lines of versions kept nowhere any more, so that
// handing in late again and again does not fill the disk.
void TestStorage::lateRecordKeepsOnlyWhatIsKept()
{
    m_storage->setHistoryLimits({1, 0});
    const QString folder = m_storage->folder("CS101", "alice");
    for (int i = 0; i < 5; ++i) {
        std::unique_ptr<Upload> upload = beginUpload("essay.txt");
        QVERIFY(upload && upload->write(QByteArray::number(i)));
        upload->markLate();
        QVERIFY(upload->commit());
        QTest::qWait(5); // each version a time of its own
    }
    const Result<Fd> open = m_storage->openFolder("CS101", "alice");
    QVERIFY(open);
    QCOMPARE(lateVersions(open->get()).size(), 5); // below the size: every line stays
    const qint64 current = QFileInfo(folder + "/essay.txt").lastModified().toMSecsSinceEpoch();
    QVERIFY(recordLate(open->get(), "essay.txt", current, std::nullopt, 10));
    // The current file and the one version kept; the new line is written after.
    const qint64 kept = earlierVersions(folder).first().sent.toMSecsSinceEpoch();
    QCOMPARE(lateVersions(open->get()), (QSet<VersionKey>{{"essay.txt", current}, {"essay.txt", kept}}));
    QCOMPARE(readFile(folder + "/.late").count('\n'), 2 + 1);
}

QTEST_GUILESS_MAIN(TestStorage)
#include "tst_storage.moc"
