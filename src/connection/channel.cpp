// The line channel: received text cut into lines and handed to the handler of the reply
// the window waits for, behind the sync barrier.
//
// The barrier: "SYNC" (or "#SYNC" after an upload batch) arms it, and the server answers
// with ".SYNC" after everything it sent for earlier lines. While armed, lines reach no
// handler; only the exact line ".SYNC" disarms it, and every line that arrives meanwhile
// releases the next upload batch if one is waiting.
#include "app/clientform.h"

#include "ui_clientform.h"

#include <QTimer>

void Tparvelform::ClientSocket1Read()
{
    // The server is alive. A reply timer that was stopped stays stopped: see HandleDeleteReply.
    if (ReplyTimer->isActive())
        ReplyTimer->start();
    InBuffer.append(ClientSocket1->receiveText());
    // A handler may open a modal box, and a read that arrives meanwhile runs nested in it
    // on the same InBuffer; every line is still taken once, in order.
    QByteArrayView line;
    bool tooLong = false;
    while (InBuffer.takeLine(line)) {
        tooLong = line.size() > MaxLineLength;
        if (tooLong)
            break;
        DispatchLine(line);
        if (!Connected)
            return; // the handler dropped the connection: the rest is not for anyone
    }
    // What this read brought of a listing is shown, and what it decoded of a download goes to
    // the file in one write.
    addListingRows();
    if (Awaiting == awDownload)
        writeDownloadBlock();
    // What is left is one unfinished line, perhaps with the CR that waits for its LF: a
    // server that never ends a line cannot make it grow without bound.
    if (tooLong || InBuffer.pendingSize() > MaxLineLength + 1)
        dropConnection(QStringLiteral("The server sent a line that is too long; the connection was closed."));
}

void Tparvelform::ClientSocket1Write()
{
    SendNextBatch();
}

// `line` points into InBuffer, which a nested read may move: a handler that can open a box
// gets a copy of its own. The download's data lines, the bulk of all lines, are read in place.
void Tparvelform::DispatchLine(QByteArrayView line)
{
    if (AwaitingSync) {
        if (line == ".SYNC")
            AwaitingSync = false;
        if (!OutBuffer.isEmpty())
            SendNextBatch();
        return;
    }
    switch (Awaiting) {
    case awNothing: break;
    case awLogin: HandleLoginLine(line.toByteArray()); break;
    case awListing: HandleListLine(line.toByteArray()); break;
    case awClassChange: HandleClassReply(line.toByteArray()); break;
    case awPutReply: HandlePutReply(line.toByteArray()); break;
    case awUploadResult: HandleUploadResult(line.toByteArray()); break;
    case awDownload: HandleDownloadLine(line); break;
    case awDeleteReply: HandleDeleteReply(line.toByteArray()); break;
    }
}

void Tparvelform::SendSync()
{
    sendLine("SYNC");
    AwaitingSync = true;
}

void Tparvelform::RequestFileList()
{
    SendSync();
    sendLine("DIR");
    Awaiting = awListing;
    ui->filelistbox->clearRows();
}

// The refresh that ends a login, an upload or a delete stays in the busy state until its
// terminator: a command started meanwhile would take the listing for its own reply.
// Disconnect stays open, as the way out of a listing that does not come.
void Tparvelform::refreshFileList()
{
    SetBusy(true);
    ui->connectbutton->setEnabled(true);
    RequestFileList();
}
