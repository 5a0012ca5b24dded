// TLS on the descriptor of our own: the handshake first, watched like any other wait on
// the descriptor, so that a server that stalls holds up nothing but this connection; then
// the bytes move through TLS, and everything else (how a read ends, what a failed send
// means) is the descriptor carrier's. Nothing of the window's goes out before the server's
// certificate has been checked.
#pragma once

#include "platform/descriptorcarrier.h"
#include "tls/tlsstream.h"

#include <memory>

namespace platform {

class TlsCarrier final : public DescriptorCarrier
{
    Q_DISABLE_COPY_MOVE(TlsCarrier)

public:
    // `host` is what the certificate must be made for; `trustFile` holds certificates to
    // trust besides the system's (empty for none).
    TlsCarrier(ClientSocket &socket, int descriptor, const QString &host, const QString &trustFile);
    ~TlsCarrier() override;

    void start() override;
    StreamEnd timedOut() const override;
    void shut() override;

protected:
    qsizetype receiveSome(char *into, qsizetype size, int &error) override;
    qsizetype sendSome(const char *data, qsizetype size, int &error) override;
    bool holdsInput() const override;
    bool mayReadOn(qsizetype got, qsizetype asked) const override;
    StreamEnd endCausedBy(int error, ClientSocket::ErrorEvent event) const override;
    void onReadable() override;
    void onWritable() override;

private:
    void advanceHandshake();
    void failHandshake(const tls::Failure &failure);

    QString m_host;
    QString m_trustFile;
    std::unique_ptr<tls::Stream> m_stream;
    bool m_readWaitsForWrite = false; // TLS must send before the next read can go on
    bool m_writeWaitsForRead = false; // and the other way round
};

} // namespace platform
