// Deleting a handed-in file.
//
//   client  "SYNC", "DELETE " name
//   server  ".SYNC" (what came before it is swallowed), then lines until one begins with
//           ".OK" (deleted) or ".ERROR" (not deleted); other lines are passed over
#include "connection/session.h"

#include <QTimer>

namespace client {

void Session::deleteFile(const QByteArray &name)
{
    SendSync();
    sendLine("DELETE " + name);
    Awaiting = awDeleteReply;
}

// Unlike the other exchanges, a refusal is told while the reply is still awaited, and
// whoever drives the session ends the exchange once it has told it (its box closed): a line
// that arrives meanwhile is still read as the answer to DELETE. The answer has come all the
// same, so the server's silence no longer counts meanwhile.
void Session::HandleDeleteReply(const QByteArray &line)
{
    if (line.startsWith(".OK")) {
        Awaiting = awNothing;
        emit deleted();
    } else if (line.startsWith(".ERROR")) {
        ReplyTimer->stop();
        emit deleteRefused();
    }
}

} // namespace client
