// The upload receiver without a socket: the lines a client sends, in, and the verdict and
// the stored file, out.
#include "server/storage/storage.h"
#include "server/net/uploadreceiver.h"
#include "wire/uploadstream.h"
#include "testbytes.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace server;

namespace {

constexpr qint64 Limit = 200;
const QByteArray Earlier = "the earlier hand-in";

enum class Verdict { Stored, Refused };

// The stream as the client paces it: batches of five lines, each but the last followed by
// "#SYNC", cut into lines.
QList<QByteArray> pacedLines(const QByteArray &stream)
{
    QByteArray paced;
    qsizetype pos = 0;
    for (wire::UploadBatch batch = wire::takeUploadBatch(stream, pos); !batch.text.isEmpty();
         batch = wire::takeUploadBatch(stream, pos))
        paced += batch.text;
    QList<QByteArray> lines = paced.split('\n');
    lines.removeLast(); // after the final line end
    for (QByteArray &line : lines)
        line.chop(1);
    return lines;
}

} // namespace

class TestUploadReceiver final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void verdicts_data();
    void verdicts();
    void storageFaultStaysInTheLog();
    void refusalAtTheCommitIsForTheStudent();

private:
    QString target() const { return m_storage->filePath("CS101", "alice", "essay.txt"); }
    QByteArray targetBytes() const;
    // A receiver for alice's "essay.txt" in CS101; null, with the reason in the test's
    // output, when the storage cannot begin it.
    std::unique_ptr<UploadReceiver> receiver() const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Storage> m_storage;
};

void TestUploadReceiver::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_storage = std::make_unique<Storage>(m_dir->path());
    QVERIFY(QDir().mkpath(m_storage->folder("CS101", "alice")));
    QFile earlier(target());
    QVERIFY(earlier.open(QIODevice::WriteOnly));
    QCOMPARE(earlier.write(Earlier), Earlier.size());
}

QByteArray TestUploadReceiver::targetBytes() const
{
    QFile file(target());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

std::unique_ptr<UploadReceiver> TestUploadReceiver::receiver() const
{
    Result<std::unique_ptr<Upload>> file = m_storage->beginUpload("CS101", "alice", "essay.txt");
    if (!file) {
        qWarning("cannot begin the upload: %s", qPrintable(file.error()));
        return nullptr;
    }
    return std::make_unique<UploadReceiver>("essay.txt", std::move(*file), Limit);
}

void TestUploadReceiver::verdicts_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<Verdict>("verdict");
    QTest::addColumn<QByteArray>("kept");  // the file's bytes afterwards
    QTest::addColumn<QString>("reason"); // for the client

    const auto stored = [](const char *name, const QByteArray &data) {
        QTest::newRow(name) << wire::uploadStream(data) << Verdict::Stored << data << QString();
    };
    stored("abc", "abc");
    stored("empty file", QByteArray());
    stored("one full line and the empty one", patternedBytes(32, 1));
    stored("the limit, paced in two batches", patternedBytes(Limit, 2));
    QTest::newRow("lower-case digits") << QByteArray("4a0d\r\n.END 2 87\r\n") << Verdict::Stored
                                       << QByteArray("\x4a\x0d") << QString();

    const auto refused = [](const char *name, const QByteArray &stream, const QString &reason) {
        QTest::newRow(name) << stream << Verdict::Refused << Earlier << reason;
    };
    const QString malformed = QStringLiteral("the data lines are malformed");
    const QString mismatch = QStringLiteral("the size or byte sum does not match the data received");
    const QString notHex = QStringLiteral("the data holds a character that is not a hexadecimal digit");
    refused("one byte over the limit", wire::uploadStream(patternedBytes(Limit + 1, 3)),
            QStringLiteral("the file is larger than 200 bytes"));
    refused("byte sum off by one", "616263\r\n.END 3 295\r\n", mismatch);
    refused("size off by one", "616263\r\n.END 4 294\r\n", mismatch);
    refused("end line without the sum", "616263\r\n.END 3\r\n", QStringLiteral("the end line is malformed"));
    refused("not a hexadecimal digit", "61626G\r\n.END 3 294\r\n", notHex);
    refused("odd number of digits", "6162630\r\n.END 3 294\r\n", malformed);
    refused("line of 66 digits", QByteArray(66, '6') + "\r\n.END 33 3366\r\n", malformed);
    refused("data after the short last line", "6162\r\n63\r\n.END 3 294\r\n", malformed);
    // The first fault is the verdict; what follows it, past the limit too, is only paced.
    QByteArray spoiled = wire::uploadStream(patternedBytes(Limit + 50, 4));
    spoiled[10] = 'x';
    refused("a bad digit, then too much data", spoiled, notHex);
}

void TestUploadReceiver::verdicts()
{
    QFETCH(QByteArray, stream);
    QFETCH(Verdict, verdict);
    QFETCH(QByteArray, kept);
    QFETCH(QString, reason);

    const std::unique_ptr<UploadReceiver> in = receiver();
    QVERIFY(in);
    const QList<QByteArray> lines = pacedLines(stream);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const UploadReceiver::Reply expected = lines[i] == "#SYNC" ? UploadReceiver::Reply::Sync
            : i == lines.size() - 1                                  ? UploadReceiver::Reply::Verdict
                                                                     : UploadReceiver::Reply::Nothing;
        QCOMPARE(in->takeLine(lines[i]), expected);
    }

    const Result<qint64> result = in->verdict();
    QCOMPARE(bool(result), verdict == Verdict::Stored);
    QCOMPARE(result.error(), reason);
    if (result)
        QCOMPARE(*result, kept.size());
    QVERIFY(in->storageFault().isEmpty());
    QCOMPARE(targetBytes(), kept);
    // The folder's lock and the count of hand-ins once one was stored, and nothing else.
    QCOMPARE(QDir(m_storage->folder("CS101", "alice")).entryList(QDir::Files | QDir::Hidden),
             (verdict == Verdict::Stored ? QStringList{".lock", ".submissions", "essay.txt"} : QStringList{"essay.txt"}));
}

// The reason a file could not be stored is the server's business: the client is told only
// that it was not.
void TestUploadReceiver::storageFaultStaysInTheLog()
{
    const std::unique_ptr<UploadReceiver> in = receiver();
    QVERIFY(in);
    QCOMPARE(in->takeLine("616263"), UploadReceiver::Reply::Nothing);
    QVERIFY(QDir(m_storage->folder("CS101", "alice")).removeRecursively());
    QCOMPARE(in->takeLine(".END 3 294"), UploadReceiver::Reply::Verdict);

    const Result<qint64> result = in->verdict();
    QVERIFY(!result);
    QCOMPARE(result.error(), QStringLiteral("the server could not store the file"));
    QVERIFY(!in->storageFault().isEmpty());
}

// What the commit's own check refuses (the quota, judged under the folder's lock) is the
// verdict the student reads, and no fault of the storage.
void TestUploadReceiver::refusalAtTheCommitIsForTheStudent()
{
    Result<std::unique_ptr<Upload>> file = m_storage->beginUpload("CS101", "alice", "essay.txt");
    QVERIFY(file);
    const QString full = QStringLiteral("you have 5 files in CS101, the most allowed: delete one first");
    qint64 judged = -1;
    (*file)->setCommitCheck([&](int, qint64 size, qint64) -> Result<> {
        judged = size;
        return Failure{full};
    });
    UploadReceiver in("essay.txt", std::move(*file), Limit);
    QCOMPARE(in.takeLine("616263"), UploadReceiver::Reply::Nothing);
    QCOMPARE(in.takeLine(".END 3 294"), UploadReceiver::Reply::Verdict);

    QCOMPARE(judged, 3);
    QCOMPARE(in.verdict().error(), full);
    QVERIFY(in.storageFault().isEmpty());
    QCOMPARE(targetBytes(), Earlier);
}

QTEST_GUILESS_MAIN(TestUploadReceiver)
#include "tst_uploadreceiver.moc"
