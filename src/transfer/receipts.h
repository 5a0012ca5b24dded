// The receipts file: one CSV line for each verdict the server gave on an upload, the file
// taken or refused, so that a student can later show what was handed in and when. It never
// holds a password. The header names the columns:
//   time      ISO 8601 with the local offset: 2026-03-02T14:05:09+01:00
//   server    host:port, an IPv6 host in brackets
//   user, class
//   file      the name the file was handed in under
//   size      in bytes
//   byte sum  the 16-bit sum the upload carried
//   verdict   the server's line, whatever it says after ".OK" or ".ERROR" included (a late
//             hand-in's ".OK late: CS101 closed at 2027-01-20 23:59"), as a person is shown
//             it (wire/showntext.h) and at most MaxVerdictKept characters
//   sha256    the SHA-256 of the bytes sent, in lower-case hexadecimal: the server logs the
//             same for what it stored, and collect's manifest for what it copied
// A field holding a comma, a double quote or a line break is quoted, its quotes doubled
// (RFC 4180), and one that a spreadsheet would take for a formula begins with "'" (as
// collect's files do). The file is UTF-8; lines end in LF. The sha256 column came last, so that a
// reader that goes by position finds the others where they were; in a file begun before it
// came, the header names eight columns and later lines have a ninth, which such readers
// leave alone.
#pragma once

#include <QDateTime>
#include <QString>

namespace receipts {

struct Receipt
{
    QDateTime time;
    QString host;
    quint16 port = 0;
    QString user;
    QString className;
    QString fileName;
    qint64 size = 0;
    quint16 byteSum = 0;
    QString verdict;
    QByteArray sha256;
};

inline constexpr qsizetype MaxVerdictKept = 300;

// The server's verdict line as a receipt keeps it.
QString verdictKept(QByteArrayView verdict);
// Without the line end.
QString line(const Receipt &receipt);
// receipts.csv in the user's data folder: ~/.local/share/parvel/ on Linux.
QString standardFile();
// Appends the receipt's line to `path`, after the header when the file is new or empty,
// making the folder when it is missing. False, after one line on stderr, when it cannot.
bool append(const QString &path, const Receipt &receipt);

} // namespace receipts
