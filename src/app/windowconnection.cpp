// The window's part of connecting, logging in and out, the class and its listing: what the
// user's buttons start, and what the window shows of the session's news. The socket's
// disconnect and error events, closing the window and the idle logout are here too.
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
        if (m_session->awaiting() == awNothing) {
            m_session->logOut();
            ShowStatus(QStringLiteral("Disconnecting..."));
        } else {
            // A reply is still due: the server would not read a CLOSE now, so drop the line.
            SetConnected(false);
            m_session->drop();
        }
        ui->filelistbox->clearRows();
        ui->nameedit->clear();
        ui->classlistbox->clear();
        return;
    }
    setPanelText(StatusPanel::Connection, QStringLiteral("Connecting..."));
    m_session->open();
    SetBusy(true);
    ShowStatus(QString());
}

// The credentials are the edits' texts as they stand when the connection is up.
void Tparvelform::ClientSocket1Connect()
{
    SetConnected(true);
    // The listing that ends every login goes with the credentials to a server that takes it.
    m_session->logIn(ui->usernameedit->text().toLocal8Bit(), ui->passwordedit->text().toLocal8Bit(),
                     {{}, true});
    ShowStatus(QStringLiteral("Logging in..."));
}

void Tparvelform::loginStatusPassed(bool complete)
{
    ShowStatus(QStringLiteral("Logged in okay."));
    if (complete)
        refreshFileList();
}

void Tparvelform::loginRefused(const QByteArray &line)
{
    endExchange();
    // Runs ClientSocket1Disconnect before it returns, which shows the window as not
    // connected and empties what the login had filled in.
    m_session->drop();
    // A server that announced itself means its refusal to be read: that it is busy, say,
    // rather than that the password was wrong.
    const QString reason = m_session->reasonOf(line);
    ShowStatus(QStringLiteral("Login failed.") + (reason.isEmpty() ? QString() : u' ' + reason));
}

void Tparvelform::ClientSocket1Disconnect()
{
    m_closingTimer->stop();
    SetConnected(false);
    ShowStatus(QString());
    if (CloseRequested)
        close();
}

void Tparvelform::connectionDropped(const QString &reason)
{
    messageBox(this, reason, QStringLiteral("Error!"), QMessageBox::Warning);
}

void Tparvelform::ClientSocket1Error(ClientSocket::ErrorEvent event, int &errorCode)
{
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
    const QString after = Connected ? QStringLiteral(" The connection was closed.")
                                    : QStringLiteral(" Your user name and password were not sent.");
    messageBox(this, tlsCause(failure, m_session->settings().ServerHost) + after, QStringLiteral("Error!"),
               QMessageBox::Warning);
    if (Connected)
        ClientSocket1Disconnect();
    else
        SetConnected(false);
}

void Tparvelform::FormCloseQuery(bool &canClose)
{
    m_session->discardReceiveFile();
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

void Tparvelform::classlistboxChange()
{
    SetBusy(true);
    m_session->changeClass(ui->classlistbox->currentData().toByteArray());
}

void Tparvelform::listingEnded(bool complete)
{
    if (!complete)
        ShowStatus(QStringLiteral("Error getting directory listing"));
    endExchange();
}

// The refresh that ends a login, an upload or a delete stays in the busy state until its
// terminator: a command started meanwhile would take the listing for its own reply.
// Disconnect stays open, as the way out of a listing that does not come.
void Tparvelform::refreshFileList()
{
    SetBusy(true);
    ui->connectbutton->setEnabled(true);
    m_session->RequestFileList();
}

// A class without a closing time leaves the panel as the step before left it.
void Tparvelform::showClassTimes(const QByteArray &className, const wire::ClassTimes &times)
{
    m_timesClass = className;
    m_classTimes = times;
    m_timesAge.start();
    if (wire::closingText(className, times, 0).isEmpty()) {
        m_closingTimer->stop();
        return;
    }
    showClosingText();
    m_closingTimer->start();
}

// The whole text where it fits the message panel, else the longest shorter form that does:
// the time left is what matters most, the date least. Hovering, and a screen reader, get
// the whole text.
void Tparvelform::showClosingText()
{
    const qint64 elapsed = m_timesAge.elapsed();
    const QString whole = wire::closingText(m_timesClass, m_classTimes, elapsed);
    const int panel = int(StatusPanel::Message);
    m_closingText = whole;
    for (const wire::ClosingForm form : {wire::ClosingForm::NoDate, wire::ClosingForm::TimeLeft, wire::ClosingForm::Least}) {
        if (ui->statusbar->fits(panel, m_closingText))
            break;
        m_closingText = wire::closingText(m_timesClass, m_classTimes, elapsed, form);
    }
    ui->statusbar->setPanelText(panel, m_closingText, whole);
}

// Only while the panel shows the closing text: once another step has written it, that text
// stays until the next.
void Tparvelform::refreshClosingText()
{
    if (!Connected || ui->statusbar->panelText(int(StatusPanel::Message)) != m_closingText) {
        m_closingTimer->stop();
        return;
    }
    showClosingText();
}
