// SSH signatures of receipts, judged by OpenSSH's ssh-keygen as well as by our own check: the
// two agree on every signature, good or bad, and each reads the other's.
#include "sshkeygen.h"
#include "testfiles.h"
#include "tls/sshsig.h"
#include "transfer/signedreceipts.h"
#include "wire/signedreceipt.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

namespace {

const QByteArray Server = "handin.test";

// Only the time varies between receipts made here, so a difference in verdict comes from the key,
// the signing or the time, not from the other facts. The size 3 and the hash agree, both being
// those of "abc", and the user "alice" is the text a later test alters.
wire::ReceiptFacts factsAt(const QDateTime &time)
{
    wire::ReceiptFacts facts;
    facts.server = Server;
    facts.sequence = 7;
    facts.time = time;
    facts.zone = "UTC";
    facts.user = "alice";
    facts.className = "CS101";
    facts.fileName = "essay.txt";
    facts.size = 3;
    facts.sha256 = QCryptographicHash::hash("abc", QCryptographicHash::Sha256).toHex();
    facts.accepted = true;
    return facts;
}

// Both flags start false, so a check that breaks off early counts as a refusal. The reason comes
// from our side alone; ssh-keygen's verdict is reduced to its exit code.
struct Judged
{
    bool bySshKeygen = false;
    bool byUs = false;
    QString why;
};

// What both say of `signature` on `text` against `signers`, at the receipt's own time.
Judged judge(const QByteArray &text, const QByteArray &signature, const QByteArray &signers, const QDateTime &time)
{
    Judged judged;
    const std::optional<SshKeygenVerdict> theirs =
        sshKeygenVerify(text, signature, signers, Server, "parvel-receipt", sshsig::signerTime(time));
    // No verdict at all counts as a refusal, just as a nonzero exit code does, so a row that
    // expects a good signature also proves that the program really ran.
    judged.bySshKeygen = theirs && theirs->exitCode == 0;
    const std::optional<QList<sshsig::AllowedSigner>> allowed = sshsig::parseAllowedSigners(signers, &judged.why);
    // The && keeps *allowed from being read when the signers did not parse; the reason then stays
    // the one the parser gave.
    judged.byUs = allowed && receipts::checkSignedReceipt(text, signature, &*allowed, nullptr, &judged.why);
    return judged;
}

} // namespace

class TestSshsig final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void signaturesAsBothToolsJudgeThem_data();
    void signaturesAsBothToolsJudgeThem();
    void keysRotate();
    void sshKeygensSignaturesAreRead();
};

void TestSshsig::initTestCase()
{
    // A skip in initTestCase() passes over all the tests of the class, so none of them has to look
    // for the program again.
    if (sshKeygenProgram().isEmpty())
        QSKIP("ssh-keygen is not installed (Debian package openssh-client)");
}

void TestSshsig::signaturesAsBothToolsJudgeThem_data()
{
    // These words are compared literally in the test. A misspelt one matches no branch there and
    // leaves the receipt signed and published as it should be.
    QTest::addColumn<QByteArray>("change"); // what is done to the receipt or its signing
    QTest::addColumn<bool>("good");
    QTest::newRow("as signed") << QByteArray("none") << true;
    QTest::newRow("one byte of the receipt changed") << QByteArray("byte") << false;
    QTest::newRow("signed by a key the course does not publish") << QByteArray("other key") << false;
    QTest::newRow("signed for another namespace") << QByteArray("namespace") << false;
    QTest::newRow("published for another server") << QByteArray("principal") << false;
    QTest::newRow("published for other namespaces only") << QByteArray("published namespace") << false;
}

void TestSshsig::signaturesAsBothToolsJudgeThem()
{
    QFETCH(QByteArray, change);
    QFETCH(bool, good);
    const std::optional<sshsig::Ed25519Key> key = sshsig::Ed25519Key::generate();
    const std::optional<sshsig::Ed25519Key> other = sshsig::Ed25519Key::generate();
    QVERIFY(key && other);
    // A fixed time, handed on to ssh-keygen as the time to judge at, keeps the result independent
    // of the day the test runs.
    const QDateTime time(QDate(2027, 1, 20), QTime(23, 58, 40, 123), QTimeZone::utc());
    QByteArray text = wire::receiptText(factsAt(time));
    const QByteArray signature = (change == "other key" ? *other : *key)
                                     .sign(text, change == "namespace" ? "file" : sshsig::ReceiptNamespace);
    // This must come after the signing, or the signature would cover the changed text. One letter
    // is swapped for another, so the length stays the same and only the content differs.
    if (change == "byte")
        text.replace("alice", "alicf");
    // The line carries *key in every row, so a receipt signed with the other key meets a list that
    // does not know it. The two empty times set no start and no end.
    QByteArray published = sshsig::allowedSignersLine(change == "principal" ? "other.test" : Server,
                                                      change == "published namespace" ? "git,file" : "parvel-receipt",
                                                      *key, {}, {});
    const Judged judged = judge(text, signature, published, time);
    QCOMPARE(judged.bySshKeygen, good);
    QVERIFY2(judged.byUs == good, qPrintable(judged.why));
}

// A course that changes its key publishes both, the old one until the change and the new one
// from it: every receipt stays good at its own time, and neither key is good outside its own.
void TestSshsig::keysRotate()
{
    const std::optional<sshsig::Ed25519Key> old = sshsig::Ed25519Key::generate();
    const std::optional<sshsig::Ed25519Key> current = sshsig::Ed25519Key::generate();
    QVERIFY(old && current);
    const QDateTime start(QDate(2026, 9, 1), QTime(0, 0), QTimeZone::utc());
    const QDateTime change(QDate(2027, 1, 1), QTime(0, 0), QTimeZone::utc());
    // The two periods meet at the change: the old key runs from 1 September 2026 to 1 January
    // 2027, the new one from then on without an end.
    const QByteArray published = sshsig::allowedSignersLine(Server, "parvel-receipt", *old, start, change) + '\n'
        + sshsig::allowedSignersLine(Server, "parvel-receipt", *current, change, {}) + '\n';
    struct Case
    {
        // A reference, not a copy: the keys live in the two optionals above, which outlast the
        // loop.
        const sshsig::Ed25519Key &key;
        QDateTime time;
        bool good;
    };
    const QDateTime before = change.addDays(-10);
    const QDateTime after = change.addDays(10);
    // The times are 22 December 2026 and 11 January 2027, ten days either side of the change, and
    // 31 August 2026, when neither key is valid yet.
    for (const Case &c : {Case{*old, before, true}, Case{*current, after, true}, Case{*old, after, false},
                          Case{*current, before, false}, Case{*old, start.addDays(-1), false}}) {
        const QByteArray text = wire::receiptText(factsAt(c.time));
        // Each signature is genuine and its text carries the same time as the judging, so only the
        // published periods can make a case fail.
        const Judged judged = judge(text, c.key.sign(text, sshsig::ReceiptNamespace), published, c.time);
        QCOMPARE(judged.bySshKeygen, c.good);
        QVERIFY2(judged.byUs == c.good, qPrintable(c.time.toString(Qt::ISODate) + u' ' + judged.why));
    }
}

// A signature ssh-keygen made with a key it made is one we read and check, against the line
// its public key gives: the format is OpenSSH's, not only ours.
void TestSshsig::sshKeygensSignaturesAreRead()
{
    QTemporaryDir dir;
    const QString key = dir.filePath(QStringLiteral("key"));
    QProcess keygen;
    // The private key goes to the path after -f and the public one beside it with .pub added,
    // which is the file read further down.
    keygen.start(sshKeygenProgram(), {"-q", "-t", "ed25519", "-N", "", "-f", key});
    QVERIFY(keygen.waitForFinished() && keygen.exitCode() == 0);
    const QByteArray text = wire::receiptText(factsAt(QDateTime::currentDateTimeUtc()));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("receipt.txt")), text));
    QProcess sign;
    // Signing a file leaves the signature beside it with .sig added, so the receipt has to be on
    // disk first, byte for byte the text checked at the end.
    sign.start(sshKeygenProgram(), {"-Y", "sign", "-f", key, "-n", "parvel-receipt", dir.filePath("receipt.txt")});
    QVERIFY(sign.waitForFinished() && sign.exitCode() == 0);
    QFile signature(dir.filePath(QStringLiteral("receipt.txt.sig")));
    QFile publicKey(key + QStringLiteral(".pub"));
    QVERIFY(signature.open(QIODevice::ReadOnly) && publicKey.open(QIODevice::ReadOnly));
    // The public key file holds the key type, the key in base64 and a comment, parted by blanks.
    // The first two fields are used, and value() gives an empty array should one be missing.
    const QList<QByteArray> keyFields = publicKey.readAll().trimmed().split(' ');
    // Built by hand and not with allowedSignersLine(), so the parser is tried on a line our own
    // writer did not make.
    const QByteArray published = Server + " namespaces=\"parvel-receipt\" " + keyFields.value(0) + ' ' + keyFields.value(1);
    QString why;
    const std::optional<QList<sshsig::AllowedSigner>> allowed = sshsig::parseAllowedSigners(published, &why);
    QVERIFY2(allowed && allowed->size() == 1, qPrintable(why));
    QVERIFY2(receipts::checkSignedReceipt(text, signature.readAll(), &*allowed, nullptr, &why), qPrintable(why));
}

// This main makes a QCoreApplication but needs no display.
QTEST_GUILESS_MAIN(TestSshsig)
#include "tst_sshsig.moc"
