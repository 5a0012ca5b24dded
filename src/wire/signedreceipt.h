// A receipt the server signs for each verdict on a hand-in, taken or refused, and how it
// travels to a client that asks for it (announced as receipts=sshsig, wire/announcement.h).
//
// The text, UTF-8, one "key: value" a line, each line ended by LF, in this order:
//
//   Parvel hand-in receipt 1
//   server: handin.example.edu            the name the course publishes the key under
//   sequence: 42                          the server's count of receipts, over every server
//                                         of the course's storage
//   time: 2027-01-20T23:58:40.123+01:00 CET   the server's clock at the verdict, its zone
//   user: alice
//   team: t07                             only when the student hands in for a team
//   class: CS101
//   file: essay.txt
//   size: 1234                            these two only when the whole file had come: a
//   sha256: 9f86d081884c...               hand-in refused at its PUT has neither
//   verdict: accepted                     or "refused"
//   note: late: CS101 closed at ...       an accepted hand-in's note, when it has one
//   reason: CS101 closed at ...           a refusal's reason
//
// A value holds no control character (each is made "?") and is at most MaxValue bytes. The
// signature, an SSH signature (tls/sshsig.h) in the namespace "parvel-receipt", is of these
// bytes exactly.
//
//   request = "RECEIPT"
//   answer  = ".OK " count CRLF count lines / ".ERROR " reason
//
// The count lines are the receipt's lines, then the armored signature's, each ended by CR
// LF on the wire; the text is the lines before "-----BEGIN SSH SIGNATURE-----", each ended
// by LF. RECEIPT is answered for the session's last verdict on a hand-in; a session with none
// yet, or a server without a key, answers ".ERROR".
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace wire {

inline constexpr qsizetype MaxReceiptValue = 500;
// Far more than any receipt and its signature: a client reads no more lines than this.
inline constexpr int MaxReceiptLines = 40;

struct ReceiptFacts
{
    QByteArray server;
    quint64 sequence = 0;
    QDateTime time;
    QByteArray zone;
    QByteArray user;
    QByteArray team; // empty: alone
    QByteArray className;
    QByteArray fileName;
    std::optional<qint64> size; // with the sha256, when the whole file had come
    QByteArray sha256;
    bool accepted = false;
    QByteArray text; // the note, or the reason
    friend bool operator==(const ReceiptFacts &, const ReceiptFacts &) = default;
};

QByteArray receiptText(const ReceiptFacts &facts);
// The facts of a receipt's text, or why it is not one.
std::optional<ReceiptFacts> parseReceiptText(const QByteArray &text, QString *why);

// The answer to RECEIPT, without its last line end.
QByteArray receiptReply(const QByteArray &text, const QByteArray &signature);
// The count of lines that follow ".OK count"; nothing for any other line, or a count beyond
// MaxReceiptLines.
std::optional<int> receiptReplyCount(QByteArrayView line);
// The receipt's text and signature from the lines that followed, as they came (without
// their line ends).
struct ReceiptAndSignature
{
    QByteArray text;
    QByteArray signature;
};
std::optional<ReceiptAndSignature> splitReceiptLines(const QList<QByteArray> &lines);

// A name for the receipt's files, of its time, class and file: 20270120-235840_CS101_essay.txt,
// with only letters, digits, ".", "-" and "_".
QString receiptFileStem(const ReceiptFacts &facts);

} // namespace wire
