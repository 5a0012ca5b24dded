/*
 * Makes and checks armored Ed25519 signatures and decides whether a given signer may have made
 * them. Signing and verifying both rebuild the same byte string through signedData(), so the two
 * agree only while that layout is shared. A check takes three steps that do not call one another:
 * parseSignature() tests the form, verify() the cryptography, and findSigner() matches key,
 * principal, namespace and time against the list from parseAllowedSigners(). A caller needs all
 * three, since each leaves the others' questions open. Failures come back as an empty result or
 * false, with a reason in `why` where the function has one.
 */
#include "tls/sshsig.h"

#include <QCryptographicHash>
#include <QTimeZone>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace sshsig {

namespace {

// Written bare, without the length prefix that putString() gives the other texts, so the parser
// takes it by its size.
constexpr QByteArrayView Magic = "SSHSIG";
constexpr QByteArrayView KeyType = "ssh-ed25519";
constexpr QByteArrayView ArmorBegin = "-----BEGIN SSH SIGNATURE-----";
constexpr QByteArrayView ArmorEnd = "-----END SSH SIGNATURE-----";
constexpr qsizetype ArmorWidth = 70;
constexpr qsizetype PublicKeySize = 32;
constexpr qsizetype SignatureSize = 64;
// Far beyond any signature of ours: a blob is 200-odd bytes.
constexpr qsizetype MaxArmored = 16 * 1024;

// These deleters let the smart pointers below release OpenSSL's objects on every early return.
struct PkeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree
{
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// Appends a big-endian length and then the bytes: "ssh-ed25519" becomes 00 00 00 0b and its 11
// characters.
void putString(QByteArray &out, QByteArrayView bytes)
{
    const quint32 size = quint32(bytes.size());
    const char length[4] = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
    out.append(length, 4).append(bytes);
}

// Reads the blob's fields in turn; any read past the end leaves it failed for good.
class Reader
{
public:
    explicit Reader(QByteArrayView bytes) : m_bytes(bytes) { }
    bool failed() const { return m_failed; }
    bool atEnd() const { return m_pos == m_bytes.size(); }
    QByteArrayView take(qsizetype count)
    {
        // The count is compared with what is left rather than added to m_pos, so a huge length
        // read from the input cannot overflow the sum. The negative test covers a length that does
        // not fit a 32-bit qsizetype.
        if (m_failed || count < 0 || count > m_bytes.size() - m_pos) {
            m_failed = true;
            return {};
        }
        const QByteArrayView piece = m_bytes.sliced(m_pos, count);
        m_pos += count;
        return piece;
    }
    quint32 number()
    {
        const QByteArrayView bytes = take(4);
        // The empty view from a failed take() must not be indexed. The 0 returned here does no
        // harm in string(), whose own take(0) fails as well once m_failed is set.
        if (m_failed)
            return 0;
        return quint32(uchar(bytes[0])) << 24 | quint32(uchar(bytes[1])) << 16 | quint32(uchar(bytes[2])) << 8
               | quint32(uchar(bytes[3]));
    }
    QByteArray string() { return take(number()).toByteArray(); }

private:
    QByteArrayView m_bytes;
    qsizetype m_pos = 0;
    bool m_failed = false;
};

// For a 32-byte key this gives 4 + 11 + 4 + 32 = 51 bytes, the layout ed25519Key() reads back.
QByteArray publicKeyBlob(QByteArrayView key)
{
    QByteArray blob;
    putString(blob, KeyType);
    putString(blob, key);
    return blob;
}

// Names are compared exactly, case included. The names parseSignature() lets through must stay the
// same as those known here, or verify() would refuse what was parsed.
std::optional<QByteArray> hashOf(const QByteArray &message, QByteArrayView algorithm)
{
    if (algorithm == "sha512")
        return QCryptographicHash::hash(message, QCryptographicHash::Sha512);
    if (algorithm == "sha256")
        return QCryptographicHash::hash(message, QCryptographicHash::Sha256);
    return std::nullopt;
}

// The bytes that are really signed: the message enters only as its hash. Since the namespace is
// among them, changing it in a finished signature makes verify() fail. Unlike the blob, this has
// no version number.
QByteArray signedData(QByteArrayView nameSpace, QByteArrayView algorithm, QByteArrayView hash)
{
    QByteArray data = Magic.toByteArray();
    putString(data, nameSpace);
    putString(data, {});
    putString(data, algorithm);
    putString(data, hash);
    return data;
}

// The 32 bytes of a key blob "ssh-ed25519" + key, or nothing.
std::optional<QByteArray> ed25519Key(QByteArrayView blob)
{
    Reader reader(blob);
    const QByteArray type = reader.string();
    const QByteArray key = reader.string();
    // atEnd() refuses bytes left over after the key, so a blob with something appended does not
    // pass as the same key.
    if (reader.failed() || !reader.atEnd() || type != KeyType || key.size() != PublicKeySize)
        return std::nullopt;
    return key;
}

// `why` may be null when the caller does not want the reason.
bool fail(QString *why, const QString &text)
{
    if (why)
        *why = text;
    return false;
}

} // namespace

// Takes ownership of `key`. Copies of an Ed25519Key share the one OpenSSL object, which is freed
// with the last of them.
Ed25519Key::Ed25519Key(evp_pkey_st *key) : m_key(key, PkeyFree()) { }

std::optional<Ed25519Key> Ed25519Key::generate()
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY *key = nullptr;
    // The order matters: `ctx` is tested before it is used, and `key` is filled in only by the
    // last call.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
        return std::nullopt;
    return Ed25519Key(key);
}

std::optional<Ed25519Key> Ed25519Key::fromPem(const QByteArray &pem, QString *why)
{
    // The BIO reads straight from pem's memory without copying it, so `pem` has to outlive it, as
    // it does within this function.
    const Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    // No passphrase callback: a key that asks for one fails rather than waiting on a terminal.
    EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char *, int, int, void *) { return 0; }, nullptr)
                        : nullptr;
    if (!key) {
        fail(why, QStringLiteral("not a private key in PEM without a passphrase"));
        return std::nullopt;
    }
    // PEM can hold other kinds of private key, RSA say, and these load without error. No smart
    // pointer owns `key` yet, so it is freed by hand on this path.
    if (EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        fail(why, QStringLiteral("not an Ed25519 key"));
        return std::nullopt;
    }
    return Ed25519Key(key);
}

// The null cipher and passphrase mean the key is written unencrypted, the form fromPem() reads.
// Empty on failure.
QByteArray Ed25519Key::privatePem() const
{
    const Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), m_key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    char *data = nullptr;
    // `data` points into the BIO's own buffer, so the bytes are copied out before `bio` goes.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, size);
}

QByteArray Ed25519Key::publicKey() const
{
    QByteArray key(PublicKeySize, '\0');
    // Goes in as the room in the buffer and comes out as the length written, hence the second test
    // against PublicKeySize. On failure the result is empty.
    size_t size = size_t(key.size());
    if (EVP_PKEY_get_raw_public_key(m_key.get(), reinterpret_cast<unsigned char *>(key.data()), &size) != 1
        || size != PublicKeySize)
        return {};
    return key;
}

QByteArray Ed25519Key::publicKeyText() const
{
    // The key type appears twice: once as plain text and once inside the base64 blob.
    return KeyType.toByteArray() + ' ' + publicKeyBlob(publicKey()).toBase64();
}

// Hashes the message, signs signedData() over that hash, then packs key, namespace and signature
// into the armored blob. An empty result means that OpenSSL failed.
QByteArray Ed25519Key::sign(const QByteArray &message, const QByteArray &nameSpace) const
{
    const QByteArrayView algorithm = "sha512";
    // The dereference holds because hashOf() knows "sha512".
    const QByteArray data = signedData(nameSpace, algorithm, *hashOf(message, algorithm));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    QByteArray raw(SignatureSize, '\0');
    size_t size = size_t(raw.size());
    // No digest is named because Ed25519 does its own hashing; OpenSSL therefore wants the whole
    // data in the single EVP_DigestSign() call, not in updates.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, m_key.get()) != 1
        || EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(raw.data()), &size,
                          reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size()))
            != 1
        || size != SignatureSize)
        return {};

    QByteArray blob = Magic.toByteArray();
    // Version 1 as a big-endian uint32. The explicit length is needed because the literal starts
    // with zero bytes.
    blob.append("\0\0\0\1", 4);
    putString(blob, publicKeyBlob(publicKey()));
    putString(blob, nameSpace);
    putString(blob, {});
    putString(blob, algorithm);
    // The signature is a blob of its own, type and raw bytes, and is then nested as one string in
    // the outer blob.
    QByteArray signature;
    putString(signature, KeyType);
    putString(signature, raw);
    putString(blob, signature);

    const QByteArray base64 = blob.toBase64();
    QByteArray armored = ArmorBegin.toByteArray() + '\n';
    // The last line may be shorter. With ReceiptNamespace the blob is 184 bytes and so 248 base64
    // characters, which makes three lines of 70 and one of 38.
    for (qsizetype at = 0; at < base64.size(); at += ArmorWidth)
        armored += base64.mid(at, ArmorWidth) + '\n';
    return armored + ArmorEnd.toByteArray() + '\n';
}

// Checks the form alone; whether the signature fits a message is for verify() to say.
std::optional<Signature> parseSignature(const QByteArray &armored, QString *why)
{
    const auto none = [why](const QString &text) {
        fail(why, text);
        return std::nullopt;
    };
    // Tested first, so that oversized input is neither copied nor decoded.
    if (armored.size() > MaxArmored)
        return none(QStringLiteral("the signature is too long"));
    const QByteArray text = armored.trimmed();
    if (!text.startsWith(ArmorBegin) || !text.endsWith(ArmorEnd))
        return none(QStringLiteral("not an SSH signature"));
    QByteArray base64 = text.sliced(ArmorBegin.size(), text.size() - ArmorBegin.size() - ArmorEnd.size());
    // The strict decoding below stops at a character outside the base64 alphabet, line breaks
    // included, so they have to go first.
    base64.replace('\r', "").replace('\n', "");
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return none(QStringLiteral("the signature is not base64"));

    Reader reader(*decoded);
    const QByteArrayView magic = reader.take(Magic.size());
    const quint32 version = reader.number();
    const QByteArray keyBlob = reader.string();
    Signature signature;
    signature.nameSpace = reader.string();
    reader.string(); // reserved
    signature.hashAlgorithm = reader.string();
    const QByteArray signatureBlob = reader.string();
    // One test after all the fields is enough, because a Reader that has failed stays failed and
    // returns empty values from then on.
    if (reader.failed() || !reader.atEnd() || magic != Magic)
        return none(QStringLiteral("the signature is malformed"));
    if (version != 1)
        return none(QStringLiteral("the signature is of version %1, not 1").arg(version));
    const std::optional<QByteArray> key = ed25519Key(keyBlob);
    if (!key)
        return none(QStringLiteral("the signature's key is not Ed25519"));
    if (signature.hashAlgorithm != "sha512" && signature.hashAlgorithm != "sha256")
        return none(QStringLiteral("the signature's hash is neither sha512 nor sha256"));
    // The second level of nesting: the outer blob gave this as one string, and it must itself hold
    // exactly a type and 64 bytes.
    Reader inner(signatureBlob);
    const QByteArray type = inner.string();
    signature.signature = inner.string();
    if (inner.failed() || !inner.atEnd() || type != KeyType || signature.signature.size() != SignatureSize)
        return none(QStringLiteral("the signature is malformed"));
    signature.publicKey = *key;
    return signature;
}

// Says only that the holder of the key inside `signature` signed this message. Whether that key
// may sign is findSigner()'s question.
bool verify(const Signature &signature, const QByteArray &message)
{
    const std::optional<QByteArray> hash = hashOf(message, signature.hashAlgorithm);
    // The sizes are tested again because Signature is a plain struct that need not come from
    // parseSignature().
    if (!hash || signature.publicKey.size() != PublicKeySize || signature.signature.size() != SignatureSize)
        return false;
    const std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(signature.publicKey.constData()),
        size_t(signature.publicKey.size())));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    const QByteArray data = signedData(signature.nameSpace, signature.hashAlgorithm, *hash);
    // The comparisons with 1 matter: OpenSSL may report an error as a negative number, which would
    // count as true by itself.
    return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1
           && EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.signature.constData()),
                               size_t(signature.signature.size()),
                               reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size()))
               == 1;
}

// Takes 8, 12 or 14 digits, with or without "Z". "202501020304Z" is 2025-01-02 03:04:00 in UTC;
// "20250102" is midnight local time.
std::optional<QDateTime> parseSignerTime(QByteArrayView text)
{
    const bool utc = text.endsWith('Z');
    const QByteArrayView digits = utc ? text.chopped(1) : text;
    const auto number = [&digits](qsizetype from, qsizetype count) {
        bool ok = false;
        const int value = QByteArrayView(digits.sliced(from, count)).toInt(&ok);
        return ok ? value : -1;
    };
    // Has to come before number() is called, whose slices rely on these lengths.
    if (digits.size() != 8 && digits.size() != 12 && digits.size() != 14)
        return std::nullopt;
    // toInt() alone would accept a sign, so that "+1" could pass for a month.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const QDate date(number(0, 4), number(4, 2), number(6, 2));
    const QTime time = digits.size() == 8 ? QTime(0, 0)
                                          : QTime(number(8, 2), number(10, 2), digits.size() == 14 ? number(12, 2) : 0);
    // Catches digits that form no real date or time, such as 20250230 or an hour of 25.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return utc ? QDateTime(date, time, QTimeZone::utc()) : QDateTime(date, time);
}

QByteArray signerTime(const QDateTime &time)
{
    // Converted to UTC before formatting, so the "Z" is true whatever zone `time` is in. Fractions
    // of a second are dropped.
    return time.toUTC().toString(QStringLiteral("yyyyMMddHHmmss")).toLatin1() + 'Z';
}

bool matchesPattern(QByteArrayView name, QByteArrayView pattern)
{
    // Greedy with one step back to the last star: linear enough for names and patterns of
    // a line.
    qsizetype n = 0, p = 0, star = -1, afterStar = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // The star first stands for nothing; afterStar remembers where in the name its run
            // would end.
            star = p++;
            afterStar = n;
        } else if (star >= 0) {
            // A mismatch after a star lets the star take one more character and tries the rest
            // again. For "abcbc" against "a*c", the first "c" matches too early, the pattern runs
            // out, and the star grows from "b" to "bcb" before the last "c" fits.
            p = star + 1;
            n = ++afterStar;
        } else {
            return false;
        }
    }
    // Stars left at the end of the pattern match nothing, so "ab" fits "ab*".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

namespace {

// The line's fields: blank-separated, a double-quoted run kept whole.
QList<QByteArray> fieldsOf(QByteArrayView line)
{
    QList<QByteArray> fields;
    QByteArray field;
    bool quoted = false;
    for (const char c : line) {
        // The quote only switches the state and stays in the field, because optionsOf() needs it
        // to tell which commas separate options. An unclosed quote runs to the end of the line.
        if (c == '"')
            quoted = !quoted;
        if (!quoted && (c == ' ' || c == '\t')) {
            if (!field.isEmpty())
                fields.append(std::exchange(field, {}));
            continue;
        }
        field += c;
    }
    if (!field.isEmpty())
        fields.append(field);
    return fields;
}

QByteArray unquoted(QByteArray value)
{
    // The size test keeps a lone quote from counting as both ends.
    if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
        return value.sliced(1, value.size() - 2);
    return value;
}

// The options' field, split at commas outside quotes.
QList<QByteArray> optionsOf(const QByteArray &field)
{
    QList<QByteArray> options;
    QByteArray option;
    bool quoted = false;
    for (const char c : field) {
        if (c == '"')
            quoted = !quoted;
        if (!quoted && c == ',') {
            options.append(std::exchange(option, {}));
            continue;
        }
        option += c;
    }
    // Added even when empty, so a trailing comma yields an option without a name, which
    // parseAllowedSigners() rejects as unknown.
    options.append(option);
    return options;
}

} // namespace

std::optional<QList<AllowedSigner>> parseAllowedSigners(const QByteArray &text, QString *why)
{
    QList<AllowedSigner> signers;
    int number = 0;
    for (const QByteArray &raw : text.split('\n')) {
        // Counted before anything is skipped, so the number in a message matches the line in the
        // file, starting from 1.
        ++number;
        // Trimming also removes the carriage return of a CRLF file.
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const auto bad = [&](const QString &what) {
            fail(why, QStringLiteral("line %1: %2").arg(number).arg(what));
            return std::nullopt;
        };
        const QList<QByteArray> fields = fieldsOf(line);
        // The position of the key type tells the shape of the line: at 1 there are no options, at
        // 2 the field before it holds them. Lines of other key types are left before their options
        // are looked at.
        const qsizetype type = fields.indexOf(KeyType.toByteArray());
        if (type < 0)
            continue; // a key of another type: not ours to read
        if (type < 1 || type > 2 || type + 1 >= fields.size())
            return bad(QStringLiteral("expected principals, options, the key type and the key"));
        AllowedSigner signer;
        signer.principals = fields[0].split(',');
        if (type == 2) {
            for (const QByteArray &option : optionsOf(fields[1])) {
                // Only the first "=" separates, so the value may contain more of them. An option
                // without one gets an empty value.
                const qsizetype equals = option.indexOf('=');
                const QByteArray name = (equals < 0 ? option : option.first(equals)).toLower();
                const QByteArray value = equals < 0 ? QByteArray() : unquoted(option.sliced(equals + 1));
                if (name == "namespaces") {
                    // An empty value still splits into one empty entry, so namespaces="" does not
                    // turn into the empty list that findSigner() takes as no restriction.
                    signer.namespaces = value.split(',');
                } else if (name == "valid-after" || name == "valid-before") {
                    const std::optional<QDateTime> time = parseSignerTime(value);
                    if (!time)
                        return bad(QStringLiteral("%1 is not a time").arg(QString::fromLatin1(name)));
                    (name == "valid-after" ? signer.validAfter : signer.validBefore) = time;
                } else if (name == "cert-authority") {
                    return bad(QStringLiteral("certificate authorities are not taken"));
                } else {
                    // An unknown option fails the file instead of being ignored, since it might
                    // restrict the key in a way that would then go unnoticed.
                    return bad(QStringLiteral("unknown option %1").arg(QString::fromLatin1(name)));
                }
            }
        }
        // What follows the key on the line, such as a comment, is not read.
        const QByteArray::FromBase64Result blob = QByteArray::fromBase64Encoding(fields[type + 1],
                                                                                  QByteArray::AbortOnBase64DecodingErrors);
        const std::optional<QByteArray> key = blob ? ed25519Key(*blob) : std::nullopt;
        if (!key)
            return bad(QStringLiteral("the key is not an Ed25519 key"));
        signer.publicKey = *key;
        signers.append(signer);
    }
    // A text without Ed25519 lines gives an empty list, which is not the failure that nullopt
    // means.
    return signers;
}

// Builds a line that parseAllowedSigners() can read back, without a line break at the end. Nothing
// is escaped, so `principal` must contain no blanks and `nameSpace` no double quotes.
QByteArray allowedSignersLine(const QByteArray &principal, const QByteArray &nameSpace, const Ed25519Key &key,
                              const std::optional<QDateTime> &validAfter, const std::optional<QDateTime> &validBefore)
{
    QByteArray options = "namespaces=\"" + nameSpace + '"';
    if (validAfter)
        options += ",valid-after=\"" + signerTime(*validAfter) + '"';
    if (validBefore)
        options += ",valid-before=\"" + signerTime(*validBefore) + '"';
    return principal + ' ' + options + ' ' + key.publicKeyText();
}

std::optional<AllowedSigner> findSigner(const QList<AllowedSigner> &signers, const Signature &signature,
                                        QByteArrayView principal, QByteArrayView nameSpace, const QDateTime &time,
                                        QString *why)
{
    // Compared exactly, not as a pattern, and before the signers, since no entry could make up for
    // it.
    if (signature.nameSpace != nameSpace) {
        fail(why, QStringLiteral("signed for \"%1\", not for \"%2\"")
                      .arg(QString::fromUtf8(signature.nameSpace), QString::fromUtf8(nameSpace.toByteArray())));
        return std::nullopt;
    }
    // The reason to give if nothing fits. An entry with the right key and principal replaces it
    // with its own, more telling one, and the last such entry wins.
    QString closest = QStringLiteral("no allowed signer of %1 has this key").arg(QString::fromUtf8(principal.toByteArray()));
    for (const AllowedSigner &signer : signers) {
        if (signer.publicKey != signature.publicKey)
            continue;
        // One matching pattern is enough.
        if (std::none_of(signer.principals.cbegin(), signer.principals.cend(),
                         [&](const QByteArray &pattern) { return matchesPattern(principal, pattern); }))
            continue;
        if (!signer.namespaces.isEmpty() && !signer.namespaces.contains(nameSpace.toByteArray())) {
            closest = QStringLiteral("the key is not allowed to sign \"%1\"").arg(QString::fromUtf8(nameSpace.toByteArray()));
            continue;
        }
        // Both ends count as valid: a `time` equal to validAfter or validBefore passes. An entry
        // that fails does not end the search, so one key may stand on several lines with different
        // periods.
        if ((signer.validAfter && time < *signer.validAfter) || (signer.validBefore && time > *signer.validBefore)) {
            closest = QStringLiteral("the key was not valid at %1").arg(time.toString(Qt::ISODate));
            continue;
        }
        return signer;
    }
    fail(why, closest);
    return std::nullopt;
}

} // namespace sshsig
