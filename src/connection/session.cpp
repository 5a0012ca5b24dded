// The session's socket and line channel: received text cut into lines and handed to the
// handler of the reply the session waits for, behind the sync barrier.
//
// The barrier: "SYNC" (or "#SYNC" after an upload batch) arms it, and the server answers
// with ".SYNC" after everything it sent for earlier lines. While armed, lines reach no
// handler; only the exact line ".SYNC" disarms it, and every line that arrives meanwhile
// releases the next upload batch if one is waiting.
#include "connection/session.h"

#include <QTimer>

namespace client {

Session::Session(QObject *parent)
    : QObject(parent),
      ClientSocket1(new net::ClientSocket(this)),
      ReplyTimer(new QTimer(this))
{
    qRegisterMetaType<client::DownloadEnd>();
    ReplyTimer->setSingleShot(true);
    ReplyTimer->setInterval(ReplyTimeout);
    connect(ReplyTimer, &QTimer::timeout, this, &Session::ReplyTimerTimer);
    connect(ClientSocket1, &net::ClientSocket::connected, this, &Session::ClientSocket1Connect);
    connect(ClientSocket1, &net::ClientSocket::readReady, this, &Session::ClientSocket1Read);
    connect(ClientSocket1, &net::ClientSocket::writeReady, this, &Session::ClientSocket1Write);
    connect(ClientSocket1, &net::ClientSocket::sent, this, &Session::ClientSocket1Sent);
    connect(ClientSocket1, &net::ClientSocket::disconnected, this, &Session::ClientSocket1Disconnect);
    connect(ClientSocket1, &net::ClientSocket::error, this, [this](net::ClientSocket::ErrorEvent event, int code) {
        discardReceiveFile(); // the connection is gone, and a download with it
        emit socketError(event, code);
    });
    connect(ClientSocket1, &net::ClientSocket::tlsFailed, this, [this](const tls::Failure &failure) {
        discardReceiveFile();
        emit tlsFailed(failure);
    });
}

Session::~Session()
{
    discardReceiveFile();
}

bool Session::isUp() const
{
    return ClientSocket1->isConnected();
}

void Session::ClientSocket1Read()
{
    // The server is alive. A reply timer that was stopped stays stopped: see HandleDeleteReply.
    if (ReplyTimer->isActive())
        ReplyTimer->start();
    InBuffer.append(ClientSocket1->receiveText());
    // A handler's slot may open a modal box, and a read that arrives meanwhile runs nested in
    // it on the same InBuffer; every line is still taken once, in order.
    QByteArrayView line;
    bool tooLong = false;
    while (InBuffer.takeLine(line)) {
        tooLong = line.size() > MaxLineLength;
        if (tooLong)
            break;
        DispatchLine(line);
        if (!isUp())
            return; // the handler dropped the connection: the rest is not for anyone
    }
    // What this read brought of a listing is handed on, and what it decoded of a download
    // goes to the file in one write.
    addListingRows();
    if (Awaiting == awDownload)
        writeDownloadBlock();
    // What is left is one unfinished line, perhaps with the CR that waits for its LF: a
    // server that never ends a line cannot make it grow without bound.
    if (tooLong || InBuffer.pendingSize() > MaxLineLength + 1)
        dropConnection(QStringLiteral("The server sent a line that is too long; the connection was closed."));
}

void Session::ClientSocket1Write()
{
    SendNextBatch();
}

// `line` points into InBuffer, which a nested read may move: a handler whose slot can open a
// box gets a copy of its own. The download's data lines, the bulk of all lines, are read in
// place.
void Session::DispatchLine(QByteArrayView line)
{
    if (AwaitingSync) {
        if (line == ".SYNC")
            AwaitingSync = false;
        if (!OutBuffer.isEmpty())
            SendNextBatch();
        return;
    }
    switch (Awaiting) {
    case awNothing: break;
    case awLogin: HandleLoginLine(line.toByteArray()); break;
    case awListing: HandleListLine(line.toByteArray()); break;
    case awClassChange: HandleClassReply(line.toByteArray()); break;
    case awPutReply: HandlePutReply(line.toByteArray()); break;
    case awUploadResult: HandleUploadResult(line.toByteArray()); break;
    case awDownload: HandleDownloadLine(line); break;
    case awDeleteReply: HandleDeleteReply(line.toByteArray()); break;
    case awClassTimes: HandleClassTimes(line.toByteArray()); break;
    case awSignedReceipt: HandleSignedReceipt(line.toByteArray()); break;
    }
}

void Session::SendSync()
{
    sendLine("SYNC");
    AwaitingSync = true;
}

void Session::RequestFileList()
{
    if (awaitTimesAhead([this] { RequestFileList(); }, true))
        return;
    if (std::exchange(m_listingHeld, false)) {
        // Read already, or on its way.
        Awaiting = m_heldListingEnd ? awNothing : awListing;
        m_listing.clear();
        emit listingRequested();
        m_listingRows = std::exchange(m_heldRows, {});
        addListingRows();
        if (const std::optional<bool> complete = std::exchange(m_heldListingEnd, std::nullopt))
            emit listingEnded(*complete);
        return;
    }
    if (!m_ahead.isEmpty() && m_ahead.first().kind == Ahead::Listing) {
        m_ahead.removeFirst(); // on its way: its answer comes behind the barrier's
        AwaitingSync = true;
    } else {
        SendSync();
        sendLine("DIR");
    }
    Awaiting = awListing;
    m_listing.clear();
    emit listingRequested();
}

void Session::holdListingAhead()
{
    if (m_ahead.isEmpty() || m_ahead.first().kind != Ahead::Listing)
        return;
    m_ahead.removeFirst();
    AwaitingSync = true;
    Awaiting = awListing;
    m_listingHeld = true;
    m_heldRows.clear();
    m_heldListingEnd.reset();
}

void Session::dropListingAhead(std::function<void()> tell)
{
    if (awaitTimesAhead([this, tell] { dropListingAhead(tell); }, false))
        return;
    if (m_ahead.isEmpty() || m_ahead.first().kind != Ahead::Listing) {
        tell();
        return;
    }
    m_ahead.removeFirst();
    AwaitingSync = true;
    Awaiting = awListing;
    m_afterDroppedListing = std::move(tell);
}

// Whatever goes out may be waited on: the server's silence is measured from here, or from
// the last thing it sent.
void Session::sendText(const QByteArray &text)
{
    ClientSocket1->sendText(text);
    ReplyTimer->start();
}

void Session::sendLine(const QByteArray &text)
{
    sendText(text + "\r\n");
}

void Session::ClientSocket1Disconnect()
{
    discardReceiveFile();
    emit disconnected();
}

// Ends a connection the server has broken in all but name, as if it had closed it, then
// says why. Nothing more is read: the box does not wait over a half-read line.
void Session::dropConnection(const QString &reason)
{
    InBuffer.clear();
    ClientSocket1->close(); // runs ClientSocket1Disconnect before it returns
    emit connectionDropped(reason);
}

// Nothing has come from the server for ReplyTimeout since the last send or read. That
// matters only while a reply is due: a box that waits for the user, such as the overwrite
// question or an error shown after its exchange has ended, has nothing due behind it.
void Session::ReplyTimerTimer()
{
    if (!isUp() || (Awaiting == awNothing && !AwaitingSync))
        return;
    dropConnection(QStringLiteral("The server did not answer; the connection was closed."));
}

} // namespace client
