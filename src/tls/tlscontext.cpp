#include "tls/tlscontext.h"

#include <QDateTime>
#include <QFile>

#include <optional>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tls {

namespace {

constexpr size_t ClientReadBuffer = 64 * 1024;

struct BioFree
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
struct X509Free
{
    void operator()(X509 *certificate) const { X509_free(certificate); }
};
struct KeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The reason the library gave last, and the queue emptied for whoever asks next.
QString libraryReason()
{
    const unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    const char *reason = error ? ERR_reason_error_string(error) : nullptr;
    return reason ? QString::fromLatin1(reason) : QStringLiteral("unknown error");
}

// The file's bytes, or its fault in `error`. Read here rather than by the library, so that
// the reason is the system's words and the name is taken as the file system spells it.
std::optional<QByteArray> readFile(const QString &path, const char *what, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read the %1 %2: %3").arg(QLatin1StringView(what), path, file.errorString());
        return std::nullopt;
    }
    return file.readAll();
}

Bio memoryBio(const QByteArray &bytes)
{
    return Bio(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
}

// A key with a passphrase is refused rather than asked for: the library would ask on the
// terminal, and a service has none.
int noPassphrase(char *, int, int, void *)
{
    return 0;
}

// ExtendedProtocol as ALPN writes a list of protocols: its length, then its name.
QByteArray extendedProtocolList()
{
    return char(sizeof ExtendedProtocol - 1) + QByteArray(ExtendedProtocol);
}

// Takes ExtendedProtocol when the client offers it; any other offer goes without a protocol
// named, as from a server that knows no ALPN.
int selectExtended(SSL *, const unsigned char **out, unsigned char *outLength, const unsigned char *in,
                   unsigned int inLength, void *)
{
    static const QByteArray ours = extendedProtocolList();
    unsigned char *selected = nullptr;
    if (SSL_select_next_proto(&selected, outLength, reinterpret_cast<const unsigned char *>(ours.constData()),
                              unsigned(ours.size()), in, inLength) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

Context shared(SSL_CTX *context)
{
    return Context(context, SSL_CTX_free);
}

SSL_CTX *common(const SSL_METHOD *method)
{
    SSL_CTX *context = SSL_CTX_new(method);
    if (!context)
        return nullptr;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    // Partial writes, so that a send of a large reply takes what the system takes now; the
    // rest of it stays where it is, in our own queue, which may move before it is sent.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE
                                  | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_default_passwd_cb(context, noPassphrase);
    return context;
}

} // namespace

Made clientContext(const QString &trustFile)
{
    ERR_clear_error();
    const Context context = shared(common(TLS_client_method()));
    if (!context)
        return {{}, libraryReason()};
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // A client has one connection: a read may take several records from the system at
    // once, as a plain read takes what has come, rather than one a system call; and its
    // buffers are kept rather than made again for every record.
    SSL_CTX_set_default_read_buffer_len(context.get(), ClientReadBuffer);
    SSL_CTX_clear_mode(context.get(), SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_default_verify_paths(context.get());
    ERR_clear_error(); // a system without a default store is no fault of ours
    const QByteArray protocols = extendedProtocolList();
    SSL_CTX_set_alpn_protos(context.get(), reinterpret_cast<const unsigned char *>(protocols.constData()),
                            unsigned(protocols.size()));
    if (trustFile.isEmpty())
        return {context, {}};

    QString error;
    const std::optional<QByteArray> bytes = readFile(trustFile, "file of certificates to trust", error);
    if (!bytes)
        return {{}, error};
    const Bio bio = memoryBio(*bytes);
    X509_STORE *store = SSL_CTX_get_cert_store(context.get());
    int added = 0;
    while (Certificate certificate{PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)}) {
        if (X509_STORE_add_cert(store, certificate.get()) == 1)
            ++added;
    }
    ERR_clear_error(); // the end of the file reads as an error
    if (added == 0)
        return {{}, QStringLiteral("the file of certificates to trust, %1, holds no PEM certificate").arg(trustFile)};
    return {context, {}};
}

Made serverContext(const QString &certificateFile, const QString &keyFile, bool extended)
{
    ERR_clear_error();
    QString error;
    const std::optional<QByteArray> chain = readFile(certificateFile, "certificate file", error);
    if (!chain)
        return {{}, error};
    const std::optional<QByteArray> keyText = readFile(keyFile, "key file", error);
    if (!keyText)
        return {{}, error};

    const Context context = shared(common(TLS_server_method()));
    if (!context)
        return {{}, libraryReason()};
    // Nothing in our protocol could use a resumed session, and the first flight is smaller
    // without the tickets TLS 1.3 would send after every handshake.
    SSL_CTX_set_num_tickets(context.get(), 0);
    // What a client sends, its password among it, is wiped from the library's record buffer
    // once we have taken it, as our own buffers wipe it.
    SSL_CTX_set_options(context.get(), SSL_OP_CLEANSE_PLAINTEXT);
    if (extended)
        SSL_CTX_set_alpn_select_cb(context.get(), selectExtended, nullptr);

    const Bio chainBio = memoryBio(*chain);
    Certificate leaf{PEM_read_bio_X509_AUX(chainBio.get(), nullptr, noPassphrase, nullptr)};
    if (!leaf)
        return {{}, QStringLiteral("%1 holds no PEM certificate (%2)").arg(certificateFile, libraryReason())};
    if (SSL_CTX_use_certificate(context.get(), leaf.get()) != 1)
        return {{}, QStringLiteral("the certificate in %1 cannot be used: %2").arg(certificateFile, libraryReason())};
    // The rest of the file is the chain up to the authority, as an ACME client writes it.
    while (Certificate link{PEM_read_bio_X509(chainBio.get(), nullptr, noPassphrase, nullptr)}) {
        if (SSL_CTX_add1_chain_cert(context.get(), link.get()) != 1)
            return {{}, QStringLiteral("the chain in %1 cannot be used: %2").arg(certificateFile, libraryReason())};
    }
    ERR_clear_error();

    const Bio keyBio = memoryBio(*keyText);
    const Key key{PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr)};
    if (!key) {
        const QString reason = libraryReason();
        if (keyText->contains("ENCRYPTED"))
            return {{}, QStringLiteral("the key in %1 is protected by a passphrase, which the server cannot ask for")
                            .arg(keyFile)};
        return {{}, QStringLiteral("%1 holds no PEM private key (%2)").arg(keyFile, reason)};
    }
    if (SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 || SSL_CTX_check_private_key(context.get()) != 1) {
        ERR_clear_error();
        return {{}, QStringLiteral("the key in %1 does not belong to the certificate in %2").arg(keyFile, certificateFile)};
    }
    return {context, {}};
}

QString describeCertificate(const Context &context)
{
    X509 *certificate = context ? SSL_CTX_get0_certificate(context.get()) : nullptr;
    if (!certificate)
        return QStringLiteral("no certificate");
    QString subject;
    if (const Bio bio{BIO_new(BIO_s_mem())}) {
        X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
        char *text = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &text);
        subject = QString::fromUtf8(text, size);
    }
    tm until{};
    QString expiry = QStringLiteral("an expiry that cannot be read");
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &until) == 1) {
        const QDateTime end(QDate(until.tm_year + 1900, until.tm_mon + 1, until.tm_mday),
                            QTime(until.tm_hour, until.tm_min, until.tm_sec), Qt::UTC);
        expiry = end.toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'"));
        if (end < QDateTime::currentDateTimeUtc())
            expiry += QStringLiteral(", which has passed: clients will refuse it");
    }
    return QStringLiteral("%1, valid until %2").arg(subject, expiry);
}

} // namespace tls
