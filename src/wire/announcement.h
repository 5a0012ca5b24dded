// What a server of ours offers beyond the plain protocol, announced at the end of its
// greeting: line 0 of the login reply, which a client that knows nothing of it skips whole.
//
//   line-0     = [text " "] "[" marker *(" " item) "]"      the announcement ends the line
//   marker     = "parvel-ext/1"
//   item       = name "=" value
//   name       = 1*( "a"-"z" / "0"-"9" / "-" )
//   value      = 1*( "a"-"z" / "A"-"Z" / "0"-"9" / "-" / "." / "_" )
//   number     = "0" / ( "1"-"9" *DIGIT )                   decimal, no sign, no leading zero
//
// The items of version 1:
//   batch=N           after at most N lines of an upload stream the client sends "#SYNC" and
//                     waits for ".SYNC"; N is a number of at least 1
//   batch=end         the server needs no "#SYNC": the stream goes out whole
//   max-upload=N      the largest file, in bytes, that the server stores; N is a number
//   send-ahead=1      the client may send what does not depend on an answer without
//                     waiting for it: commands right behind the credentials (served once
//                     the login succeeds, never after a refusal), and an upload stream right
//                     behind its PUT, as "PUT-STREAM name" (docs/protocol.md)
//   class-times=1     the server answers "CLASS-TIMES [name]" with when the class closes for
//                     the student, and its own clock (wire/classtimes.h)
//   receipts=sshsig   the server answers "RECEIPT" with its signed receipt of the last
//                     verdict on a hand-in (wire/signedreceipt.h); another value names a
//                     kind of signature this version does not know, and is passed over
// An item left out keeps the plain protocol's value (five lines, 102400 bytes, no sending
// ahead). A server that also speaks TLS names the same in its handshake (tls/tlscontext.h),
// so that its clients may send ahead from their first byte. A server that
// announces anything at all also means its verdicts to be read: the text after ".OK" or
// ".ERROR" is meant for the student.
//
// Reading. The announcement is the text from the last "[" of the line to its end; that "["
// begins the line or follows a blank, so any greeting text may come before it. Anything wrong
// makes the whole line an ordinary greeting, and the client then speaks the plain protocol:
// no marker or another version of it, a fault of the grammar (a doubled blank, an item
// without "=", a character outside the sets, no "]" at the very end), a known item whose value
// is not of its form (batch=0, a sign, a leading zero, max-upload=10k), or any name given
// twice. An unknown name of the right form is skipped, so that a later version can add items
// that this one passes over. A number too large for 64 bits reads as the largest one: a
// client caps what it takes of it in any case.
#pragma once

#include "wire/uploadstream.h"

#include <QByteArray>
#include <QByteArrayView>

#include <limits>
#include <optional>

namespace wire {

// Lines a batch may hold when the server needs no "#SYNC" before the end line: more than
// any stream has.
inline constexpr qint64 WholeStream = std::numeric_limits<qint64>::max();

struct Announcement
{
    qint64 linesPerBatch = LinesPerBatch; // WholeStream for batch=end
    qint64 maxUpload = MaxUploadSize;
    bool sendAhead = false;
    bool classTimes = false;
    bool signedReceipts = false;
    friend bool operator==(const Announcement &, const Announcement &) = default;
};

// The greeting followed by a blank and the announcement of every item of `offer`.
QByteArray announcedGreeting(QByteArrayView greeting, const Announcement &offer);

// What line 0 announces, or nothing when it announces nothing well-formed.
std::optional<Announcement> parseAnnouncement(QByteArrayView line);

} // namespace wire
