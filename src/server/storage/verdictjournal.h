// A class's journal of verdicts on hand-ins, taken or refused, which the staff page reads:
// what a check said of a file, and the attempts that failed ("I did hand it in" starts
// there). It lives in the class's folder, beside the students' and the teams' folders,
// where no student name can reach it:
//
//   <root>/<class>/.verdicts
//
// One line a verdict, appended by whichever server of the root gave it, with one write of
// an O_APPEND descriptor, so that lines of several servers never mix. Fields are separated
// by TAB; a TAB, line end or backslash inside a field is written \t, \n or \\:
//
//   1 TAB ms TAB user TAB team TAB file TAB size TAB sha256 TAB verdict TAB by TAB text LF
//
// "1" is the form's version; ms the server's clock at the verdict, in milliseconds since
// 1970 (UTC); team empty for a student alone; size and sha256 "-" for a hand-in refused
// before its bytes had all come; verdict "accepted" or "refused"; by "check" when the
// class's check refused the hand-in, "server" otherwise (a closing time, a limit, a fault,
// and every hand-in taken, whose note holds what a check said of it);
// text the note of an accepted hand-in or the reason of a refusal, as the student saw it.
//
// The journal is a record for the course's staff, not part of a hand-in: it is not flushed
// to disk at each line, and a line lost in a crash loses nobody a file. A line that does not
// parse (one cut short by a crash, or a later form) is skipped by readers.
#pragma once

#include "server/common/result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QHash>
#include <QList>

#include <optional>
#include <sys/types.h>

namespace server {

class Storage;

inline constexpr char VerdictJournalFile[] = ".verdicts";

struct JournalEntry
{
    QDateTime time;
    QByteArray user;
    QByteArray team; // empty: the student alone
    QByteArray file;
    std::optional<qint64> size; // with the sha256, when the whole file had come
    QByteArray sha256;
    bool accepted = false;
    bool byCheck = false;
    QByteArray text;
    friend bool operator==(const JournalEntry &, const JournalEntry &) = default;
};

// The entry's line, with its line end.
QByteArray journalLine(const JournalEntry &entry);
// The entry of one line (without its line end), or nothing when it is not one.
std::optional<JournalEntry> parseJournalLine(QByteArrayView line);

// Appends the entry to the journal of `className`, making the class's folder and the journal
// when missing (readable by the storage's reader group when it has one).
Result<> appendToJournal(const Storage &storage, QByteArrayView className, const JournalEntry &entry);

// Reads the journals of classes as they grow: each read() takes only the lines added since
// the last, so that a page can be answered from a journal of a whole term in a moment. The
// entries are kept, at most MaxEntries a class (the oldest go first).
class JournalReader
{
public:
    static constexpr qsizetype MaxEntries = 200000;

    explicit JournalReader(const Storage &storage) : m_storage(storage) { }

    // Every entry of the class's journal, oldest first, after reading what was added. A
    // journal that cannot be read leaves what was read before.
    const QList<JournalEntry> &read(const QByteArray &className);

private:
    struct Journal
    {
        dev_t device = 0;
        ino_t inode = 0;
        qint64 offset = 0; // past the last whole line taken
        QList<JournalEntry> entries;
    };

    const Storage &m_storage;
    QHash<QByteArray, Journal> m_journals;
};

} // namespace server
