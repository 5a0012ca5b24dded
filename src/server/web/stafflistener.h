// The staff page's listener: the sockets it hands the HTTP server, each already bounded.
//
//   - At most StaffLimits::maxConnections open at once; one more is closed as it comes.
//   - A connection may send at most StaffLimits::maxRequestBytes between two answers (a
//     request and its body; a sign-in form is a few hundred bytes, a browser's headers a
//     few KB): beyond that it is cut off, so no request can make the server hold more.
//   - One that sends and takes nothing for StaffLimits::idleTimeout is closed, which bounds
//     a TLS handshake that never ends too.
//
// With a certificate, every connection speaks TLS with the hand-in listener's certificate
// (TlsCertificate), taken again when that is renewed; without one, the listener must be on
// a loopback address, for a reverse proxy that speaks TLS to the browsers (StaffServer
// refuses anything else).
#pragma once

#include <QSslConfiguration>
#include <QTcpServer>

#include <chrono>

namespace server {
class TlsCertificate;
}

namespace server::web {

struct StaffLimits
{
    int maxConnections = 64;
    qint64 maxRequestBytes = 64 * 1024;
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
};

class StaffListener final : public QTcpServer
{
    Q_OBJECT

public:
    // `certificate`, when not null, must outlive the listener.
    StaffListener(const StaffLimits &limits, TlsCertificate *certificate, QObject *parent = nullptr);

    bool usesTls() const { return m_certificate != nullptr; }
    int openConnections() const { return m_open; }
    // Loads the certificate's pair in the form the sockets take; fails with the reason.
    bool loadCertificate(QString *why);

signals:
    void logLine(const QByteArray &line);

protected:
    void incomingConnection(qintptr handle) override;

private:
    void bound(QTcpSocket *socket);

    const StaffLimits m_limits;
    TlsCertificate *m_certificate = nullptr;
    QSslConfiguration m_tls;
    quint64 m_tlsGeneration = 0;
    int m_open = 0;
};

} // namespace server::web
