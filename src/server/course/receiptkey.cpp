/*
 * Makes, shows and uses the Ed25519 key that signs receipts. receiptKeyCommand() either writes a
 * new key file or prints the allowed-signers line of an existing one; a server gets its
 * ReceiptSigner from load(), which reads the file the same way, and calls issue() for a receipt.
 * The printed line and the signatures must name the same namespace, sshsig::ReceiptNamespace, or
 * verifying fails.
 */
#include "server/course/receiptkey.h"

#include "server/common/fd.h"
#include "server/course/commandtools.h"
#include "server/storage/receiptsequence.h"

#include <QCommandLineParser>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace server {

namespace {

constexpr char Synopsis[] = "receipt-key new FILE\n"
                            "       receipt-key show [--name NAME] [--valid-after TIME] [--valid-before TIME] FILE";
// A key file is a few hundred bytes.
constexpr qint64 MaxKeyFile = 64 * 1024;

Result<sshsig::Ed25519Key> readKey(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Failure{path + QStringLiteral(": ") + file.errorString()};
    // Reads 64 KiB at most, so a path to some huge file by mistake does not fill the memory.
    const QByteArray pem = file.read(MaxKeyFile);
    QString why;
    std::optional<sshsig::Ed25519Key> key = sshsig::Ed25519Key::fromPem(pem, &why);
    if (!key)
        return Failure{path + QStringLiteral(": ") + why};
    return std::move(*key);
}

// 2027-01-20, 2027-01-20T12:00[:00] in local time, or ssh-keygen's own forms.
std::optional<QDateTime> parseTime(const QString &text)
{
    if (const std::optional<QDateTime> ssh = sshsig::parseSignerTime(text.toLatin1()))
        return ssh;
    const QDate date = QDate::fromString(text, Qt::ISODate);
    if (date.isValid())
        return QDateTime(date, QTime(0, 0));
    const QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    return time.isValid() ? std::optional(time) : std::nullopt;
}

int makeKey(const QString &path)
{
    // The key is made and put into PEM before any file is created, so a failure of the crypto
    // library leaves nothing behind.
    const std::optional<sshsig::Ed25519Key> key = sshsig::Ed25519Key::generate();
    const QByteArray pem = key ? key->privatePem() : QByteArray();
    if (pem.isEmpty()) {
        say("cannot make a key: the crypto library failed");
        return ExitFailure;
    }
    // Nobody but the server's account may read it, from the moment it exists.
    const Fd file(::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file) {
        // O_EXCL makes the open fail when the path exists, so a key already in use is not
        // overwritten and its receipts can still be verified.
        say(QFile::encodeName(path) + ": " + ::strerror(errno) + (errno == EEXIST ? "; the key there stays" : ""));
        return ExitFailure;
    }
    // The key is reported as made only once its bytes are on the disk. If that fails the file is
    // removed, as half a key would be of no use and would make the next try fail with EEXIST.
    if (!writeAll(file.get(), pem) || ::fsync(file.get()) != 0) {
        say(QFile::encodeName(path) + ": " + ::strerror(errno));
        ::unlink(QFile::encodeName(path).constData());
        return ExitFailure;
    }
    say("made " + QFile::encodeName(path) + "; publish the line of `parvel-server receipt-key show "
        + QFile::encodeName(path) + "`");
    return EXIT_SUCCESS;
}

// Prints the public half only, as one line on standard output. The parser takes the first argument
// for the program's name, which is why `args` must still begin with "show".
int showKey(const QStringList &args)
{
    QCommandLineParser parser;
    const QCommandLineOption name(QStringLiteral("name"), QString(), QStringLiteral("NAME"));
    const QCommandLineOption after(QStringLiteral("valid-after"), QString(), QStringLiteral("TIME"));
    const QCommandLineOption before(QStringLiteral("valid-before"), QString(), QStringLiteral("TIME"));
    parser.addOptions({name, after, before});
    // args: "show" and its own
    if (!parser.parse(args) || parser.positionalArguments().size() != 1)
        return usage(parser.errorText(), Synopsis);
    const QString path = parser.positionalArguments().at(0);
    const Result<sshsig::Ed25519Key> key = readKey(path);
    if (!key) {
        say(key.error().toLocal8Bit());
        return ExitFailure;
    }
    // The file's modification time stands for the time the key was made. A copy that does not keep
    // it carries a later date, and --valid-after is then needed to cover older receipts.
    std::optional<QDateTime> validAfter = QFileInfo(path).lastModified();
    std::optional<QDateTime> validBefore;
    // Each option is paired with the variable it sets; one not given leaves its default, the
    // file's time or no end.
    for (const auto &[option, time] : {std::pair{&after, &validAfter}, std::pair{&before, &validBefore}}) {
        if (!parser.isSet(*option))
            continue;
        *time = parseTime(parser.value(*option));
        if (!*time)
            return usage(QStringLiteral("--%1: not a time: %2").arg(option->names().first(), parser.value(*option)),
                         Synopsis);
    }
    // With --valid-before alone, the comparison is with the key file's time.
    if (validAfter && validBefore && *validBefore <= *validAfter)
        return usage(QStringLiteral("--valid-before is not after --valid-after"), Synopsis);
    const QByteArray principal = parser.isSet(name) ? parser.value(name).toUtf8() : defaultServerName();
    // In an allowed-signers line blanks part the fields and commas part the principals, so a name
    // with either would be read as something else.
    if (principal.isEmpty() || principal.contains(' ') || principal.contains(',') || principal.contains('"'))
        return usage(QStringLiteral("--name: a name without blanks, commas or quotes"), Synopsis);
    const QByteArray line = sshsig::allowedSignersLine(principal, sshsig::ReceiptNamespace, *key, validAfter, validBefore);
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    return EXIT_SUCCESS;
}

} // namespace

// The key is read here and kept in memory; issue() does not go back to the file.
Result<ReceiptSigner> ReceiptSigner::load(const QString &path, QByteArray serverName)
{
    Result<sshsig::Ed25519Key> key = readKey(path);
    if (!key)
        return Failure{key.error()};
    return ReceiptSigner(std::move(*key), std::move(serverName));
}

// The number is taken first because it is part of the signed text. If signing then fails the
// number is not given back, so the sequence can have gaps.
Result<ReceiptSigner::Signed> ReceiptSigner::issue(const Storage &storage, wire::ReceiptFacts facts,
                                                   std::chrono::milliseconds *lockWaited) const
{
    const Result<quint64> number = takeReceiptNumber(storage, lockWaited);
    if (!number)
        return Failure{number.error()};
    // Whatever the caller put in these two fields is replaced. `facts` is a copy, so the caller
    // learns the number from the returned receipt.
    facts.server = m_serverName;
    facts.sequence = *number;
    Signed receipt;
    receipt.text = wire::receiptText(facts);
    // The signature covers exactly the bytes of `text`, which must be handed on unchanged, line
    // ends included.
    receipt.signature = m_key.sign(receipt.text, sshsig::ReceiptNamespace);
    if (receipt.signature.isEmpty())
        return Failure{QStringLiteral("the crypto library did not sign")};
    receipt.sequence = *number;
    receipt.sha256 = QCryptographicHash::hash(receipt.text, QCryptographicHash::Sha256).toHex();
    return receipt;
}

QByteArray defaultServerName()
{
    return QSysInfo::machineHostName().toUtf8();
}

int receiptKeyCommand(const QStringList &args)
{
    // args: "receipt-key", then what it is asked to do
    const QStringList asked = args.mid(1);
    if (asked.size() == 2 && asked.at(0) == QStringLiteral("new"))
        return makeKey(asked.at(1));
    // Passed on with "show" in front, in the place where showKey()'s parser expects a program
    // name.
    if (!asked.isEmpty() && asked.at(0) == QStringLiteral("show"))
        return showKey(asked);
    return usage({}, Synopsis);
}

} // namespace server
