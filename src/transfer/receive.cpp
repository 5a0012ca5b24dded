// Receiving a handed-in file back into a local file.
//
//   client  "GET " name
//   server  data lines: pairs of hex digits (either case), written as they arrive
//           ".END" <char> size " " sum  -> client answers ".OK " size " " sum " " at once
//           ".ERROR..."                  -> the server cannot send the file
// A line's kind is decided without regard to letter case.
#include "app/clientform.h"

#include "platform/filedialog.h"
#include "platform/nativepath.h"
#include "wire/hexcodec.h"
#include "wire/names.h"
#include "wire/transferlines.h"
#include "ui_clientform.h"

#include <QFileDialog>
#include <QFileInfo>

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

    discardReceiveFile();
    // The download goes to a file of its own beside the chosen one, which replaces the chosen
    // file once the end line has checked out. A device or a pipe cannot be replaced so, and is
    // refused like a file that cannot be made.
    const QFileInfo chosen(path);
    ReceiveFile.setFileName(path);
    // Unbuffered: the download's block is the buffer, and a failing write is seen as it is written.
    if ((chosen.exists() && !chosen.isFile()) || !ReceiveFile.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        refuseCommand(QStringLiteral("Can't save file! \"%1\"").arg(platform::nativePath(path)), QMessageBox::NoIcon);
        return;
    }
    ReceiveFileOpen = true;
    SetProgress(0);
    sendLine("GET " + name);
    // A size that is not a number counts as unknown: the progress then shows 100%.
    bool sizeKnown = false;
    TransferSize = wire::rowField(row, wire::RowField::Size).toLongLong(&sizeKnown);
    if (!sizeKnown)
        TransferSize = 0;
    BytesReceived = 0;
    CheckSum = 0;
    Awaiting = awDownload;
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

// The line is a view into the receive buffer: it is read before any box opens, never after.
void Tparvelform::HandleDownloadLine(QByteArrayView line)
{
    if (wire::isEndLine(line)) {
        if (writeDownloadBlock())
            endDownload(line);
        return;
    }
    if (wire::isErrorLine(line)) {
        ShowStatus(QStringLiteral("Error transferring file!"));
        discardReceiveFile();
        endExchange(QStringLiteral("Error transferring file!"));
        return;
    }
    // A line longer than the room left in the block is decoded in pieces, the block written
    // in between; a bad pair or a failing write ends the download (the rest is ignored).
    const qsizetype usable = line.size() & ~qsizetype(1);
    qsizetype at = 0;
    do {
        if (m_downloadBlock.room() == 0 && !writeDownloadBlock())
            return;
        const qsizetype pieceDigits = std::min(usable - at, 2 * m_downloadBlock.room());
        const wire::HexDecodeResult decoded = wire::decodeHex(line.sliced(at, pieceDigits), m_downloadBlock.tail(), CheckSum);
        if (!decoded.ok) {
            discardReceiveFile();
            endExchange(QStringLiteral("Error -- bad file data!"));
            return;
        }
        m_downloadBlock.addLine(decoded.bytes);
        BytesReceived += decoded.bytes;
        at += pieceDigits;
    } while (at < usable);
    showTransferProgress(BytesReceived);
}

// Hands the decoded bytes to the file; false once a failing write has ended the download.
// The line whose bytes the file refused still counts, and the lines after it do not.
bool Tparvelform::writeDownloadBlock()
{
    const std::optional<qsizetype> notHandedOver = m_downloadBlock.writeTo(ReceiveFile);
    if (!notHandedOver)
        return true;
    BytesReceived -= *notHandedOver;
    showTransferProgress(BytesReceived);
    discardReceiveFile();
    endExchange(QStringLiteral("Error -- file write error!"));
    return false;
}

void Tparvelform::endDownload(QByteArrayView line)
{
    const qint64 size = ReceiveFile.size();
    const bool written = ReceiveFile.error() == QFileDevice::NoError;
    sendText(wire::receiptLine(size, CheckSum));

    // An end line without both numbers, or with more after them, verifies nothing.
    const auto server = wire::parseEndLine(line);
    bool saved = false;
    if (written && server && server->size == size && server->sum == CheckSum) {
        ReceiveFileOpen = false;
        saved = ReceiveFile.commit();
    } else {
        discardReceiveFile();
    }
    if (saved) {
        ShowStatus(QStringLiteral("File transferred successfully."));
        endExchange();
    } else {
        ShowStatus(QStringLiteral("Error transferring file!"));
        endExchange(QStringLiteral("Error transferring file!"));
    }
}

// Ends a download that did not check out: the chosen file keeps what it held, or does not
// appear if it was new.
void Tparvelform::discardReceiveFile()
{
    m_downloadBlock.clear();
    if (!ReceiveFileOpen)
        return;
    ReceiveFileOpen = false;
    ReceiveFile.cancelWriting();
    ReceiveFile.commit(); // after cancelWriting(), this only removes the download's own file
}
