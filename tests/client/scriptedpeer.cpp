/*
 * Accepts the window's connection on a loopback port, logs what arrives and writes back what a
 * test scripts. Arriving bytes go into m_raw as they are, then straight or through TLS into
 * m_received, which the waiting and taking methods read. m_received only grows during a
 * connection: m_taken marks how far the test has taken it and m_scanned how far SYNC lines were
 * looked for. Replies take the opposite path, through TLS when it is on, and end in sendRaw().
 * useTls() has to come before the connection it is meant for, since the TLS state is built on
 * accept.
 */
#include "scriptedpeer.h"

#include "peerreset.h"

#include <QEventLoop>
#include <QFile>
#include <QTest>

#include <sys/socket.h>
#include <openssl/ssl.h>

// The condition is run about every millisecond inside a nested event loop, so it must bear being
// called many times. It is asked once more after the loop, so the result is its state at the end,
// whichever timer ended the wait.
bool waitUntil(const std::function<bool()> &done, int ms)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer check;
    check.setInterval(1);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    // With the loop as context, the pending shot is dropped when the loop goes out of scope after
    // an early success.
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    check.start();
    loop.exec();
    return done();
}

// The peer's TLS is the library's own server side over memory, so that every byte is seen
// as it crossed the network as well as after TLS: a window that fell back to plain text, or
// went on past a certificate it should have refused, shows in one or the other.
struct ScriptedPeer::Tls
{
    SSL_CTX *context = nullptr;
    SSL *connection = nullptr;
    BIO *in = nullptr;  // what came from the network, for the library
    BIO *out = nullptr; // what the library sends
    bool failed = false;

    ~Tls()
    {
        endConnection();
        SSL_CTX_free(context);
    }
    void endConnection()
    {
        SSL_free(connection); // frees the two memory BIOs with it
        connection = nullptr;
        failed = false;
    }
    void startConnection()
    {
        // Each connection gets a fresh SSL object, while the context with its certificate and key
        // is kept.
        endConnection();
        connection = SSL_new(context);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        SSL_set_bio(connection, in, out);
        SSL_set_accept_state(connection);
    }
};

ScriptedPeer::ScriptedPeer()
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        QTcpSocket *next = m_server.nextPendingConnection();
        // A newer connection replaces the older one. The old socket is deleted later, from the
        // event loop, so that one still in the middle of a signal survives it.
        if (m_socket)
            m_socket->deleteLater();
        m_socket = next;
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_raw.clear();
        m_received.clear();
        // Both are offsets into m_received and must go back with it: with m_taken left at 40,
        // sliced(40) on the emptied text would be out of range.
        m_taken = m_scanned = 0;
        if (m_tls)
            m_tls->startConnection();
        connect(next, &QTcpSocket::readyRead, this, &ScriptedPeer::onReadyRead);
    });
}

// Defined here because the unique_ptr can only delete Tls where that type is complete.
ScriptedPeer::~ScriptedPeer() = default;

bool ScriptedPeer::useTls(const QString &certificateFile, const QString &keyFile, bool extended)
{
    m_tls = std::make_unique<Tls>();
    m_tls->context = SSL_CTX_new(TLS_server_method());
    if (extended) {
        SSL_CTX_set_alpn_select_cb(
            m_tls->context,
            [](SSL *, const unsigned char **out, unsigned char *outLength, const unsigned char *in, unsigned int inLength,
               void *) {
                // ALPN lists put a length byte before each name: 0x0c is 12, the length of
                // "parvel-ext/1". The array is static because the selected pointer may point into
                // it after the callback has returned.
                static const unsigned char ours[] = "\x0cparvel-ext/1";
                unsigned char *selected = nullptr;
                // Without a common protocol the function still sets a pointer, so only its return
                // value tells a match. NOACK then lets the handshake go on with no protocol
                // chosen.
                if (SSL_select_next_proto(&selected, outLength, ours, sizeof ours - 1, in, inLength)
                    != OPENSSL_NPN_NEGOTIATED)
                    return SSL_TLSEXT_ERR_NOACK;
                *out = selected;
                return SSL_TLSEXT_ERR_OK;
            },
            nullptr);
    }
    // The certificate is loaded first so that the key can be checked against it.
    return SSL_CTX_use_certificate_chain_file(m_tls->context, QFile::encodeName(certificateFile).constData()) == 1
        && SSL_CTX_use_PrivateKey_file(m_tls->context, QFile::encodeName(keyFile).constData(), SSL_FILETYPE_PEM) == 1;
}

bool ScriptedPeer::tlsEstablished() const
{
    return m_tls && m_tls->connection && SSL_is_init_finished(m_tls->connection);
}

void ScriptedPeer::sendRaw(const QByteArray &bytes)
{
    if (m_socket) {
        m_socket->write(bytes);
        m_socket->flush();
    }
}

void ScriptedPeer::sendTlsOutput()
{
    char piece[16384];
    int got = 0;
    // An empty memory BIO reads as zero or less, which ends the loop.
    while ((got = BIO_read(m_tls->out, piece, sizeof piece)) > 0)
        sendRaw(QByteArray(piece, got));
}

bool ScriptedPeer::waitForConnection(int ms)
{
    return waitUntil([this] { return !m_socket.isNull(); }, ms);
}

QByteArray ScriptedPeer::takeReceived()
{
    const QByteArray text = m_received.sliced(m_taken);
    m_taken = m_received.size();
    return text;
}

bool ScriptedPeer::waitForReceived(const QByteArray &tail, int ms)
{
    // Looks only at the end of the untaken text and leaves it there, so a caller can then compare
    // the whole of it with takeReceived().
    return waitUntil([&] { return m_received.sliced(m_taken).endsWith(tail); }, ms);
}

bool ScriptedPeer::silentFor(int ms)
{
    QTest::qWait(ms);
    const QByteArray unexpected = takeReceived();
    if (!unexpected.isEmpty())
        qWarning() << "the window sent" << unexpected;
    return unexpected.isEmpty();
}

void ScriptedPeer::send(const QByteArray &text)
{
    if (!m_tls) {
        sendRaw(text);
        return;
    }
    // Text given before the handshake has finished is dropped, not queued.
    if (tlsEstablished() && SSL_write(m_tls->connection, text.constData(), int(text.size())) > 0)
        sendTlsOutput();
}

void ScriptedPeer::sendLines(const QList<QByteArray> &lines)
{
    QByteArray text;
    for (const QByteArray &line : lines)
        text += line + "\r\n";
    send(text);
}

void ScriptedPeer::closeConnection()
{
    if (m_socket)
        m_socket->disconnectFromHost();
}

void ScriptedPeer::resetConnection()
{
    // The leading :: picks the free function; the plain name would find this method.
    if (m_socket)
        ::resetConnection(m_socket);
}

bool ScriptedPeer::isPeerConnected() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

void ScriptedPeer::pauseReading(qint64 bytes)
{
    m_paused = true;
    if (!m_socket)
        return;
    // Once Qt's buffer holds this much it stops reading the system's, which fills in turn and
    // holds back the sender.
    m_socket->setReadBufferSize(bytes);
    // The system would otherwise let its buffer for the connection grow to tens of megabytes.
    const int buffer = int(bytes);
    setsockopt(int(m_socket->socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
}

void ScriptedPeer::readBuffered()
{
    m_paused = false;
    // One read empties Qt's buffer, so the socket can fetch up to the limit again.
    onReadyRead();
    m_paused = true;
}

void ScriptedPeer::resumeReading()
{
    m_paused = false;
    if (m_socket)
        m_socket->setReadBufferSize(0);
    // readyRead announces new bytes only, so those already buffered are fetched here.
    onReadyRead();
}

void ScriptedPeer::onReadyRead()
{
    if (m_paused || !m_socket)
        return;
    const QByteArray bytes = m_socket->readAll();
    m_raw += bytes;
    if (!m_tls) {
        m_received += bytes;
    } else if (m_tls->connection && !m_tls->failed) {
        BIO_write(m_tls->in, bytes.constData(), int(bytes.size()));
        // The handshake may finish with bytes that already carry application data, so the state is
        // asked again below and the same call goes on to read them.
        if (!SSL_is_init_finished(m_tls->connection)) {
            const int result = SSL_do_handshake(m_tls->connection);
            const int error = result > 0 ? SSL_ERROR_NONE : SSL_get_error(m_tls->connection, result);
            m_tls->failed = error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
        }
        char piece[16384];
        int got = 0;
        while (SSL_is_init_finished(m_tls->connection) && (got = SSL_read(m_tls->connection, piece, sizeof piece)) > 0)
            m_received.append(piece, got);
        // Sent whatever the outcome: this carries handshake replies, and the alert when the
        // handshake failed.
        sendTlsOutput();
    }
    if (!m_answerSyncs)
        return;
    // Only complete lines count. With "SYNC\r\nDI" the end is at 4, the line is "SYNC" and
    // m_scanned becomes 6; "DI" waits for its line end. m_taken is not touched, so the test still
    // sees the SYNC lines.
    for (qsizetype end = m_received.indexOf("\r\n", m_scanned); end >= 0; end = m_received.indexOf("\r\n", m_scanned)) {
        const QByteArray line = m_received.sliced(m_scanned, end - m_scanned);
        m_scanned = end + 2;
        if (line == "SYNC" || line == "#SYNC")
            send(".SYNC\r\n");
    }
}
