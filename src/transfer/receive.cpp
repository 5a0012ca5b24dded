// Receiving a handed-in file back into a local file.
//
//   client  "GET " name
//   server  data lines: pairs of hex digits (either case), written as they arrive
//           ".END" <char> size " " sum  -> client answers ".OK " size " " sum " " at once
//           ".ERROR..."                  -> the server cannot send the file
// A line's kind is decided without regard to letter case.
#include "connection/session.h"

#include "wire/hexcodec.h"
#include "wire/transferlines.h"

#include <QFileInfo>

namespace client {

// The download goes to a file of its own beside the chosen one, which replaces the chosen
// file once the end line has checked out. A device or a pipe cannot be replaced so, and is
// refused like a file that cannot be made.
bool Session::startDownload(const QByteArray &name, const QString &path, qint64 listedSize)
{
    discardReceiveFile();
    const QFileInfo chosen(path);
    ReceiveFile.setFileName(path);
    // Unbuffered: the download's block is the buffer, and a failing write is seen as it is written.
    if ((chosen.exists() && !chosen.isFile()) || !ReceiveFile.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    ReceiveFileOpen = true;
    sendLine("GET " + name);
    TransferSize = listedSize;
    BytesReceived = 0;
    CheckSum = 0;
    Awaiting = awDownload;
    return true;
}

// The line is a view into the receive buffer: it is read before anyone hears of it, never
// after.
void Session::HandleDownloadLine(QByteArrayView line)
{
    if (wire::isEndLine(line)) {
        if (writeDownloadBlock())
            endDownload(line);
        return;
    }
    if (wire::isErrorLine(line)) {
        discardReceiveFile();
        Awaiting = awNothing;
        emit downloadEnded(DownloadEnd::ServerError);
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
            Awaiting = awNothing;
            emit downloadEnded(DownloadEnd::BadData);
            return;
        }
        m_downloadBlock.addLine(decoded.bytes);
        BytesReceived += decoded.bytes;
        at += pieceDigits;
    } while (at < usable);
    emit transferProgress(BytesReceived, TransferSize);
}

// Hands the decoded bytes to the file; false once a failing write has ended the download.
// The line whose bytes the file refused still counts, and the lines after it do not.
bool Session::writeDownloadBlock()
{
    const std::optional<qsizetype> notHandedOver = m_downloadBlock.writeTo(ReceiveFile);
    if (!notHandedOver)
        return true;
    BytesReceived -= *notHandedOver;
    emit transferProgress(BytesReceived, TransferSize);
    discardReceiveFile();
    Awaiting = awNothing;
    emit downloadEnded(DownloadEnd::WriteError);
    return false;
}

void Session::endDownload(QByteArrayView line)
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
    Awaiting = awNothing;
    emit downloadEnded(saved ? DownloadEnd::Saved : DownloadEnd::NotSaved);
}

// Ends a download that did not check out: the chosen file keeps what it held, or does not
// appear if it was new.
void Session::discardReceiveFile()
{
    m_downloadBlock.clear();
    if (!ReceiveFileOpen)
        return;
    ReceiveFileOpen = false;
    ReceiveFile.cancelWriting();
    ReceiveFile.commit(); // after cancelWriting(), this only removes the download's own file
}

} // namespace client
