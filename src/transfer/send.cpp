// Sending files: the Send File button, dropped files, the checks before anything is sent,
// PUT and the server's answers. The upload text itself goes out through SendNextBatch.
//
//   client  "PUT " bare-name           server  ".OK" exactly: go ahead; any other line: refused
//   client  the upload stream          server  ".SYNC" for each "#SYNC", then the verdict,
//                                              ".OK..." for success
#include "app/clientform.h"

#include "filedrag/filedrag.h"
#include "platform/messagebox.h"
#include "wire/names.h"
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
                                   : QStringLiteral("Can't find file to send : ") + fileName,
                      QMessageBox::Warning);
        return;
    }

    const QByteArray bareName = wire::bareFileName(QFile::encodeName(fileName));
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
        if (answer != QMessageBox::Yes) {
            SetBusy(false);
            return;
        }
    }

    QFile file(fileName);
    const bool opened = file.open(QIODevice::ReadOnly);
    CheckSum = 0;
    if (!opened) {
        refuseCommand(QStringLiteral("Can't open file : ") + fileName, QMessageBox::Warning);
        return;
    }
    const qint64 size = file.size();
    if (size > MaxUploadSize) {
        file.close();
        refuseCommand(QStringLiteral("This file is too large to turn in : ") + fileName, QMessageBox::Warning);
        return;
    }

    wire::UploadStreamBuilder stream;
    char block[ReadBlockSize];
    while (!file.atEnd()) {
        const qint64 count = file.read(block, sizeof block);
        if (count <= 0) {
            // Nothing is sent for a file that cannot be read whole.
            file.close();
            refuseCommand(QStringLiteral("Can't open file : ") + fileName, QMessageBox::Warning);
            return;
        }
        stream.addData(QByteArrayView(block, count));
    }
    sendLine("PUT " + bareName);
    stream.finish(size);
    OutBuffer.start(stream.takeText());
    CheckSum = stream.byteSum();
    TransferSize = size;
    BytesSent = 0;
    file.close();
    ShowStatus(QStringLiteral("Sending file..."));
    Awaiting = awPutReply;
}

void Tparvelform::HandlePutReply(const QByteArray &line)
{
    if (line == ".OK") {
        Awaiting = awUploadResult;
        SendNextBatch();
        return;
    }
    OutBuffer.clear();
    endExchange(QStringLiteral("Can't send file right now.") + QString::fromLocal8Bit(line));
}

void Tparvelform::HandleUploadResult(const QByteArray &line)
{
    Awaiting = awNothing;
    if (line.startsWith(".OK")) {
        ShowStatus(QStringLiteral("File transferred successfully."));
    } else {
        messageBox(this, QStringLiteral("Error sending file!"), QStringLiteral("Error!"), QMessageBox::Warning);
        ShowStatus(QStringLiteral("Error transferring file."));
    }
    SetProgress(0);
    QStringList &queue = FileDrag1->NameWithPath();
    while (!queue.isEmpty()) {
        SendFile(queue.takeFirst());
        if (Awaiting != awNothing)
            return; // PUT went out for that file
    }
    endExchange();
    RequestFileList();
}

void Tparvelform::FileDrag1Drop()
{
    QStringList &queue = FileDrag1->NameWithPath();
    if (!Connected) {
        queue.clear();
        messageBox(this, QStringLiteral("You must connect to the server first."), QStringLiteral("Error"),
                   QMessageBox::Warning);
        return;
    }
    while (!queue.isEmpty()) {
        SendFile(queue.takeFirst());
        if (!OutBuffer.isEmpty())
            return;
    }
}
