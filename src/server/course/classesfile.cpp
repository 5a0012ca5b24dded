// The classes file, one rule per line:
//
//   file    = *( line LF )          the last LF may be missing; a CR before an LF is dropped
//   line    = blank / comment / rule
//   blank   = *( SP / HT )
//   comment = *( SP / HT ) "#" *byte
//   rule    = *( SP / HT ) class 1*( SP / HT ) kind 1*( SP / HT ) time *( SP / HT )
//   class   = a name as checkName() in namecheck.h accepts it
//   kind    = "closes" / "late-until"
//   time    = YYYY "-" MM "-" DD "T" hh ":" mm          local time of this machine
//
// A class has at most one rule of each kind; "late-until" needs the class's "closes" and a
// later time. A class closes at the first second of its closing minute.
// Example:
//   CS101 closes 2027-01-20T23:59
//   CS101 late-until 2027-01-22T23:59
#include "server/course/classesfile.h"

#include "server/common/namecheck.h"

#include <QFile>
#include <QFileInfo>
#include <QList>

namespace server {

namespace {

const QString TimeFormat = QStringLiteral("yyyy-MM-dd'T'HH:mm");

Failure lineFailure(int line, const QString &reason)
{
    return Failure{QStringLiteral("line %1: ").arg(line) + reason};
}

QList<QByteArray> words(QByteArrayView line)
{
    QList<QByteArray> words;
    for (const QByteArray &word : line.toByteArray().replace('\t', ' ').split(' ')) {
        if (!word.isEmpty())
            words.append(word);
    }
    return words;
}

// A local time in exactly the file's form; a time the clocks skip, or any other form,
// does not read back the same and is refused.
QDateTime parseTime(const QByteArray &text)
{
    const QDateTime time = QDateTime::fromString(QString::fromLatin1(text), TimeFormat);
    return time.isValid() && time.toString(TimeFormat).toLatin1() == text ? time : QDateTime();
}

} // namespace

Result<> ClassesFile::parse(QByteArrayView text)
{
    QHash<QByteArray, Deadline> deadlines;
    QHash<QByteArray, int> lateLines; // checked once every closing time is known
    const QList<QByteArray> lines = text.toByteArray().split('\n');
    for (int number = 1; number <= lines.size(); ++number) {
        QByteArray line = lines[number - 1];
        if (line.endsWith('\r'))
            line.chop(1);
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith('#'))
            continue;
        const QList<QByteArray> fields = words(line);
        if (fields.size() != 3 || (fields[1] != "closes" && fields[1] != "late-until"))
            return lineFailure(number, QStringLiteral("expected CLASS closes TIME or CLASS late-until TIME"));
        if (const Result<> named = checkName(fields[0]); !named)
            return lineFailure(number, QStringLiteral("class: ") + named.error());
        const QDateTime time = parseTime(fields[2]);
        if (!time.isValid())
            return lineFailure(number, QStringLiteral("expected a local time such as 2027-01-20T23:59, not ")
                                           + QString::fromUtf8(fields[2]));
        Deadline &deadline = deadlines[fields[0]];
        QDateTime &slot = fields[1] == "closes" ? deadline.closes : deadline.lateUntil;
        if (slot.isValid())
            return lineFailure(number, QString::fromUtf8(fields[0] + ' ' + fields[1]) + QStringLiteral(" appears twice"));
        slot = time;
        if (fields[1] == "late-until")
            lateLines.insert(fields[0], number);
    }
    for (auto it = lateLines.cbegin(); it != lateLines.cend(); ++it) {
        const Deadline &deadline = deadlines.value(it.key());
        if (!deadline.closes.isValid())
            return lineFailure(it.value(), QStringLiteral("late-until without a closing time for ") + QString::fromUtf8(it.key()));
        if (deadline.lateUntil <= deadline.closes)
            return lineFailure(it.value(), QStringLiteral("late-until is not after the closing time"));
    }
    m_deadlines = std::move(deadlines);
    return {};
}

Result<> ClassesFile::load(const QString &path)
{
    const Stamp stamp = stampOf(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Failure{path + QStringLiteral(": ") + file.errorString()};
    if (const Result<> parsed = parse(file.readAll()); !parsed)
        return Failure{path + QStringLiteral(": ") + parsed.error()};
    m_path = path;
    m_loaded = stamp;
    return {};
}

Result<> ClassesFile::reloadIfChanged()
{
    if (m_path.isEmpty())
        return {};
    const Stamp stamp = stampOf(m_path);
    if (stamp == m_loaded || stamp == m_refused)
        return {};
    if (Result<> loaded = load(m_path); !loaded) {
        m_refused = stamp;
        return loaded;
    }
    return {};
}

Admission ClassesFile::admission(QByteArrayView className, Change change) const
{
    const auto it = m_deadlines.constFind(className.toByteArray());
    if (it == m_deadlines.cend())
        return Admission::Open;
    const QDateTime now = m_now();
    if (now < it->closes)
        return Admission::Open;
    if (change == Change::Put && it->lateUntil.isValid() && now < it->lateUntil)
        return Admission::Late;
    return Admission::Closed;
}

QByteArray ClassesFile::closedText(QByteArrayView className) const
{
    const QDateTime closes = m_deadlines.value(className.toByteArray()).closes;
    return className.toByteArray() + " closed at " + closes.toString(QStringLiteral("yyyy-MM-dd HH:mm")).toLatin1();
}

ClassesFile::Stamp ClassesFile::stampOf(const QString &path)
{
    const QFileInfo info(path);
    return {info.lastModified(), info.exists() ? info.size() : -1};
}

} // namespace server
