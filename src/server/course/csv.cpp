/*
 * Reads CSV text into records and writes fields out as CSV lines. parse() drives a Reader, one
 * record() at a time, and a field goes through quoted() or plain() depending on its first byte.
 * Both leave the position just after the field, where record() chooses between another field, the
 * record's end and a fault. The first fault ends the parse, and the records read so far are
 * dropped.
 */
#include "server/course/csv.h"

#include "wire/showntext.h"

#include <QString>

namespace server::csv {

namespace {

class Reader
{
public:
    explicit Reader(QByteArrayView text) : m_text(text) { }

    bool atEnd() const { return m_pos >= m_text.size(); }
    int line() const { return m_line; }

    // Reads one record; `blank` tells a line with nothing on it.
    Result<Record> record(bool &blank)
    {
        // Takes the line before reading a field, since a quoted field may span lines and move
        // m_line on.
        Record record{m_line, {}};
        bool quotedSeen = false;
        for (;;) {
            Result<QByteArray> field = atQuote() ? quoted() : plain();
            if (!field)
                return Failure{field.error()};
            quotedSeen = quotedSeen || m_lastQuoted;
            record.fields.append(std::move(*field));
            if (!atEnd() && m_text[m_pos] == ',') {
                ++m_pos;
                continue;
            }
            // Only quoted() can stop short of a comma or record end: `"a"b` faults at the b.
            if (!atRecordEnd())
                return fault(m_line, "text after the closing quote of a field");
            takeRecordEnd();
            break;
        }
        // A line holding just `""` is a record with one empty field, not a blank one.
        blank = record.fields.size() == 1 && record.fields.first().isEmpty() && !quotedSeen;
        return record;
    }

private:
    bool atQuote() const { return !atEnd() && m_text[m_pos] == '"'; }

    bool atRecordEnd() const
    {
        if (atEnd() || m_text[m_pos] == '\n')
            return true;
        // A carriage return with no newline after it is ordinary field text.
        return m_text[m_pos] == '\r' && m_pos + 1 < m_text.size() && m_text[m_pos + 1] == '\n';
    }

    void takeRecordEnd()
    {
        if (atEnd())
            return;
        m_pos += m_text[m_pos] == '\r' ? 2 : 1;
        ++m_line;
    }

    Result<QByteArray> plain()
    {
        m_lastQuoted = false;
        const qsizetype start = m_pos;
        while (!atEnd() && m_text[m_pos] != ',' && !atRecordEnd()) {
            if (m_text[m_pos] == '"')
                return fault(m_line, "a double quote inside a field that does not begin with one");
            ++m_pos;
        }
        return m_text.sliced(start, m_pos - start).toByteArray();
    }

    Result<QByteArray> quoted()
    {
        m_lastQuoted = true;
        // Kept for the fault, because m_line may have moved far on before the missing quote is
        // noticed.
        const int opened = m_line;
        QByteArray field;
        ++m_pos;
        for (;;) {
            if (atEnd())
                return fault(opened, "a quoted field is never closed");
            const char c = m_text[m_pos++];
            if (c == '"') {
                // m_pos is already past this quote, so `"a""b"` yields a"b and ends at the last
                // quote.
                if (!atQuote())
                    return field;
                ++m_pos; // a doubled quote stands for one
            } else if (c == '\n') {
                ++m_line;
            }
            field += c;
        }
    }

    static Failure fault(int line, const char *what)
    {
        return Failure{QStringLiteral("line %1: ").arg(line) + QLatin1String(what)};
    }

    QByteArrayView m_text;
    qsizetype m_pos = 0;
    int m_line = 1;
    bool m_lastQuoted = false;
};

QByteArray field(const QByteArray &value)
{
    const bool plain = !value.contains(',') && !value.contains('"') && !value.contains('\n')
        && !value.contains('\r');
    if (plain)
        return value;
    QByteArray quoted = value;
    quoted.replace('"', "\"\"");
    return '"' + quoted + '"';
}

} // namespace

Result<QList<Record>> parse(QByteArrayView text)
{
    // A UTF-8 byte order mark would otherwise stick to the first field, and a quote right after it
    // would be a fault.
    if (text.startsWith("\xef\xbb\xbf"))
        text = text.sliced(3);
    Reader reader(text);
    QList<Record> records;
    while (!reader.atEnd()) {
        bool blank = false;
        Result<Record> record = reader.record(blank);
        if (!record)
            return Failure{record.error()};
        if (!blank)
            records.append(std::move(*record));
    }
    return records;
}

QByteArray line(const QList<QByteArray> &fields)
{
    QByteArray out;
    for (qsizetype i = 0; i < fields.size(); ++i)
        out += (i ? "," : "") + field(fields[i]);
    return out + '\n';
}

QByteArray spreadsheetLine(const QList<QByteArray> &fields)
{
    QList<QByteArray> cells;
    // Done before line() adds quotes, so spreadsheetCell() gets the bare value.
    for (const QByteArray &field : fields)
        cells.append(wire::spreadsheetCell(field));
    return line(cells);
}

} // namespace server::csv
