// Choosing a class and listing what has been handed in for it.
//
// CLASS <name> is answered by one line, exactly ".OK" when the class was changed. DIR is
// answered by listing lines (see wire/names.h) and one terminator: a line beginning with
// ".", exactly ".OK" when the listing is complete.
#include "connection/session.h"

#include "tls/tlscontext.h"
#include "wire/names.h"

#include <utility>

namespace client {

// The listing that a changed class is always followed by goes with CLASS to a server that
// takes it ahead; dropped should the class be refused.
void Session::changeClass(const QByteArray &name)
{
    // CLASS-TIMES only where the greeting said so: the CLASS of a login sent ahead through
    // TLS goes before the greeting is read.
    const bool withTimes = Announced && Announced->classTimes;
    const QByteArray command = (withTimes ? "CLASS-TIMES " : "CLASS ") + name;
    m_classTimesAsked = false;
    if (!m_ahead.isEmpty() && m_ahead.first().kind == Ahead::Class && m_ahead.first().className == name)
        m_ahead.removeFirst(); // on its way
    else if (m_sendAhead) {
        sendText(command + "\r\nSYNC\r\nDIR\r\n");
        m_ahead.append(Ahead{Ahead::Listing, {}});
        m_classTimesAsked = withTimes;
    } else {
        sendLine(command);
        m_classTimesAsked = withTimes;
    }
    m_classAsked = name;
    Awaiting = awClassChange;
}

bool Session::tellsClassTimes() const
{
    return Announced ? Announced->classTimes : ClientSocket1->protocol() == tls::ExtendedProtocol;
}

void Session::requestClassTimes(const QByteArray &name)
{
    sendLine("CLASS-TIMES " + name);
    m_classAsked = name;
    m_tellTimes = true;
    m_afterTimes = nullptr;
    Awaiting = awClassTimes;
}

void Session::HandleClassReply(const QByteArray &line)
{
    // Whole and exact for CLASS; CLASS-TIMES has its times after a blank.
    if (line == ".OK" || (m_classTimesAsked && line.startsWith(".OK "))) {
        m_class = m_classAsked;
        if (std::exchange(m_classTimesAsked, false))
            emit classTimesReceived(m_class, wire::parseClassTimes(line).value_or(wire::ClassTimes()));
        RequestFileList();
        return;
    }
    m_classTimesAsked = false;
    Awaiting = awNothing;
    dropListingAhead([this] { emit classRefused(); });
}

// The answer to a CLASS-TIMES sent ahead, for the class the session is in, or asked for by
// requestClassTimes(). An older server of ours may not know the command: its ".ERROR" tells
// nothing, and what follows goes on.
void Session::HandleClassTimes(const QByteArray &line)
{
    Awaiting = awNothing;
    const std::optional<wire::ClassTimes> times = wire::parseClassTimes(line);
    const bool changed = line.startsWith(".OK");
    if (changed && !m_classAsked.isEmpty())
        m_class = m_classAsked;
    if (std::exchange(m_tellTimes, true))
        emit classTimesReceived(m_class, times.value_or(wire::ClassTimes()));
    if (const std::function<void()> after = std::exchange(m_afterTimes, nullptr))
        after();
}

// The answer to the CLASS-TIMES sent ahead of the listing, which the listing waits for.
bool Session::awaitTimesAhead(std::function<void()> after, bool tell)
{
    if (m_ahead.isEmpty() || m_ahead.first().kind != Ahead::Times)
        return false;
    m_ahead.removeFirst();
    m_classAsked.clear(); // it names no class
    m_tellTimes = tell;
    m_afterTimes = std::move(after);
    Awaiting = awClassTimes;
    return true;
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
