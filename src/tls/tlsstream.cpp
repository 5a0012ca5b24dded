#include "tls/tlsstream.h"

#include <cerrno>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <sys/socket.h>

namespace tls {

namespace {

// The library's reads and writes go to the descriptor through these, so that a send never
// raises SIGPIPE (the library's own socket calls write(), which does) and the errno of a
// failed call is kept for the step that made it: a reset is told apart from a close by it.
Stream *streamOf(BIO *bio)
{
    return static_cast<Stream *>(BIO_get_data(bio));
}

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int descriptorRead(BIO *bio, char *into, int size)
{
    Stream *stream = streamOf(bio);
    BIO_clear_retry_flags(bio);
    const ssize_t got = ::recv(stream->descriptor(), into, size_t(size), MSG_DONTWAIT);
    if (got < 0) {
        if (wouldBlock(errno))
            BIO_set_retry_read(bio);
        else
            stream->noteSystemError(errno);
    }
    return int(got);
}

int descriptorWrite(BIO *bio, const char *data, int size)
{
    Stream *stream = streamOf(bio);
    BIO_clear_retry_flags(bio);
    const ssize_t sent = ::send(stream->descriptor(), data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
        if (wouldBlock(errno))
            BIO_set_retry_write(bio);
        else
            stream->noteSystemError(errno);
    }
    return int(sent);
}

long descriptorControl(BIO *, int command, long, void *)
{
    return command == BIO_CTRL_FLUSH ? 1 : 0; // every write is already on its way
}

BIO_METHOD *descriptorMethod()
{
    static BIO_METHOD *const method = [] {
        BIO_METHOD *made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "parvel descriptor");
        BIO_meth_set_read(made, descriptorRead);
        BIO_meth_set_write(made, descriptorWrite);
        BIO_meth_set_ctrl(made, descriptorControl);
        BIO_meth_set_create(made, [](BIO *bio) {
            BIO_set_init(bio, 1);
            return 1;
        });
        return made;
    }();
    return method;
}

// A record that is not TLS: a plain-text peer, whose first bytes the library reads as a
// record header.
bool notTls(int reason)
{
    switch (reason) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
        return true;
    default:
        return false;
    }
}

Cause causeOfVerification(long result)
{
    switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
        return Cause::OtherHost;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return Cause::Expired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return Cause::NotYetValid;
    default:
        return Cause::NotTrusted;
    }
}

} // namespace

Stream::Stream(const Context &context, int descriptor, Role role)
    : m_ssl(SSL_new(context.get())),
      m_descriptor(descriptor)
{
    BIO *bio = BIO_new(descriptorMethod());
    BIO_set_data(bio, this);
    SSL_set_bio(m_ssl, bio, bio);
    if (role == Role::Client)
        SSL_set_connect_state(m_ssl);
    else
        SSL_set_accept_state(m_ssl);
}

Stream::~Stream()
{
    SSL_free(m_ssl);
}

void Stream::expectPeer(const QString &host)
{
    SSL_set_hostflags(m_ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const QByteArray name = host.toUtf8();
    in6_addr address{};
    if (inet_pton(AF_INET, name.constData(), &address) == 1 || inet_pton(AF_INET6, name.constData(), &address) == 1) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), name.constData());
        return;
    }
    SSL_set_tlsext_host_name(m_ssl, name.constData());
    SSL_set1_host(m_ssl, name.constData());
}

Stream::Step Stream::handshake()
{
    ERR_clear_error();
    m_systemError = 0;
    const int result = SSL_do_handshake(m_ssl);
    Step step = stepOf(result, 0);
    if (step.kind == Step::Done)
        m_handshakeDone = true;
    else if (step.kind == Step::Closed)
        m_failure = {Cause::EndedEarly, QStringLiteral("the connection ended during the TLS handshake")};
    return step;
}

Stream::Step Stream::read(char *into, qsizetype room)
{
    ERR_clear_error();
    m_systemError = 0;
    size_t got = 0;
    const int result = SSL_read_ex(m_ssl, into, size_t(room), &got);
    const Step step = stepOf(result, got);
    m_wantsMore = step.kind == Step::WantRead;
    return step;
}

Stream::Step Stream::write(const char *data, qsizetype size)
{
    ERR_clear_error();
    m_systemError = 0;
    size_t sent = 0;
    const int result = SSL_write_ex(m_ssl, data, size_t(size), &sent);
    return stepOf(result, sent);
}

// Bytes the library holds that a read could return now: taken off a record already, or
// in whole records not yet taken off. What is left when a read wanted more is part of a
// record, which only more from the system completes.
bool Stream::holdsInput() const
{
    return SSL_pending(m_ssl) > 0 || (!m_wantsMore && SSL_has_pending(m_ssl) == 1);
}

QByteArray Stream::protocol() const
{
    const unsigned char *name = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(m_ssl, &name, &length);
    return name ? QByteArray(reinterpret_cast<const char *>(name), qsizetype(length)) : QByteArray();
}

void Stream::close()
{
    if (!m_handshakeDone || m_closed)
        return;
    m_closed = true;
    ERR_clear_error();
    SSL_shutdown(m_ssl);
    ERR_clear_error();
}

Stream::Step Stream::stepOf(int result, size_t moved)
{
    if (result > 0)
        return {Step::Done, qsizetype(moved), 0};
    const int error = SSL_get_error(m_ssl, result);
    switch (error) {
    case SSL_ERROR_WANT_READ:
        return {Step::WantRead};
    case SSL_ERROR_WANT_WRITE:
        return {Step::WantWrite};
    case SSL_ERROR_ZERO_RETURN:
        return {Step::Closed};
    case SSL_ERROR_SYSCALL:
        if (m_systemError)
            return {Step::Failed, 0, m_systemError};
        return {Step::Closed}; // the end of the TCP stream, without a close_notify
    default:
        break;
    }
    const unsigned long reason = ERR_peek_last_error();
    ERR_clear_error();
    if (ERR_GET_REASON(reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return {Step::Closed};
    if (m_systemError) // the library stopped at a failed system call of ours
        return {Step::Failed, 0, m_systemError};
    m_failure = classify(reason);
    return {Step::Failed};
}

Failure Stream::classify(unsigned long error) const
{
    const char *words = error ? ERR_reason_error_string(error) : nullptr;
    const QString detail = words ? QString::fromLatin1(words) : QStringLiteral("TLS failed");
    if (!m_handshakeDone) {
        const long verified = SSL_get_verify_result(m_ssl);
        if (ERR_GET_REASON(error) == SSL_R_CERTIFICATE_VERIFY_FAILED && verified != X509_V_OK)
            return {causeOfVerification(verified), QString::fromLatin1(X509_verify_cert_error_string(verified))};
        if (notTls(ERR_GET_REASON(error)))
            return {Cause::NotTls, detail};
    }
    return {Cause::Other, detail};
}

} // namespace tls
