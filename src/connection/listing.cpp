// Choosing a class and listing what has been handed in for it.
//
// CLASS <name> is answered by one line, exactly ".OK" when the class was changed. DIR is
// answered by listing lines (see wire/names.h) and one terminator: a line beginning with
// ".", exactly ".OK" when the listing is complete.
#include "app/clientform.h"

#include "wire/names.h"
#include "ui_clientform.h"

#include <utility>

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
        addListingRows();
        if (line != ".OK")
            ShowStatus(QStringLiteral("Error getting directory listing"));
        endExchange();
        return;
    }
    // An empty line names no file: it is skipped rather than shown as an empty row.
    if (!line.isEmpty())
        m_listingRows.append(wire::listingRow(line));
}

// The rows a read brought go to the list together, at its terminator or at the end of the
// read: one by one, each would move the rows after its place in a long list.
void Tparvelform::addListingRows()
{
    if (!m_listingRows.isEmpty())
        ui->filelistbox->addRows(std::exchange(m_listingRows, {}));
}
