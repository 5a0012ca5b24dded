/*
 * Checks a signed receipt and writes it to disk beside its signature. The check reads the text
 * first, since the later steps need the facts in it, then the signature, then the key's place in
 * the list, and last whether the facts fit the hand-in. The first step that fails ends it with
 * nothing returned and its reason in `why`. Writing repeats none of this, so a receipt has to pass
 * the check before it is kept.
 */
#include "transfer/signedreceipts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace receipts {

namespace {

// A course's allowed-signers file holds a line for each key it used.
constexpr qint64 MaxSignersFile = 1024 * 1024;

bool fail(QString *why, const QString &text)
{
    // A null `why` is allowed: the caller then learns only that it failed.
    if (why)
        *why = text;
    return false;
}

// Whether the receipt is of the verdict the client was given.
bool isOfVerdict(const wire::ReceiptFacts &facts, const Expected &expected, QString *why)
{
    if (facts.user != expected.user || facts.className != expected.className || facts.fileName != expected.fileName)
        return fail(why, QStringLiteral("the receipt is of another user, class or file"));
    if (facts.accepted != expected.accepted)
        return fail(why, QStringLiteral("the receipt's verdict is not the one the server gave"));
    // A refused hand-in may come without a size. The hash is then not compared either, as the next
    // test runs only when there is a size.
    if (facts.accepted && !facts.size)
        return fail(why, QStringLiteral("the receipt of an accepted hand-in has no size"));
    if (facts.size && (*facts.size != expected.size || facts.sha256 != expected.sha256))
        return fail(why, QStringLiteral("the receipt's size or SHA-256 is not that of the file sent"));
    return true;
}

} // namespace

std::optional<wire::ReceiptFacts> checkSignedReceipt(const QByteArray &text, const QByteArray &signature,
                                                     const QList<sshsig::AllowedSigner> *signers,
                                                     const Expected *expected, QString *why)
{
    std::optional<wire::ReceiptFacts> facts = wire::parseReceiptText(text, why);
    if (!facts)
        return std::nullopt;
    const std::optional<sshsig::Signature> parsed = sshsig::parseSignature(signature, why);
    if (!parsed)
        return std::nullopt;
    // A signature the same key made for another purpose carries another namespace and is refused
    // here, even if it would verify.
    if (parsed->nameSpace != sshsig::ReceiptNamespace) {
        fail(why, QStringLiteral("the signature is not of a receipt"));
        return std::nullopt;
    }
    // This shows only that text, signature and the enclosed key belong together. Whose key it is
    // gets settled by findSigner, which can rely on the server name and time because the signature
    // covers them.
    if (!sshsig::verify(*parsed, text)) {
        fail(why, QStringLiteral("the signature does not match the receipt"));
        return std::nullopt;
    }
    if (signers && !sshsig::findSigner(*signers, *parsed, facts->server, sshsig::ReceiptNamespace, facts->time, why))
        return std::nullopt;
    if (expected && !isOfVerdict(*facts, *expected, why))
        return std::nullopt;
    return facts;
}

std::optional<QList<sshsig::AllowedSigner>> readAllowedSigners(const QString &path, QString *why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(why, path + QStringLiteral(": ") + file.errorString());
        return std::nullopt;
    }
    // Taken apart from `why` so that the path can be put in front of the parser's reason.
    QString fault;
    std::optional<QList<sshsig::AllowedSigner>> signers = sshsig::parseAllowedSigners(file.read(MaxSignersFile), &fault);
    if (!signers)
        fail(why, path + QStringLiteral(": ") + fault);
    else if (signers->isEmpty())
        fail(why, path + QStringLiteral(": no Ed25519 key in it"));
    // A list without keys counts as a failure, so a caller that gets a list has at least one key
    // in it.
    return signers && !signers->isEmpty() ? signers : std::nullopt;
}

QString signedReceiptsFolder(const QString &receiptsFile)
{
    return QFileInfo(receiptsFile).absoluteDir().filePath(QStringLiteral("receipts"));
}

std::optional<QString> keepSignedReceipt(const QString &folder, const wire::ReceiptFacts &facts,
                                         const QByteArray &text, const QByteArray &signature, QString *why)
{
    if (!QDir().mkpath(folder)) {
        fail(why, folder + QStringLiteral(": cannot be made"));
        return std::nullopt;
    }
    const QString stem = QDir(folder).filePath(wire::receiptFileStem(facts));
    // The names tried are stem.txt, stem-2.txt and so on up to stem-999.txt.
    for (int n = 1; n < 1000; ++n) {
        const QString path = stem + (n == 1 ? QString() : QStringLiteral("-%1").arg(n)) + QStringLiteral(".txt");
        // NewOnly: never over an earlier receipt, nor through a link put in its place.
        QFile receipt(path);
        if (!receipt.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            // A taken name leads to the next number; any other failure, such as a folder that
            // cannot be written, ends the search. exists() follows links and is false for a
            // dangling one, hence the second question.
            if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
                continue;
            fail(why, path + QStringLiteral(": ") + receipt.errorString());
            return std::nullopt;
        }
        QFile sig(path + QStringLiteral(".sig"));
        // The flushes bring out write errors that would otherwise stay hidden in the buffer until
        // the file is closed.
        if (receipt.write(text) != text.size() || !receipt.flush()
            || !sig.open(QIODevice::WriteOnly | QIODevice::NewOnly) || sig.write(signature) != signature.size()
            || !sig.flush()) {
            // `sig` has no error when the receipt itself failed, as it was not opened yet; the
            // receipt's own error is given then.
            fail(why, path + QStringLiteral(": ") + (sig.error() != QFile::NoError ? sig.errorString() : receipt.errorString()));
            receipt.remove();
            return std::nullopt;
        }
        return path;
    }
    fail(why, stem + QStringLiteral(": too many receipts of that name"));
    return std::nullopt;
}

} // namespace receipts
