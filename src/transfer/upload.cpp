// Pacing the upload stream: at most five lines at a time, each batch but the last followed
// by "#SYNC" and the barrier armed, so the next batch waits for the server's ".SYNC". A
// server that announced larger batches gets batches of its size, or the whole stream at once.
#include "connection/session.h"

#include <QTimer>

namespace client {

void Session::SendNextBatch()
{
    if (OutBuffer.isEmpty())
        return;
    const wire::UploadBatch batch = OutBuffer.takeBatch(Announced ? Announced->linesPerBatch : wire::LinesPerBatch);
    if (batch.syncRequested)
        AwaitingSync = true;
    sendText(batch.text);
    if (batch.lines == 0)
        return; // a tail without a line end carries no progress
    BytesSent += batch.dataBytes;
    if (!Announced) {
        emit transferProgress(BytesSent, TransferSize);
        return;
    }
    // A large batch takes a while to leave: the progress follows its bytes as the system
    // takes them, and not only once it has all of them.
    m_leavingBatch = LeavingBatch{batch.to, batch.to - batch.from, batch.text.size()};
    showUploadLeaving();
}

void Session::ClientSocket1Sent()
{
    // Bytes leaving are the server reading, though it says nothing until the batch is in.
    if (ReplyTimer->isActive())
        ReplyTimer->start();
    showUploadLeaving();
}

// The bytes of the file whose digits the system has taken. What the socket has not taken
// is the tail of the batch, which was the last thing sent.
void Session::showUploadLeaving()
{
    if (!m_leavingBatch)
        return;
    const qsizetype unsent = qsizetype(std::min<qint64>(ClientSocket1->unsentSize(), m_leavingBatch->textSize));
    const qsizetype unsentStream = std::max<qsizetype>(0, unsent - (m_leavingBatch->textSize - m_leavingBatch->streamSize));
    emit transferProgress(wire::uploadBytesBefore(m_leavingBatch->streamEnd - unsentStream, TransferSize), TransferSize);
    if (unsent == 0)
        m_leavingBatch.reset();
}

} // namespace client
