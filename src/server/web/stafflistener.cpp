#include "server/web/stafflistener.h"

#include "server/net/tlscertificate.h"

#include <QFile>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>

#include <unistd.h>

namespace server::web {

StaffListener::StaffListener(const StaffLimits &limits, TlsCertificate *certificate, QObject *parent)
    : QTcpServer(parent), m_limits(limits), m_certificate(certificate)
{
}

bool StaffListener::loadCertificate(QString *why)
{
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(m_certificate->certificateFile(), QSsl::Pem);
    QFile keyFile(m_certificate->keyFile());
    if (chain.isEmpty() || !keyFile.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("the staff page cannot read the certificate or its key");
        return false;
    }
    const QByteArray pem = keyFile.readAll();
    QSslKey key;
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa, QSsl::Dsa}) {
        key = QSslKey(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            break;
    }
    if (key.isNull()) {
        *why = QStringLiteral("the staff page cannot use the certificate's key (EC, RSA or DSA in PEM)");
        return false;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    m_tls = tls;
    m_tlsGeneration = m_certificate->generation();
    return true;
}

void StaffListener::incomingConnection(qintptr handle)
{
    if (m_open >= m_limits.maxConnections) {
        ::close(int(handle));
        return;
    }
    QTcpSocket *socket = nullptr;
    if (m_certificate) {
        // A renewed certificate: connections from now on get it. (A pair that does not load
        // is the hand-in listener's to say.)
        (void)m_certificate->reloadIfChanged();
        if (m_certificate->generation() != m_tlsGeneration) {
            if (QString why; !loadCertificate(&why)) {
                m_tlsGeneration = m_certificate->generation(); // said once
                emit logLine("staff page: the renewed certificate is not used: " + why.toUtf8());
            }
        }
        auto *tls = new QSslSocket(this);
        if (!tls->setSocketDescriptor(handle)) {
            delete tls;
            ::close(int(handle));
            return;
        }
        tls->setSslConfiguration(m_tls);
        socket = tls;
    } else {
        socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(handle)) {
            delete socket;
            ::close(int(handle));
            return;
        }
    }
    bound(socket);
    if (auto *tls = qobject_cast<QSslSocket *>(socket))
        tls->startServerEncryption();
    addPendingConnection(socket);
}

// Connected before the HTTP server's own slots, so that they see only what passed.
void StaffListener::bound(QTcpSocket *socket)
{
    ++m_open;
    connect(socket, &QObject::destroyed, this, [this] { --m_open; });
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    auto *idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->setInterval(m_limits.idleTimeout);
    connect(idle, &QTimer::timeout, socket, &QAbstractSocket::abort);
    idle->start();
    // What has come since the last answer went out whole. The HTTP server takes all that is
    // there at each readyRead, so what is there now has just come.
    auto received = std::make_shared<qint64>(0);
    connect(socket, &QIODevice::readyRead, socket, [socket, idle, received, limit = m_limits.maxRequestBytes] {
        idle->start();
        *received += socket->bytesAvailable();
        if (*received > limit) {
            // The HTTP server's own slot, next in line, never sees it.
            QObject::disconnect(socket, &QIODevice::readyRead, nullptr, nullptr);
            socket->abort();
        }
    });
    connect(socket, &QIODevice::bytesWritten, socket, [socket, idle, received] {
        idle->start();
        if (socket->bytesToWrite() == 0)
            *received = 0;
    });
    if (auto *tls = qobject_cast<QSslSocket *>(socket)) {
        connect(tls, &QSslSocket::encryptedBytesWritten, idle, qOverload<>(&QTimer::start));
    }
}

} // namespace server::web
