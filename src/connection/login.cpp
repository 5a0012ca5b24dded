// Connecting, the login reply, logging out, the socket's disconnect and error events,
// closing the window and the idle logout.
//
// The login reply, read by position after the two credential lines:
//   0  any line (the greeting)          3  the class names, comma-separated
//   1  ".OK..." or the login fails      4  ".OK..." completes the login, else it fails
//   2  the student's full name
// A greeting may end with what the server offers beyond the plain protocol
// (wire/announcement.h); any other greeting is skipped.
#include "app/clientform.h"

#include "platform/messagebox.h"
#include "ui_clientform.h"

#include <QTimer>

using net::ClientSocket;
using platform::messageBox;

void Tparvelform::connectbuttonClick()
{
    RestartIdleTimer();
    if (Connected) {
        if (Awaiting == awNothing) {
            sendLine("CLOSE");
            ShowStatus(QStringLiteral("Disconnecting..."));
        } else {
            // A reply is still due: the server would not read a CLOSE now, so drop the line.
            SetConnected(false);
            ClientSocket1->close();
        }
        ui->filelistbox->clearRows();
        ui->nameedit->clear();
        ui->classlistbox->clear();
        return;
    }
    ClientSocket1->setPort(ServerPort);
    ClientSocket1->setHost(ServerHost);
    ClientSocket1->setTls(Tls, TlsCaFile);
    setPanelText(StatusPanel::Connection, QStringLiteral("Connecting..."));
    ClientSocket1->open();
    SetBusy(true);
    ShowStatus(QString());
}

void Tparvelform::ClientSocket1Connect()
{
    // Nothing of an earlier connection may be read as part of this one's login reply.
    InBuffer.clear();
    AwaitingSync = false;
    OutBuffer.clear();
    // What another server offered does not carry over to this one.
    Announced.reset();
    m_leavingBatch.reset();
    SetConnected(true);
    sendText(ui->usernameedit->text().toLocal8Bit() + "\r\n" + ui->passwordedit->text().toLocal8Bit() + "\r\n");
    ShowStatus(QStringLiteral("Logging in..."));
    Awaiting = awLogin;
    LoginStep = 0;
}

void Tparvelform::HandleLoginLine(const QByteArray &line)
{
    switch (LoginStep) {
    case 0:
        Announced = wire::parseAnnouncement(line);
        break;
    case 1:
    case 4:
        if (line.startsWith(".OK")) {
            ShowStatus(QStringLiteral("Logged in okay."));
            if (LoginStep == 4)
                refreshFileList();
        } else {
            endExchange();
            // Runs ClientSocket1Disconnect before it returns, which shows the window as not
            // connected and empties what the login had filled in.
            ClientSocket1->close();
            // A server that announced itself means its refusal to be read: that it is busy,
            // say, rather than that the password was wrong.
            const QString reason = verdictReason(line);
            ShowStatus(QStringLiteral("Login failed.") + (reason.isEmpty() ? QString() : u' ' + reason));
        }
        break;
    case 2:
        ui->nameedit->setText(QString::fromLocal8Bit(line));
        break;
    case 3:
        // Every comma ends a name, so an empty line gives one empty class and a comma at
        // the end gives an empty last one. Each item keeps the bytes CLASS sends back.
        for (const QByteArray &name : line.split(','))
            ui->classlistbox->addItem(QString::fromLocal8Bit(name), name);
        ui->classlistbox->setCurrentIndex(0);
        break;
    default:
        break;
    }
    ++LoginStep;
}

void Tparvelform::ClientSocket1Disconnect()
{
    discardReceiveFile();
    SetConnected(false);
    ShowStatus(QString());
    if (CloseRequested)
        close();
}

// Ends a connection the server has broken in all but name, as if it had closed it, then
// says why. Nothing more is read: the box does not wait over a half-read line.
void Tparvelform::dropConnection(const QString &reason)
{
    InBuffer.clear();
    ClientSocket1->close(); // runs ClientSocket1Disconnect before it returns
    messageBox(this, reason, QStringLiteral("Error!"), QMessageBox::Warning);
}

void Tparvelform::ClientSocket1Error(ClientSocket::ErrorEvent event, int &errorCode)
{
    discardReceiveFile(); // the connection is gone, and a download with it
    const QString caption = QStringLiteral("Error!");
    if (event == ClientSocket::ErrorEvent::Lookup) {
        // The connection could not even be started: the host is unknown or no socket
        // could be made. Nothing is lost by staying.
        messageBox(this, QStringLiteral("Cannot find server!"), caption, QMessageBox::Warning);
        SetConnected(false);
    } else if (errorCode == net::wsa::WouldBlock) {
        messageBox(this, QStringLiteral("Please report this to the administrator: \"Would Block\""), caption,
                   QMessageBox::Warning);
        SetConnected(false);
    } else if (errorCode == net::wsa::ConnectionRefused) {
        messageBox(this, QStringLiteral("Cannot contact server!"), caption, QMessageBox::Warning);
        SetConnected(false);
    } else {
        messageBox(this, QStringLiteral("Error code %1").arg(errorCode), caption);
        exitAction();
    }
}

namespace {

// What the box says of a TLS failure: its cause, in a plain sentence.
QString tlsCause(const tls::Failure &failure, const QString &host)
{
    switch (failure.cause) {
    case tls::Cause::NotTrusted:
        return QStringLiteral("The server's certificate is not trusted.");
    case tls::Cause::OtherHost:
        return QStringLiteral("The server's certificate is made for another host, not for %1.").arg(host);
    case tls::Cause::Expired:
        return QStringLiteral("The server's certificate has expired.");
    case tls::Cause::NotYetValid:
        return QStringLiteral("The server's certificate is not valid yet; is this computer's clock right?");
    case tls::Cause::NotTls:
        return QStringLiteral("The server does not speak TLS.");
    case tls::Cause::EndedEarly:
        return QStringLiteral("The server ended the connection before TLS was set up.");
    case tls::Cause::Stalled:
        return QStringLiteral("The server did not set up TLS in time.");
    case tls::Cause::TrustFileUnreadable:
        return QStringLiteral("The file of certificates to trust cannot be used: %1.").arg(failure.detail);
    case tls::Cause::Other:
        break;
    }
    return QStringLiteral("The secure connection to the server failed: %1.").arg(failure.detail);
}

} // namespace

// Not a socket error: nothing is lost by staying, and nothing went out in the clear. A
// failure before the login never let the user name or password out; one after it ends the
// connection as the server's close does.
void Tparvelform::ClientSocket1TlsFailure(const tls::Failure &failure)
{
    discardReceiveFile();
    const QString after = Connected ? QStringLiteral(" The connection was closed.")
                                    : QStringLiteral(" Your user name and password were not sent.");
    messageBox(this, tlsCause(failure, ServerHost) + after, QStringLiteral("Error!"), QMessageBox::Warning);
    if (Connected)
        ClientSocket1Disconnect();
    else
        SetConnected(false);
}

void Tparvelform::FormCloseQuery(bool &canClose)
{
    discardReceiveFile();
    if (CloseRequested || !Connected)
        return;
    connectbuttonClick();
    CloseRequested = true;
    // After a CLOSE the window waits for the server to end the connection. When a reply
    // was due the connection has been dropped already, and the window closes now.
    canClose = !Connected;
}

void Tparvelform::Timer1Timer()
{
    if (!Connected || Busy)
        return;
    connectbuttonClick();
    messageBox(this, QStringLiteral("Idle too long; disconnected."), QStringLiteral("Message"));
}

// Nothing has come from the server for ReplyTimeout since the last send or read. That
// matters only while a reply is due: a box of ours that waits for the user, such as the
// overwrite question or an error shown after its exchange has ended, has nothing due
// behind it. Most exchanges keep Disconnect disabled, so this is the way out of a server
// that stopped answering.
void Tparvelform::ReplyTimerTimer()
{
    if (!Connected || (Awaiting == awNothing && !AwaitingSync))
        return;
    dropConnection(QStringLiteral("The server did not answer; the connection was closed."));
}
