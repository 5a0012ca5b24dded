// Choosing a class and listing what has been handed in for it.
//
// CLASS <name> is answered by one line, exactly ".OK" when the class was changed. DIR is
// answered by listing lines (see wire/names.h) and one terminator: a line beginning with
// ".", exactly ".OK" when the listing is complete.
#include "app/clientform.h"

#include "wire/names.h"
#include "ui_clientform.h"

void Tparvelform::classlistboxChange()
{
    SetBusy(true);
    sendLine("CLASS " + ui->classlistbox->currentData().toByteArray());
    Awaiting = awClassChange;
}

void Tparvelform::HandleClassReply(const QByteArray &line)
{
    if (line == ".OK") {
        RequestFileList(); // still busy until the listing has ended
        return;
    }
    ShowStatus(QStringLiteral("Error changing class"));
    endExchange();
}

void Tparvelform::HandleListLine(const QByteArray &line)
{
    if (line.startsWith('.')) {
        if (line != ".OK")
            ShowStatus(QStringLiteral("Error getting directory listing"));
        endExchange();
        return;
    }
    // An empty line names no file: it is skipped rather than shown as an empty row.
    if (!line.isEmpty())
        ui->filelistbox->addRow(wire::listingRow(line));
}
