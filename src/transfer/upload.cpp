// Pacing the upload stream: at most five lines at a time, each batch but the last followed
// by "#SYNC" and the barrier armed, so the next batch waits for the server's ".SYNC".
#include "app/clientform.h"

void Tparvelform::SendNextBatch()
{
    if (OutBuffer.isEmpty())
        return;
    const wire::UploadBatch batch = OutBuffer.takeBatch();
    if (batch.syncRequested)
        AwaitingSync = true;
    sendText(batch.text);
    if (batch.lines == 0)
        return; // a tail without a line end carries no progress
    BytesSent += batch.dataBytes;
    showTransferProgress(BytesSent);
}
