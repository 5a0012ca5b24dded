// Connecting, the credentials, the login reply and logging out.
//
// The login reply, read by position after the two credential lines:
//   0  any line (the greeting)          3  the class names, comma-separated
//   1  ".OK..." or the login fails      4  ".OK..." completes the login, else it fails
//   2  the student's full name
// A greeting may end with what the server offers beyond the plain protocol
// (wire/announcement.h); any other greeting is skipped.
#include "connection/session.h"

#include "tls/tlscontext.h"
#include "wire/showntext.h"

namespace client {

void Session::open()
{
    ClientSocket1->setPort(m_settings.ServerPort);
    ClientSocket1->setHost(m_settings.ServerHost);
    ClientSocket1->setTls(m_settings.Tls, m_settings.TlsCaFile);
    ClientSocket1->open();
}

void Session::ClientSocket1Connect()
{
    // Nothing of an earlier connection may be read as part of this one's login reply.
    InBuffer.clear();
    AwaitingSync = false;
    OutBuffer.clear();
    // What another server offered does not carry over to this one.
    Announced.reset();
    m_leavingBatch.reset();
    m_class.clear();
    m_listing.clear();
    m_ahead.clear();
    m_afterLogin.reset();
    m_afterDroppedListing = nullptr;
    m_afterTimes = nullptr;
    m_afterReceipt = nullptr;
    m_receiptAhead = false;
    m_classTimesAsked = false;
    m_listingHeld = false;
    m_heldRows.clear();
    m_heldListingEnd.reset();
    m_sendAhead = ClientSocket1->protocol() == tls::ExtendedProtocol;
    emit connectionUp();
}

void Session::logIn(const QByteArray &user, const QByteArray &password, const AfterLogin &after)
{
    m_user = user;
    sendText(user + "\r\n" + password + "\r\n");
    if (m_sendAhead)
        sendAhead(after);
    else
        m_afterLogin = after;
    Awaiting = awLogin;
    LoginStep = 0;
}

void Session::sendAhead(const AfterLogin &after)
{
    QByteArray text;
    if (!after.className.isEmpty()) {
        text += "CLASS " + after.className + "\r\n";
        m_ahead.append(Ahead{Ahead::Class, after.className});
    }
    if (after.listing) {
        // The listing waits for the class's times, which the window shows with it.
        if (tellsClassTimes()) {
            text += "CLASS-TIMES\r\n";
            m_ahead.append(Ahead{Ahead::Times, {}});
        }
        text += "SYNC\r\nDIR\r\n";
        m_ahead.append(Ahead{Ahead::Listing, {}});
    }
    if (!text.isEmpty())
        sendText(text);
}

void Session::logOut()
{
    sendLine("CLOSE");
}

void Session::drop()
{
    ClientSocket1->close();
}

void Session::HandleLoginLine(const QByteArray &line)
{
    switch (LoginStep++) {
    case 0:
        Announced = wire::parseAnnouncement(line);
        // Still behind the credentials, which the server has not answered yet.
        if (Announced && Announced->sendAhead && !m_sendAhead) {
            m_sendAhead = true;
            sendAhead(m_afterLogin.value_or(AfterLogin{}));
        }
        m_afterLogin.reset();
        break;
    case 1:
    case 4:
        if (line.startsWith(".OK")) {
            const bool complete = LoginStep == 5;
            if (complete)
                Awaiting = awNothing;
            emit loginStatusPassed(complete);
        } else {
            Awaiting = awNothing;
            emit loginRefused(line);
        }
        break;
    case 2:
        emit fullNameReceived(line);
        break;
    case 3: {
        // Every comma ends a name, so an empty line gives one empty class and a comma at
        // the end gives an empty last one.
        const QList<QByteArray> classes = line.split(',');
        m_class = classes.first();
        emit classesReceived(classes);
        break;
    }
    default:
        break;
    }
}

QString Session::reasonOf(QByteArrayView line) const
{
    constexpr qsizetype MaxReasonLength = 200;
    if (!Announced)
        return {};
    QByteArrayView text = line;
    if (text.startsWith(".OK"))
        text = text.sliced(3);
    else if (text.startsWith(".ERROR"))
        text = text.sliced(6);
    // No character takes more than four bytes, so this is enough to show.
    return wire::shownText(QString::fromLocal8Bit(text.first(std::min<qsizetype>(text.size(), 4 * MaxReasonLength + 4))),
                           MaxReasonLength);
}

} // namespace client
