// The window's part of the transfers: the Send File button and dropped files with the
// checks before anything is sent, the Receive File button and the list's gestures, the
// Delete File button, and what the window shows of each verdict.
#include "app/clientform.h"

#include "filedrag/filedrag.h"
#include "platform/filedialog.h"
#include "platform/messagebox.h"
#include "platform/nativepath.h"
#include "wire/names.h"
#include "wire/showntext.h"
#include "ui_clientform.h"

#include <QFileDialog>
#include <QFileInfo>

using platform::messageBox;

void Tparvelform::sendbuttonClick()
{
    RestartIdleTimer();
    SetBusy(true);
    if (OpenDialog1->exec() != QDialog::Accepted || OpenDialog1->selectedFiles().isEmpty()) {
        SetBusy(false);
        return;
    }
    SendFile(OpenDialog1->selectedFiles().constFirst());
}

void Tparvelform::SendFile(const QString &fileName)
{
    SetBusy(true);
    const QFileInfo info(fileName);
    if (!info.isFile()) {
        refuseCommand(info.isDir() ? QStringLiteral("You can turn in only files, not directories.")
                                   : QStringLiteral("Can't find file to send : ") + platform::nativePath(fileName),
                      QMessageBox::Warning);
        return;
    }
    const QByteArray bareName = wire::bareFileName(QFile::encodeName(fileName));
    if (!overwriteConfirmed(bareName)) {
        SetBusy(false);
        return;
    }
    // The refresh after the verdict goes with the upload, when no dropped file comes after.
    switch (m_session->startUpload(fileName, bareName, FileDrag1->NameWithPath().isEmpty())) {
    case client::UploadRefusal::None:
        ShowStatus(QStringLiteral("Sending file..."));
        return;
    case client::UploadRefusal::Unreadable:
        refuseCommand(QStringLiteral("Can't open file : ") + platform::nativePath(fileName), QMessageBox::Warning);
        return;
    case client::UploadRefusal::TooLarge: {
        QString text = QStringLiteral("This file is too large to turn in : ") + platform::nativePath(fileName);
        if (const qint64 limit = m_session->uploadLimit(); limit != MaxUploadSize)
            text += QStringLiteral("\nThe largest file you can hand in here is %1 bytes.").arg(limit);
        refuseCommand(text, QMessageBox::Warning);
        return;
    }
    }
}

// Asks once for every listed file of the same name, ASCII letters compared without regard
// to case; true when there is none or every answer was Yes.
bool Tparvelform::overwriteConfirmed(const QByteArray &bareName)
{
    const QByteArray wanted = wire::asciiUpper(bareName);
    const int rows = ui->filelistbox->rowCount();
    for (int i = 0; i < rows; ++i) {
        const QByteArray handedIn = wire::rowField(ui->filelistbox->rowAt(i), wire::RowField::Name);
        if (wire::asciiUpper(handedIn) != wanted)
            continue;
        const auto answer = messageBox(
            this, QStringLiteral("A file with this name has already been turned in.  Do you want to overwrite it?"),
            QString::fromLocal8Bit(bareName), QMessageBox::Question, QMessageBox::Yes | QMessageBox::No,
            QMessageBox::Yes);
        if (answer != QMessageBox::Yes)
            return false;
    }
    return true;
}

// The server's words, whoever the server is: drawn as they read, and no wider than a box.
void Tparvelform::putRefused(const QByteArray &line)
{
    endExchange(QStringLiteral("Can't send file right now.")
                + wire::shownText(QString::fromLocal8Bit(line), MaxShownLine, wire::Ends::AsTheyAre)
                + signedReceiptNote());
}

// After a verdict's status, from a server that signs receipts: whether its receipt was kept.
QString Tparvelform::signedReceiptNote() const
{
    if (!m_session->signedReceiptKept().isEmpty())
        return QStringLiteral(" Signed receipt kept.");
    if (!m_session->signedReceiptProblem().isEmpty())
        return QStringLiteral(" The server's receipt was not kept: ") + m_session->signedReceiptProblem() + u'.';
    return {};
}

void Tparvelform::uploadVerdict(const QByteArray &line)
{
    const QString reason = m_session->reasonOf(line);
    if (line.startsWith(".OK")) {
        ShowStatus(QStringLiteral("File transferred successfully.") + (reason.isEmpty() ? QString() : u' ' + reason)
                   + signedReceiptNote());
    } else {
        messageBox(this, QStringLiteral("Error sending file!") + (reason.isEmpty() ? QString() : u'\n' + reason),
                   QStringLiteral("Error!"), QMessageBox::Warning);
        ShowStatus(QStringLiteral("Error transferring file.") + signedReceiptNote());
    }
    SetProgress(0);
    if (sendQueuedFiles([this] { return m_session->awaiting() != awNothing; }))
        return;
    refreshFileList();
}

void Tparvelform::FileDrag1Drop()
{
    if (!Connected) {
        FileDrag1->NameWithPath().clear();
        messageBox(this, QStringLiteral("You must connect to the server first."), QStringLiteral("Error"),
                   QMessageBox::Warning);
        return;
    }
    sendQueuedFiles([this] { return m_session->uploadPending(); });
}

// Hands the dropped files still queued to SendFile, first to last, until `putSent` says
// PUT went out for one; false when the queue ran empty first. PUT sets both what is awaited
// and the pending upload, and each caller tests the one it can rely on.
bool Tparvelform::sendQueuedFiles(const std::function<bool()> &putSent)
{
    QStringList &queue = FileDrag1->NameWithPath();
    while (!queue.isEmpty()) {
        SendFile(queue.takeFirst());
        if (putSent())
            return true;
    }
    return false;
}

void Tparvelform::receivebuttonClick()
{
    if (!startRowCommand(QStringLiteral("You must select a file to receive first.")))
        return;
    const QByteArray row = selectedRow();
    const QByteArray name = wire::rowField(row, wire::RowField::Name);
    // The dialog is preset with the bare name only: a listed name must not choose the folder.
    platform::presetFileName(SaveDialog1, QString::fromLocal8Bit(wire::bareFileName(name)));
    if (SaveDialog1->exec() != QDialog::Accepted || SaveDialog1->selectedFiles().isEmpty()) {
        SetBusy(false);
        return;
    }
    const QString path = SaveDialog1->selectedFiles().constFirst();
    // A size that is not a number counts as unknown: the progress then shows 100%.
    bool sizeKnown = false;
    const qint64 listedSize = wire::rowField(row, wire::RowField::Size).toLongLong(&sizeKnown);
    if (!m_session->startDownload(name, path, sizeKnown ? listedSize : 0)) {
        refuseCommand(QStringLiteral("Can't save file! \"%1\"").arg(platform::nativePath(path)), QMessageBox::NoIcon);
        return;
    }
    SetProgress(0);
}

// The list's gestures press Receive File, and do nothing while it is disabled: before the
// login as well as while busy.
void Tparvelform::filelistboxDblClick()
{
    if (ui->receivebutton->isEnabled())
        receivebuttonClick();
}

void Tparvelform::filelistboxKeyPress(char &key)
{
    if (key == '\r' && ui->receivebutton->isEnabled())
        receivebuttonClick();
}

void Tparvelform::downloadEnded(client::DownloadEnd end)
{
    switch (end) {
    case client::DownloadEnd::Saved:
        ShowStatus(QStringLiteral("File transferred successfully."));
        endExchange();
        return;
    case client::DownloadEnd::ServerError:
    case client::DownloadEnd::NotSaved:
        ShowStatus(QStringLiteral("Error transferring file!"));
        endExchange(QStringLiteral("Error transferring file!"));
        return;
    case client::DownloadEnd::BadData:
        endExchange(QStringLiteral("Error -- bad file data!"));
        return;
    case client::DownloadEnd::WriteError:
        endExchange(QStringLiteral("Error -- file write error!"));
        return;
    }
}

void Tparvelform::deletebuttonClick()
{
    if (!startRowCommand(QStringLiteral("You must select a file to delete first.")))
        return;
    const QByteArray name = wire::rowField(selectedRow(), wire::RowField::Name);
    const auto answer = messageBox(this, QStringLiteral("Are you sure you want to delete this file?"),
                                   QStringLiteral("Warning!"), QMessageBox::Warning,
                                   QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer != QMessageBox::Yes) {
        SetBusy(false);
        return;
    }
    m_session->deleteFile(name);
    ShowStatus(QStringLiteral("Deleting file..."));
}

// The refusal's box comes while the reply is still awaited, and the status changes once it
// is closed: a line that arrives under the box is still read as the answer to DELETE, and
// may have started the refresh, or ended the exchange itself. What it started is not this
// handler's to end.
void Tparvelform::deleteRefused()
{
    messageBox(this, QStringLiteral("Error deleting file!"), QStringLiteral("Error!"));
    if (m_session->awaiting() != awDeleteReply)
        return;
    ShowStatus(QStringLiteral("Error deleting file."));
    endExchange();
}
