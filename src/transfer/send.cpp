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
#include "transfer/signedreceipts.h"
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
    m_signedReceiptKept.clear();
    m_signedReceiptProblem.clear();
    m_receiptAhead = false;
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
    if (keepsSignedReceipts()) {
        text += "RECEIPT\r\n";
        m_receiptAhead = true;
    }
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
    awaitSignedReceipt(line, [this, line] { dropListingAhead([this, line] { emit putRefused(line); }); });
}

void Session::HandleUploadResult(const QByteArray &line)
{
    Awaiting = awNothing;
    m_leavingBatch.reset();
    recordReceipt(line);
    awaitSignedReceipt(line, [this, line] {
        holdListingAhead();
        emit uploadVerdict(line);
    });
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

bool Session::keepsSignedReceipts() const
{
    return Announced && Announced->signedReceipts && !m_settings.ReceiptsFile.isEmpty();
}

void Session::awaitSignedReceipt(const QByteArray &verdict, std::function<void()> after)
{
    if (!keepsSignedReceipts()) {
        after();
        return;
    }
    if (!std::exchange(m_receiptAhead, false))
        sendLine("RECEIPT");
    m_receiptVerdict = verdict;
    m_receiptLinesDue = -1;
    m_receiptLines.clear();
    m_receiptBytes = 0;
    m_afterReceipt = std::move(after);
    Awaiting = awSignedReceipt;
}

// ".OK count" and that many lines, or ".ERROR reason": a head of any other form is taken as
// no receipt, and the lines behind it go to whatever is awaited next.
void Session::HandleSignedReceipt(const QByteArray &line)
{
    if (m_receiptLinesDue < 0) {
        if (const std::optional<int> count = wire::receiptReplyCount(line)) {
            m_receiptLinesDue = *count;
            return;
        }
        m_signedReceiptProblem = QStringLiteral("the server gave no receipt");
    } else {
        m_receiptBytes += line.size();
        m_receiptLines.append(m_receiptBytes <= MaxReceiptBytes ? line : QByteArray());
        if (m_receiptLines.size() < m_receiptLinesDue)
            return;
        keepSignedReceipt();
    }
    Awaiting = awNothing;
    std::exchange(m_afterReceipt, {})();
}

void Session::keepSignedReceipt()
{
    const std::optional<wire::ReceiptAndSignature> split = m_receiptBytes <= MaxReceiptBytes
        ? wire::splitReceiptLines(m_receiptLines)
        : std::nullopt;
    if (!split) {
        m_signedReceiptProblem = QStringLiteral("the server's receipt is malformed");
        return;
    }
    std::optional<QList<sshsig::AllowedSigner>> signers;
    if (!m_settings.AllowedSigners.isEmpty()) {
        QString unread;
        signers = receipts::readAllowedSigners(m_settings.AllowedSigners, &unread);
        if (!signers) // the course's keys unknown: the receipt is checked against its own
            qWarning("parvel: %s", qUtf8Printable(unread));
    }
    const receipts::Expected expected{m_user, m_class, UploadName, m_receiptVerdict.startsWith(".OK"), TransferSize,
                                      UploadSha256};
    QString why;
    const std::optional<wire::ReceiptFacts> facts = receipts::checkSignedReceipt(
        split->text, split->signature, signers ? &*signers : nullptr, &expected, &why);
    if (!facts) {
        m_signedReceiptProblem = why;
        return;
    }
    const std::optional<QString> kept = receipts::keepSignedReceipt(
        receipts::signedReceiptsFolder(m_settings.ReceiptsFile), *facts, split->text, split->signature, &why);
    if (kept)
        m_signedReceiptKept = *kept;
    else
        m_signedReceiptProblem = why;
}

} // namespace client
