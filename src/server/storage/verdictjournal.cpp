/*
 * Turns verdicts on hand-ins into lines of text appended to a class's file, and reads that file
 * back piece by piece. appendToJournal() opens the file for each call and adds one line built by
 * journalLine(). JournalReader keeps, for each class, the offset it has reached and the entries
 * parsed so far, and read() adds the whole lines found beyond that offset. journalLine() and
 * parseJournalLine() must agree on the order, number and escaping of the fields, since a line that
 * does not fit is dropped without an error.
 */
#include "server/storage/verdictjournal.h"

#include "server/common/fd.h"
#include "server/common/filemodes.h"
#include "server/storage/folders.h"
#include "server/storage/storage.h"

#include <QString>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace server {

namespace {

constexpr char Version[] = "1";
// Must equal the number of fields journalLine() joins: parseJournalLine() drops a line with any
// other number.
constexpr int FieldCount = 10;
// A line is a few hundred bytes: names of at most 255, a verdict of at most 200 characters.
// Anything far longer is no line of ours, and reading stops short of it.
constexpr qsizetype MaxLine = 16 * 1024;
// What one read() takes at most, so that a page never waits on a whole term's journal at
// once after a restart; the rest comes with the next.
constexpr qsizetype MaxReadAtOnce = 8 * 1024 * 1024;

// The backslash is escaped as well, so that a field holding a backslash and a t comes back as
// those two characters and not as a TAB.
QByteArray escaped(QByteArrayView field)
{
    QByteArray out;
    out.reserve(field.size());
    for (const char c : field) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
        }
    }
    return out;
}

std::optional<QByteArray> unescaped(QByteArrayView field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out += field[i];
            continue;
        }
        // Steps onto the character after the backslash. A field that ends in a lone backslash has
        // none, which makes the whole line invalid.
        if (++i == field.size())
            return std::nullopt;
        switch (field[i]) {
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default: return std::nullopt;
        }
    }
    return out;
}

} // namespace

QByteArray journalLine(const JournalEntry &entry)
{
    // A refusal at 1000 ms, before the bytes had come, of a.c from ann without a team, with the
    // text "late", gives 1, 1000, ann, an empty field, a.c, -, -, refused, server, late: ten
    // fields, as the empty one keeps its TAB.
    const QList<QByteArray> fields{
        Version,
        QByteArray::number(entry.time.toMSecsSinceEpoch()),
        escaped(entry.user),
        escaped(entry.team),
        escaped(entry.file),
        entry.size ? QByteArray::number(*entry.size) : QByteArray("-"),
        entry.size ? escaped(entry.sha256) : QByteArray("-"),
        entry.accepted ? "accepted" : "refused",
        entry.byCheck ? "check" : "server",
        escaped(entry.text),
    };
    return fields.join('\t') + '\n';
}

std::optional<JournalEntry> parseJournalLine(QByteArrayView line)
{
    // Split first, unescape after: a raw TAB can then only be a separator, as journalLine() writes
    // those inside a field as two characters.
    const QList<QByteArray> fields = line.toByteArray().split('\t');
    if (fields.size() != FieldCount || fields[0] != Version)
        return std::nullopt;
    JournalEntry entry;
    bool ok = false;
    const qint64 ms = fields[1].toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    entry.time = QDateTime::fromMSecsSinceEpoch(ms);
    std::optional<QByteArray> user = unescaped(fields[2]), team = unescaped(fields[3]), file = unescaped(fields[4]),
                              text = unescaped(fields[9]);
    if (!user || !team || !file || !text || user->isEmpty()) // a PUT without a name is an attempt too
        return std::nullopt;
    entry.user = std::move(*user);
    entry.team = std::move(*team);
    entry.file = std::move(*file);
    entry.text = std::move(*text);
    // The size field decides for both: when it is "-", the sha256 field is not looked at and stays
    // empty in the entry.
    if (fields[5] != "-") {
        const qint64 size = fields[5].toLongLong(&ok);
        std::optional<QByteArray> sha256 = unescaped(fields[6]);
        if (!ok || size < 0 || !sha256)
            return std::nullopt;
        entry.size = size;
        entry.sha256 = std::move(*sha256);
    }
    if (fields[7] != "accepted" && fields[7] != "refused")
        return std::nullopt;
    entry.accepted = fields[7] == "accepted";
    if (fields[8] != "check" && fields[8] != "server")
        return std::nullopt;
    entry.byCheck = fields[8] == "check";
    return entry;
}

Result<> appendToJournal(const Storage &storage, QByteArrayView className, const JournalEntry &entry)
{
    const Result<Fd> root = storage.openRootFolder(true);
    if (!root)
        return Failure{root.error()};
    const Result<Fd> classFolder = makeFolderAt(root->get(), className, QString::fromUtf8(className.toByteArray()),
                                                storage.readerGroup());
    if (!classFolder)
        return Failure{classFolder.error()};
    const Fd file(openAtFresh(classFolder->get(), VerdictJournalFile,
                              O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, PrivateFileMode));
    if (!file)
        return Failure{QStringLiteral("the journal of verdicts: ") + errnoText()};
    if (const Result<> mode = setFileMode(file.get(), storage.readerGroup()); !mode)
        return mode;
    // One write, so that the line of another server never lands inside this one.
    const QByteArray line = journalLine(entry);
    if (::write(file.get(), line.constData(), size_t(line.size())) != line.size())
        return Failure{QStringLiteral("the journal of verdicts: ") + errnoText()};
    return {};
}

const QList<JournalEntry> &JournalReader::read(const QByteArray &className)
{
    // A class asked for the first time gets an empty record here. The result of read() refers into
    // this hash, so a later read() may change or move it.
    Journal &journal = m_journals[className];
    const Result<Fd> classFolder = m_storage.openClassFolder(className);
    if (!classFolder)
        return journal.entries;
    const Result<Fd> file = openFileAt(classFolder->get(), VerdictJournalFile);
    struct stat status{};
    if (!file || ::fstat(file->get(), &status) != 0)
        return journal.entries;
    // The offset means something in one file only. With another device or inode, or a file shorter
    // than the offset, the entries and the offset both start again from nothing.
    if (status.st_dev != journal.device || status.st_ino != journal.inode || status.st_size < journal.offset)
        journal = Journal{status.st_dev, status.st_ino, 0, {}}; // a new journal
    qint64 offset = journal.offset;
    const qint64 end = std::min<qint64>(status.st_size, offset + MaxReadAtOnce);
    if (end <= offset)
        return journal.entries;
    QByteArray bytes(end - offset, Qt::Uninitialized);
    const ssize_t got = ::pread(file->get(), bytes.data(), size_t(bytes.size()), offset);
    if (got <= 0)
        return journal.entries;
    // pread() may give fewer bytes than asked for, and those past `got` are uninitialized.
    bytes.truncate(got);
    qsizetype from = 0;
    for (qsizetype lineEnd; (lineEnd = bytes.indexOf('\n', from)) >= 0; from = lineEnd + 1) {
        if (std::optional<JournalEntry> entry = parseJournalLine(QByteArrayView(bytes).sliced(from, lineEnd - from)))
            journal.entries.append(std::move(*entry));
    }
    // A line cut short waits for its end, unless it is no line of ours.
    if (bytes.size() - from > MaxLine)
        from = bytes.size();
    // With offset 100 and 50 bytes read whose last line end is at index 39, `from` is 40 and the
    // offset becomes 140: the next read starts with the 10 bytes of the unfinished line.
    journal.offset = offset + from;
    if (journal.entries.size() > MaxEntries)
        journal.entries.remove(0, journal.entries.size() - MaxEntries);
    return journal.entries;
}

} // namespace server
