#include "server/storage/readergroup.h"
#include "server/storage/storage.h"
#include "server/storage/versions.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace server;

class TestStorage final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void names_data();
    void names();
    void commitReplacesTheOldFile();
    void failedUploadKeepsTheOldFile();
    void listingIsInNameOrderAndShowsOnlyWhatCanTravel();
    void sweepRemovesLeftoversOfACrash();
    void remove();
    void handinsAreTheServersOrTheReaderGroups();
    void replacedAndDeletedVersionsAreKept();

private:
    QStringList everythingIn(const QString &folder) const;
    void writeFile(const QString &path, const QByteArray &bytes) const;
    QByteArray readFile(const QString &path) const;
    // Alice's upload of `name` to CS101; null, with the reason in the test's output, when it
    // could not begin.
    std::unique_ptr<Upload> beginUpload(const QByteArray &name) const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Storage> m_storage;
};

void TestStorage::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_storage = std::make_unique<Storage>(m_dir->path());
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

    const Result<> committed = upload->commit();
    QVERIFY2(committed, qPrintable(committed.error()));
    QCOMPARE(readFile(path), QByteArray("second version, longer"));
    upload.reset();
    QCOMPARE(everythingIn(m_storage->folder("CS101", "alice")), (QStringList{".history", "essay.txt"}));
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

void TestStorage::sweepRemovesLeftoversOfACrash()
{
    const QString folder = m_storage->folder("CS101", "alice");
    writeFile(folder + "/essay.txt", "kept");
    writeFile(folder + "/.upload-AbC123", "half a file");
    writeFile(m_storage->folder("CS202", "bob") + "/.upload-zzzzzz", "another half");

    QCOMPARE(m_storage->sweepStaleUploads(), 2);
    QCOMPARE(everythingIn(folder), QStringList{"essay.txt"});
    QVERIFY(everythingIn(m_storage->folder("CS202", "bob")).isEmpty());
}

void TestStorage::remove()
{
    const QString path = m_storage->filePath("CS101", "alice", "essay.txt");
    writeFile(path, "x");
    QVERIFY(m_storage->remove("CS101", "alice", "essay.txt"));
    QVERIFY(!QFileInfo::exists(path));

    const Result<> again = m_storage->remove("CS101", "alice", "essay.txt");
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
        contents.append(readFile(version.path));
        QCOMPARE(version.name, QByteArray("essay.txt"));
    }
    QCOMPARE(names, (QStringList{"20270118T093005.120-essay.txt", "20270118T103005.120-essay.txt",
                                 "20270118T103005.121-essay.txt"}));
    QCOMPARE(contents, (QByteArrayList{"first", "second", "third"}));
    QCOMPARE(kept[1].sent, monday.addSecs(3600)); // the time it was handed in, not replaced
    QCOMPARE(readFile(folder + "/essay.txt"), QByteArray("fourth"));
    QCOMPARE(m_storage->list("CS101", "alice").size(), 1); // a listing shows the current file only

    // A replace cut short after the link and before the rename is finished again: the
    // version is kept once.
    QVERIFY(keepEarlierVersion(folder + "/essay.txt", std::nullopt));
    QVERIFY(keepEarlierVersion(folder + "/essay.txt", std::nullopt));
    QCOMPARE(earlierVersions(folder).size(), 4);
    QVERIFY(keepEarlierVersion(folder + "/none.txt", std::nullopt)); // nothing to keep
    QCOMPARE(earlierVersions(folder).size(), 4);
}

QTEST_GUILESS_MAIN(TestStorage)
#include "tst_storage.moc"
