// A scripted peer that records every byte a client sends and answers with the lines a test
// gives it, in plain text or through TLS; for the tests of the session and of the window.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <memory>

// Runs the event loop until `done` holds or `ms` have passed. Unlike QTest::qWaitFor it
// never sleeps between checks, so an exchange of many round trips runs at full speed.
bool waitUntil(const std::function<bool()> &done, int ms = 5000);

class ScriptedPeer final : public QObject
{
    Q_OBJECT

public:
    ScriptedPeer();
    ~ScriptedPeer() override;

    quint16 port() const { return m_server.serverPort(); }
    QTcpSocket *socket() const { return m_socket; }
    bool waitForConnection(int ms = 5000);
    // From the next connection on, the peer speaks TLS with this certificate (PEM, perhaps
    // with its chain) and key; received() is then what came through TLS. False when the
    // pair cannot be used. With `extended`, its handshake takes the extended protocol a
    // client offers, as a server of ours that announces its extensions does.
    bool useTls(const QString &certificateFile, const QString &keyFile, bool extended = false);
    // Whether TLS came about on the current connection.
    bool tlsEstablished() const;
    // Everything the window has sent over the current connection.
    QByteArray received() const { return m_received; }
    // The same as it crossed the network, before TLS was taken off.
    QByteArray rawReceived() const { return m_raw; }
    // Bytes straight onto the connection, past TLS.
    void sendRaw(const QByteArray &bytes);
    // What came since the last call.
    QByteArray takeReceived();
    QByteArray pending() const { return m_received.sliced(m_taken); }
    bool waitForReceived(const QByteArray &tail, int ms = 5000);
    // True when the window sends nothing within `ms`, counting what came since the last
    // take: for lines that must not come. Takes what did come, and prints it.
    bool silentFor(int ms);
    void send(const QByteArray &text);
    void sendLines(const QList<QByteArray> &lines);
    void closeConnection();
    // Ends the connection with a reset, as a peer that crashed or aborted does.
    void resetConnection();
    bool isPeerConnected() const;
    // Answers "SYNC" and "#SYNC" that come from now on with ".SYNC" by itself, as a real
    // server does.
    void setAnswerSyncs(bool on)
    {
        m_answerSyncs = on;
        m_scanned = m_received.size();
    }
    void stopListening() { m_server.close(); }
    // Takes at most `bytes` from the connection until readBuffered() makes room again, so
    // that the rest waits in the system's buffers and the window's; resumeReading() ends it.
    void pauseReading(qint64 bytes);
    void readBuffered();
    void resumeReading();

private:
    struct Tls;

    void onReadyRead();
    void sendTlsOutput();

    QTcpServer m_server;
    QPointer<QTcpSocket> m_socket;
    std::unique_ptr<Tls> m_tls;
    QByteArray m_raw;
    QByteArray m_received;
    qsizetype m_taken = 0;
    qsizetype m_scanned = 0;
    bool m_answerSyncs = false;
    bool m_paused = false;
};
