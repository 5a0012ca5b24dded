// Choosing a class and listing what has been handed in for it.
//
// CLASS <name> is answered by one line, exactly ".OK" when the class was changed. DIR is
// answered by listing lines (see wire/names.h) and one terminator: a line beginning with
// ".", exactly ".OK" when the listing is complete.
#include "connection/session.h"

#include "wire/names.h"

#include <utility>

namespace client {

// The listing that a changed class is always followed by goes with CLASS to a server that
// takes it ahead; dropped should the class be refused.
void Session::changeClass(const QByteArray &name)
{
    if (!m_ahead.isEmpty() && m_ahead.first().kind == Ahead::Class && m_ahead.first().className == name)
        m_ahead.removeFirst(); // on its way
    else if (m_sendAhead) {
        sendText("CLASS " + name + "\r\nSYNC\r\nDIR\r\n");
        m_ahead.append(Ahead{Ahead::Listing, {}});
    } else
        sendLine("CLASS " + name);
    m_classAsked = name;
    Awaiting = awClassChange;
}

void Session::HandleClassReply(const QByteArray &line)
{
    if (line == ".OK") {
        m_class = m_classAsked;
        RequestFileList();
        return;
    }
    Awaiting = awNothing;
    dropListingAhead([this] { emit classRefused(); });
}

void Session::HandleListLine(const QByteArray &line)
{
    if (m_afterDroppedListing) {
        if (line.startsWith('.')) {
            Awaiting = awNothing;
            std::exchange(m_afterDroppedListing, nullptr)();
        }
        return;
    }
    if (m_listingHeld) {
        if (line.startsWith('.')) {
            Awaiting = awNothing;
            m_heldListingEnd = line == ".OK";
        } else if (!line.isEmpty()) {
            m_heldRows.append(wire::listingRow(line));
        }
        return;
    }
    if (line.startsWith('.')) {
        addListingRows();
        Awaiting = awNothing;
        emit listingEnded(line == ".OK");
        return;
    }
    // An empty line names no file: it is skipped rather than shown as an empty row.
    if (!line.isEmpty())
        m_listingRows.append(wire::listingRow(line));
}

// The rows a read brought go on together, at its terminator or at the end of the read: one
// by one, each would move the rows after its place in a long list.
void Session::addListingRows()
{
    if (m_listingRows.isEmpty())
        return;
    m_listing += m_listingRows;
    emit listingRows(std::exchange(m_listingRows, {}));
}

} // namespace client
