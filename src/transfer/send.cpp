// Sending a file: reading it into the upload stream, PUT and the server's answers. The
// upload text itself goes out through SendNextBatch.
//
//   client  "PUT " bare-name           server  ".OK" exactly: go ahead; any other line: refused
//   client  the upload stream          server  ".SYNC" for each "#SYNC", then the verdict,
//                                              ".OK..." for success
// A server that announced itself (wire/announcement.h) may set the largest file, and its
// verdict's text after ".OK" or ".ERROR" is meant for the student; otherwise the limit is
// 102400 bytes and the verdict tells success or failure only.
#include "connection/session.h"

#include "transfer/receipts.h"
#include "wire/uploadstream.h"

#include <QFile>

namespace client {

namespace {
constexpr int ReadBlockSize = 256;
} // namespace

// A server that announced nothing gets the plain limit; one that did, its own, up to ours.
qint64 Session::uploadLimit() const
{
    return Announced ? std::min(Announced->maxUpload, AnnouncedUploadCap) : MaxUploadSize;
}

// Reads the whole file into the stream and ends it with the trailer: a file that cannot be
// opened, is too large or cannot be read whole is not sent at all.
UploadRefusal Session::startUpload(const QString &fileName, const QByteArray &bareName, bool listAfter)
{
    OutBuffer.clear();
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return UploadRefusal::Unreadable;
    CheckSum = 0;
    UploadSha256.clear();
    const qint64 size = file.size();
    if (size > uploadLimit())
        return UploadRefusal::TooLarge;
    wire::UploadStreamBuilder stream;
    stream.expectSize(size);
    char block[ReadBlockSize];
    while (!file.atEnd()) {
        const qint64 count = file.read(block, sizeof block);
        if (count <= 0)
            return UploadRefusal::Unreadable;
        stream.addData(QByteArrayView(block, count));
    }
    stream.finish(size);

    UploadName = bareName;
    CheckSum = stream.byteSum();
    UploadSha256 = stream.sha256();
    TransferSize = size;
    BytesSent = 0;
    Awaiting = awPutReply;
    if (!m_sendAhead) {
        sendLine("PUT " + bareName);
        OutBuffer.start(stream.takeText());
        return UploadRefusal::None;
    }
    // The whole stream behind its PUT, in one send; the progress follows its bytes out.
    const QByteArray put = "PUT-STREAM " + bareName + "\r\n";
    const QByteArray data = stream.takeText();
    QByteArray text = put + data;
    if (listAfter) {
        text += "SYNC\r\nDIR\r\n";
        m_ahead.append(Ahead{Ahead::Listing, {}});
    }
    sendText(text);
    BytesSent = size;
    m_leavingBatch = LeavingBatch{data.size(), data.size(), text.size() - put.size()};
    showUploadLeaving();
    return UploadRefusal::None;
}

void Session::HandlePutReply(const QByteArray &line)
{
    if (line == ".OK") {
        Awaiting = awUploadResult;
        SendNextBatch();
        return;
    }
    Awaiting = awNothing;
    OutBuffer.clear();
    m_leavingBatch.reset();
    recordReceipt(line);
    dropListingAhead([this, line] { emit putRefused(line); });
}

void Session::HandleUploadResult(const QByteArray &line)
{
    Awaiting = awNothing;
    m_leavingBatch.reset();
    recordReceipt(line);
    holdListingAhead();
    emit uploadVerdict(line);
}

// A refused PUT gets its receipt too: it is the server's verdict on this hand-in, and the
// one a student most needs to show (a closed deadline, say). Written before anyone hears of
// the verdict, so it is there even when the program ends while a box is open.
void Session::recordReceipt(const QByteArray &verdict)
{
    if (m_settings.ReceiptsFile.isEmpty())
        return;
    receipts::append(m_settings.ReceiptsFile,
                     {QDateTime::currentDateTime(), m_settings.ServerHost, m_settings.ServerPort,
                      QString::fromLocal8Bit(m_user), QString::fromLocal8Bit(m_class),
                      QString::fromLocal8Bit(UploadName), TransferSize, CheckSum, receipts::verdictKept(verdict),
                      UploadSha256});
}

} // namespace client
