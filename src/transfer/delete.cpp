// Deleting a handed-in file.
//
//   client  "SYNC", "DELETE " name
//   server  ".SYNC" (what came before it is swallowed), then lines until one begins with
//           ".OK" (deleted) or ".ERROR" (not deleted); other lines are passed over
#include "app/clientform.h"

#include "platform/messagebox.h"
#include "wire/names.h"

#include <QTimer>

using platform::messageBox;

void Tparvelform::deletebuttonClick()
{
    if (!startRowCommand(QStringLiteral("You must select a file to delete first.")))
        return;
    const QByteArray name = wire::rowField(selectedRow(), wire::RowField::Name);
    const auto answer = messageBox(this, QStringLiteral("Are you sure you want to delete this file?"),
                                   QStringLiteral("Warning!"), QMessageBox::Warning,
                                   QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer != QMessageBox::Yes) {
        SetBusy(false);
        return;
    }
    SendSync();
    sendLine("DELETE " + name);
    ShowStatus(QStringLiteral("Deleting file..."));
    Awaiting = awDeleteReply;
}

void Tparvelform::HandleDeleteReply(const QByteArray &line)
{
    if (line.startsWith(".OK")) {
        ShowStatus(QStringLiteral("File deleted successfully."));
        refreshFileList();
    } else if (line.startsWith(".ERROR")) {
        // Unlike the other exchanges, the refusal's box comes while the reply is still
        // awaited, and the status changes once it is closed: a line that arrives under the
        // box is still read as the answer to DELETE. The answer has come all the same, so
        // the server's silence no longer counts while the box waits for the user.
        ReplyTimer->stop();
        messageBox(this, QStringLiteral("Error deleting file!"), QStringLiteral("Error!"));
        // A line read under the box may have answered the DELETE after all and started the
        // refresh, or ended the exchange itself: what it started is not this handler's to end.
        if (Awaiting != awDeleteReply)
            return;
        ShowStatus(QStringLiteral("Error deleting file."));
        endExchange();
    }
}
