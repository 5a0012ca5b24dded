/*
 * Turns a receipt into one CSV line and adds it to the end of a file. append() makes the folder,
 * opens the file and joins the header, if one is due, and line() into one text before it writes.
 * line() passes free text through field(), while the time, the numbers and the hash go in as they
 * are.
 */
#include "transfer/receipts.h"

#include "wire/showntext.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStandardPaths>

#include <cstdlib>

namespace receipts {

namespace {

constexpr QByteArrayView Header = "time,server,user,class,file,size,byte sum,verdict,sha256\n";

QString field(const QString &text)
{
    // The formula guard runs first, so that its result is what gets checked and quoted: a "b",c
    // becomes "a ""b"",c".
    const QString cell = wire::spreadsheetCell(text);
    if (!cell.contains(u',') && !cell.contains(u'"') && !cell.contains(u'\n') && !cell.contains(u'\r'))
        return cell;
    return u'"' + QString(cell).replace(u'"', QStringLiteral("\"\"")) + u'"';
}

// Qt writes an offset of zero as "Z"; the column keeps one shape.
QString isoTime(const QDateTime &time)
{
    const int offset = time.offsetFromUtc();
    // The sign is written separately, so the divisions work on a positive number: -12600 seconds
    // give 210 minutes, written as -03:30.
    const int minutes = std::abs(offset) / 60;
    return QLocale::c().toString(time, u"yyyy-MM-dd'T'HH:mm:ss") + (offset < 0 ? u'-' : u'+')
           + QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QLatin1Char('0')).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

QString verdictKept(QByteArrayView verdict)
{
    // A UTF-8 character takes at most four bytes, so 1204 bytes hold at least 301 whole
    // characters: a long verdict is not converted in full, yet the cut falls beyond the 300 kept.
    const QByteArrayView start = verdict.first(std::min<qsizetype>(verdict.size(), 4 * MaxVerdictKept + 4));
    return wire::shownText(QString::fromLocal8Bit(start), MaxVerdictKept);
}

QString line(const Receipt &receipt)
{
    const QString host = receipt.host.contains(u':') ? u'[' + receipt.host + u']' : receipt.host;
    return QStringList{
        isoTime(receipt.time),
        field(host + u':' + QString::number(receipt.port)),
        field(receipt.user),
        field(receipt.className),
        field(receipt.fileName),
        QString::number(receipt.size),
        QString::number(receipt.byteSum),
        field(receipt.verdict),
        QString::fromLatin1(receipt.sha256),
    }.join(u',');
}

QString standardFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/parvel/receipts.csv");
}

bool append(const QString &path, const Receipt &receipt)
{
    const auto fail = [&path](const QString &why) {
        qWarning("parvel: cannot write the receipt to %s: %s", qUtf8Printable(path), qUtf8Printable(why));
        return false;
    };
    if (!QDir().mkpath(QFileInfo(path).path()))
        return fail(QStringLiteral("its folder cannot be made"));
    // Unbuffered: the header and the line go out in one write, at the end of the file even
    // when two programs append at once.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return fail(file.errorString());
    QByteArray text;
    if (file.size() == 0)
        text = Header.toByteArray();
    text += line(receipt).toUtf8() + '\n';
    // A write that took only part of the text counts as a failure too.
    if (file.write(text) != text.size())
        return fail(file.errorString());
    return true;
}

} // namespace receipts
