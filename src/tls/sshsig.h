// SSH signatures (the SSHSIG format of OpenSSH, the one `ssh-keygen -Y sign` writes and
// `ssh-keygen -Y verify` checks) made and checked with Ed25519 keys, on OpenSSL. The server
// signs its receipts with them, and a client checks a receipt against the keys a course
// publishes, so that neither side needs the other's program to prove what was said.
//
//   signature blob = "SSHSIG" uint32(1) string(public key) string(namespace) string("")
//                    string(hash algorithm) string(signature)
//   signed data    = "SSHSIG" string(namespace) string("") string(hash algorithm)
//                    string(hash of the message)
//   public key     = string("ssh-ed25519") string(32 bytes)
//   signature      = string("ssh-ed25519") string(64 bytes)
//
// string is a uint32 length, big-endian, and that many bytes. The hash is SHA-512 when we
// sign; "sha256" is read too. The blob goes in base64 between "-----BEGIN SSH SIGNATURE-----"
// and "-----END SSH SIGNATURE-----", 70 characters a line.
//
// An allowed-signers file (ssh-keygen(1), ALLOWED SIGNERS) names who may sign what: a line
// of principals (patterns with * and ?, joined by commas), options (namespaces="a,b",
// valid-after="YYYYMMDD[HHMM[SS]][Z]", valid-before=...), the key type and its base64. A
// time without "Z" is the local time, as ssh-keygen reads it.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

struct evp_pkey_st;

namespace sshsig {

// The namespace of the server's receipts: a signature made for them proves nothing else,
// and one made for anything else does not pass for a receipt.
inline constexpr char ReceiptNamespace[] = "parvel-receipt";

class Ed25519Key
{
public:
    // A new random key.
    static std::optional<Ed25519Key> generate();
    // A private key in PEM (PKCS #8, no passphrase), or why it is none.
    static std::optional<Ed25519Key> fromPem(const QByteArray &pem, QString *why);

    QByteArray privatePem() const;
    // The 32 bytes of the public key.
    QByteArray publicKey() const;
    // "ssh-ed25519 AAAA...": the public key as OpenSSH writes it.
    QByteArray publicKeyText() const;
    // The armored signature of `message` in `nameSpace`.
    QByteArray sign(const QByteArray &message, const QByteArray &nameSpace) const;

private:
    explicit Ed25519Key(evp_pkey_st *key);
    std::shared_ptr<evp_pkey_st> m_key;
};

// What an armored signature holds.
struct Signature
{
    QByteArray publicKey; // 32 bytes
    QByteArray nameSpace;
    QByteArray hashAlgorithm;
    QByteArray signature; // 64 bytes
};

// The signature in `armored`, or why it is not one of ours to check (a key other than
// Ed25519, a hash we do not know, a fault of the format).
std::optional<Signature> parseSignature(const QByteArray &armored, QString *why);
// Whether `signature` is its key's signature of `message` in its namespace.
bool verify(const Signature &signature, const QByteArray &message);

struct AllowedSigner
{
    QList<QByteArray> principals; // patterns
    QList<QByteArray> namespaces; // empty: any
    std::optional<QDateTime> validAfter;
    std::optional<QDateTime> validBefore;
    QByteArray publicKey; // 32 bytes
};

// The Ed25519 lines of an allowed-signers file; comments, blank lines and keys of other
// types are passed over. A line of ours that cannot be read makes the whole file fail, with
// its number in `why`.
std::optional<QList<AllowedSigner>> parseAllowedSigners(const QByteArray &text, QString *why);
// The allowed-signers line for `key`.
QByteArray allowedSignersLine(const QByteArray &principal, const QByteArray &nameSpace, const Ed25519Key &key,
                              const std::optional<QDateTime> &validAfter, const std::optional<QDateTime> &validBefore);
// "YYYYMMDDHHMMSSZ", or a date in the same form.
std::optional<QDateTime> parseSignerTime(QByteArrayView text);
QByteArray signerTime(const QDateTime &time);
// Whether `name` matches `pattern`, with * for any run of characters and ? for one.
bool matchesPattern(QByteArrayView name, QByteArrayView pattern);

// Which of `signers` vouches for `signature` as made by `principal` in `nameSpace` at
// `time`; nothing when none does, and why in `why`. The signature itself is verify()'s.
std::optional<AllowedSigner> findSigner(const QList<AllowedSigner> &signers, const Signature &signature,
                                        QByteArrayView principal, QByteArrayView nameSpace, const QDateTime &time,
                                        QString *why);

} // namespace sshsig
