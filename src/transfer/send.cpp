// Sending files: the Send File button, dropped files, the checks before anything is sent,
// PUT and the server's answers. The upload text itself goes out through SendNextBatch.
//
//   client  "PUT " bare-name           server  ".OK" exactly: go ahead; any other line: refused
//   client  the upload stream          server  ".SYNC" for each "#SYNC", then the verdict,
//                                              ".OK..." for success
// A server that announced itself (wire/announcement.h) may set the largest file, and its
// verdict's text after ".OK" or ".ERROR" is shown to the student; otherwise the limit is
// 102400 bytes and the verdict shows as success or failure only.
#include "app/clientform.h"

#include "filedrag/filedrag.h"
#include "platform/messagebox.h"
#include "platform/nativepath.h"
#include "transfer/receipts.h"
#include "wire/names.h"
#include "wire/showntext.h"
#include "wire/uploadstream.h"
#include "ui_clientform.h"

#include <QFileDialog>
#include <QFileInfo>

using platform::messageBox;

namespace {
constexpr int ReadBlockSize = 256;
} // namespace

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
    OutBuffer.clear();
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
    CheckSum = 0;
    UploadSha256.clear();
    wire::UploadStreamBuilder stream;
    const std::optional<qint64> size = readUploadFile(fileName, stream);
    if (!size)
        return;

    sendLine("PUT " + bareName);
    UploadName = bareName;
    OutBuffer.start(stream.takeText());
    CheckSum = stream.byteSum();
    UploadSha256 = stream.sha256();
    TransferSize = *size;
    BytesSent = 0;
    ShowStatus(QStringLiteral("Sending file..."));
    Awaiting = awPutReply;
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

// Reads the whole file into `stream` and ends it with the trailer. Returns the file's size,
// or nothing once the refusal has been shown: a file that cannot be opened, is too large or
// cannot be read whole is not sent at all.
std::optional<qint64> Tparvelform::readUploadFile(const QString &fileName, wire::UploadStreamBuilder &stream)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        refuseCommand(QStringLiteral("Can't open file : ") + platform::nativePath(fileName), QMessageBox::Warning);
        return std::nullopt;
    }
    const qint64 size = file.size();
    const qint64 limit = uploadLimit();
    if (size > limit) {
        file.close();
        QString text = QStringLiteral("This file is too large to turn in : ") + platform::nativePath(fileName);
        if (limit != MaxUploadSize)
            text += QStringLiteral("\nThe largest file you can hand in here is %1 bytes.").arg(limit);
        refuseCommand(text, QMessageBox::Warning);
        return std::nullopt;
    }
    stream.expectSize(size);
    char block[ReadBlockSize];
    while (!file.atEnd()) {
        const qint64 count = file.read(block, sizeof block);
        if (count <= 0) {
            file.close();
            refuseCommand(QStringLiteral("Can't open file : ") + platform::nativePath(fileName), QMessageBox::Warning);
            return std::nullopt;
        }
        stream.addData(QByteArrayView(block, count));
    }
    stream.finish(size);
    return size;
}

void Tparvelform::HandlePutReply(const QByteArray &line)
{
    if (line == ".OK") {
        Awaiting = awUploadResult;
        SendNextBatch();
        return;
    }
    OutBuffer.clear();
    recordReceipt(line);
    // The server's words, whoever the server is: drawn as they read, and no wider than a box.
    endExchange(QStringLiteral("Can't send file right now.") + wire::shownText(QString::fromLocal8Bit(line), MaxShownLine, wire::Ends::AsTheyAre));
}

void Tparvelform::HandleUploadResult(const QByteArray &line)
{
    Awaiting = awNothing;
    m_leavingBatch.reset();
    recordReceipt(line);
    const QString reason = verdictReason(line);
    if (line.startsWith(".OK")) {
        ShowStatus(QStringLiteral("File transferred successfully.") + (reason.isEmpty() ? QString() : QStringLiteral(" ") + reason));
    } else {
        messageBox(this, QStringLiteral("Error sending file!") + (reason.isEmpty() ? QString() : QStringLiteral("\n") + reason),
                   QStringLiteral("Error!"), QMessageBox::Warning);
        ShowStatus(QStringLiteral("Error transferring file."));
    }
    SetProgress(0);
    if (sendQueuedFiles([this] { return Awaiting != awNothing; }))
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
    sendQueuedFiles([this] { return !OutBuffer.isEmpty(); });
}

// Hands the dropped files still queued to SendFile, first to last, until `putSent` says
// PUT went out for one; false when the queue ran empty first. SendFile sets both Awaiting
// and OutBuffer exactly when it sends PUT, and each caller tests the one it can rely on.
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

// A server that announced nothing gets the plain limit; one that did, its own, up to ours.
qint64 Tparvelform::uploadLimit() const
{
    return Announced ? std::min(Announced->maxUpload, AnnouncedUploadCap) : MaxUploadSize;
}

// What the server says of its verdict, for the student: the text after ".OK" or ".ERROR",
// and the whole line when it is neither; empty from a server that did not announce itself,
// whose verdicts were never meant to be read. As any text of the server's, it is shown as
// it reads (wire/showntext.h), at most MaxReasonLength characters.
QString Tparvelform::verdictReason(QByteArrayView verdict) const
{
    constexpr qsizetype MaxReasonLength = 200;
    if (!Announced)
        return {};
    QByteArrayView text = verdict;
    if (text.startsWith(".OK"))
        text = text.sliced(3);
    else if (text.startsWith(".ERROR"))
        text = text.sliced(6);
    // No character takes more than four bytes, so this is enough to show.
    const QString decoded = QString::fromLocal8Bit(text.first(std::min<qsizetype>(text.size(), 4 * MaxReasonLength + 4)));
    return wire::shownText(decoded, MaxReasonLength);
}

// A refused PUT gets its receipt too: it is the server's verdict on this hand-in, and the
// one a student most needs to show (a closed deadline, say). Written before any box, so it
// is there even when the program ends while one is open.
void Tparvelform::recordReceipt(const QByteArray &verdict)
{
    if (ReceiptsFile.isEmpty())
        return;
    receipts::append(ReceiptsFile, {QDateTime::currentDateTime(), ServerHost, ServerPort, ui->usernameedit->text(),
                                    ui->classlistbox->currentText(), QString::fromLocal8Bit(UploadName),
                                    TransferSize, CheckSum, receipts::verdictKept(verdict), UploadSha256});
}
