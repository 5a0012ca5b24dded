/*
 * Turns the reports into HTML pages, an SVG chart and CSV text, building strings without any input
 * or output of its own. Text from users and files passes through html() or name() once on its way
 * into a page, and through pathSegment() on its way into a link. page() puts the common frame
 * around a finished body. The helpers take some arguments as ready markup and others as plain
 * text, so check which before passing a new value. The CSV functions hand plain text to
 * csv::spreadsheetLine() instead.
 */
#include "server/web/staffpages.h"

#include "server/course/csv.h"

#include <QString>

namespace server::web {

namespace {

// Written in the time zone the value already carries, with no zone named. The dash for an invalid
// time suits a page; the CSV of students tests for validity first to leave those cells empty.
QByteArray shownTime(const QDateTime &time)
{
    return time.isValid() ? time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toLatin1() : QByteArray("—");
}

// Plain digits without grouping, so the same text serves in cells, SVG attributes and CSV.
QByteArray number(qint64 value)
{
    return QByteArray::number(value);
}

// A name in a cell of its own direction.
QByteArray name(QByteArrayView text)
{
    // The bdi element keeps a right-to-left name from reordering the text around it.
    return "<bdi>" + html(text) + "</bdi>";
}

// `title` is plain text and is escaped here, so callers must not escape it themselves. `body` and
// `head` are markup and go in as they are.
QByteArray page(const QByteArray &title, const QByteArray &body, const QByteArray &head = {})
{
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        + head + "<title>" + html(title) + " · Parvel staff</title><link rel=\"stylesheet\" href=\"/style.css\">"
        + "</head>\n<body>\n" + body + "</body></html>\n";
}

// `trail` is markup: the caller escapes the names in it. The sign-out button sits in a POST form
// on each page that has this header.
QByteArray header(const PageFrame &frame, const QByteArray &trail)
{
    return "<header><nav><a href=\"/\">Classes</a>" + trail + "</nav>"
           "<form method=\"post\" action=\"/logout\"><span>" + name(frame.staffName.isEmpty() ? frame.staffUser : frame.staffName)
        + "</span> <button type=\"submit\">Sign out</button></form></header>\n";
}

// A table of `rows` (each "<tr>...</tr>") under `headings`, or the sentence `none` when
// there are no rows.
QByteArray table(const char *kind, const QList<const char *> &headings, const QByteArray &rows, const char *none)
{
    // `kind`, `headings` and `none` go out unescaped, so they must be fixed text from this code.
    // `kind` becomes the table's CSS class.
    if (rows.isEmpty())
        return "<p>" + QByteArray(none) + "</p>\n";
    QByteArray out = "<table class=\"" + QByteArray(kind) + "\"><tr>";
    for (const char *heading : headings)
        out += "<th>" + QByteArray(heading) + "</th>";
    return out + "</tr>\n" + rows + "</table>\n";
}

// Also the prefix of the class's other addresses, to which callers append "/students.csv" and the
// like.
QByteArray classLink(const QByteArray &className)
{
    return "/class/" + pathSegment(className);
}

// The cells must stay in the order of the headings, which are written out separately.
QByteArray countsTable(const ClassReport &report)
{
    const ClassCounts &c = report.counts;
    return "<table class=\"counts\"><tr><th>Enrolled</th><th>Handed in</th><th>Missing</th><th>Late</th>"
           "<th>Under an extension</th><th>Refused by the check</th></tr>\n<tr><td>" + number(c.enrolled) + "</td><td>"
        + number(c.handedIn) + "</td><td>" + number(c.missing) + "</td><td>" + number(c.late) + "</td><td>"
        + number(c.extended) + "</td><td>" + number(c.refusedByCheck) + "</td></tr></table>\n";
}

QByteArray verdictWord(const JournalEntry &entry)
{
    // Asked first, since `byCheck` tells refusals apart and an accepted entry is "taken" whatever
    // it holds.
    if (entry.accepted)
        return "taken";
    return entry.byCheck ? "refused by the check" : "refused";
}

} // namespace

QByteArray html(QByteArrayView text)
{
    QByteArray out;
    out.reserve(text.size() + text.size() / 8);
    // Decoding first turns malformed UTF-8 into replacement characters, so the page stays valid.
    // Whole code points are needed because the category of a character beyond U+FFFF cannot be
    // told from half a surrogate pair.
    for (const char32_t c : QString::fromUtf8(text).toUcs4()) {
        switch (c) {
        // `continue` belongs to the loop, so an escaped character skips the category test below.
        // Both kinds of quotes are covered, so the result fits inside attribute values too.
        case '&': out += "&amp;"; continue;
        case '<': out += "&lt;"; continue;
        case '>': out += "&gt;"; continue;
        case '"': out += "&quot;"; continue;
        case '\'': out += "&#39;"; continue;
        default: break;
        }
        const QChar::Category category = QChar::category(c);
        // Characters that show nothing or change how their neighbours are shown are spelled out: a
        // newline becomes [U+000A] and a right-to-left override [U+202E]. Longer codes keep all
        // their digits, as in [U+E0001]. Joiners are format characters too, so a joined emoji
        // appears in its parts.
        if (category == QChar::Other_Control || category == QChar::Other_Format || category == QChar::Other_Surrogate
            || category == QChar::Separator_Line || category == QChar::Separator_Paragraph)
            out += "[U+" + QByteArray::number(uint(c), 16).toUpper().rightJustified(4, '0') + ']';
        else
            out += QString::fromUcs4(&c, 1).toUtf8();
    }
    return out;
}

QByteArray pathSegment(QByteArrayView text)
{
    // Leaves only letters, digits, "-", ".", "_", "~" and percent escapes, so the result needs no
    // html() in an attribute. A name "a b/c" becomes "a%20b%2Fc" and remains one segment.
    return text.toByteArray().toPercentEncoding();
}

// The selectors use class names that the functions here write into the markup, such as "missing",
// "n", "hash" and "refused". Renaming one on one side alone loses the style without an error.
const char StyleSheet[] = R"(body { font: 15px/1.4 sans-serif; margin: 0 1.5em 2em; color: #1d1d1f; background: #fff; }
header { display: flex; justify-content: space-between; align-items: center; border-bottom: 1px solid #ccc; padding: .6em 0; }
header form { margin: 0; }
nav a { margin-right: .4em; }
h1 { font-size: 1.5em; margin: .6em 0 .2em; }
h2 { font-size: 1.15em; margin: 1.4em 0 .4em; }
table { border-collapse: collapse; margin: .3em 0; }
th, td { border: 1px solid #ccc; padding: .25em .6em; text-align: left; vertical-align: top; }
th { background: #f0f0f3; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
td.hash { font-family: monospace; font-size: .85em; word-break: break-all; }
tr.missing td { background: #fff4e5; }
tr.late td.late, td.refused { color: #a40000; font-weight: bold; }
.counts td { font-size: 1.4em; text-align: center; }
.note { color: #555; }
.chart { border: 1px solid #ccc; background: #fafafa; }
.chart rect { fill: #2f6fbf; }
.chart line { stroke: #a40000; stroke-width: 2; }
.chart text { font: 11px sans-serif; fill: #333; }
form.login { max-width: 22em; margin: 4em auto; display: grid; gap: .5em; }
form.login input { font: inherit; padding: .3em; }
p.error { color: #a40000; font-weight: bold; }
)";

// Has no header(), as there is no signed-in user to name. The message does not say which of the
// two fields was wrong.
QByteArray loginPage(bool failed)
{
    return page("Sign in",
                "<form class=\"login\" method=\"post\" action=\"/login\"><h1>Parvel staff</h1>"
                + QByteArray(failed ? "<p class=\"error\" role=\"alert\">Wrong user name or password.</p>" : "")
                + "<label for=\"user\">User name</label><input id=\"user\" name=\"user\" autocomplete=\"username\" "
                  "required autofocus><label for=\"password\">Password</label><input id=\"password\" name=\"password\" "
                  "type=\"password\" autocomplete=\"current-password\" required><button type=\"submit\">Sign in</button>"
                  "</form>\n");
}

// Both arguments are plain text. The title is escaped here for the heading, and page() escapes it
// again from the original for the title element.
QByteArray messagePage(const QByteArray &title, const QByteArray &message)
{
    return page(title, "<h1>" + html(title) + "</h1><p>" + html(message) + "</p><p><a href=\"/\">Classes</a></p>\n");
}

QByteArray indexPage(const PageFrame &frame, const QList<ClassReport> &classes)
{
    QByteArray body = header(frame, {}) + "<h1>Your classes</h1>\n";
    if (classes.isEmpty())
        body += "<p>You are staff of no class.</p>\n";
    // Uses just the name, closing time and counts of each report, in the order given.
    for (const ClassReport &report : classes) {
        body += "<h2><a href=\"" + classLink(report.className) + "\">" + name(report.className) + "</a>";
        if (report.closes.isValid())
            body += " <span class=\"note\">closes " + shownTime(report.closes) + "</span>";
        body += "</h2>\n" + countsTable(report);
    }
    return page("Classes", body);
}

// Draws one bar a minute, growing upwards from a common base line. `counts` must not be empty,
// since the largest element is read without a check; classReport() always fills it with 90
// entries.
QByteArray handinsChart(const HandinsPerMinute &perMinute)
{
    constexpr int BarWidth = 8, Height = 120, Top = 16, Bottom = 18;
    const int width = int(perMinute.counts.size()) * BarWidth;
    // At least 1, so that a window without hand-ins does not divide by zero below.
    const int most = std::max(1, *std::max_element(perMinute.counts.cbegin(), perMinute.counts.cend()));
    // The height left for bars, 120 - 16 - 18 = 86. The strips above and below hold the labels.
    const int plot = Height - Top - Bottom;
    QByteArray svg = "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width) + "\" height=\""
        + number(Height) + "\" viewBox=\"0 0 " + number(width) + ' ' + number(Height)
        + "\" role=\"img\" aria-label=\"Hand-ins per minute from " + shownTime(perMinute.start) + ", at most "
        + number(most) + " a minute\">\n";
    for (qsizetype minute = 0; minute < perMinute.counts.size(); ++minute) {
        const int count = perMinute.counts[minute];
        if (!count)
            continue;
        // Scaled so that the fullest minute takes the whole plot. With `most` 40, a count of 10
        // gives 10 * 86 / 40 = 21. One hand-in against 100 would round to 0 and vanish, hence at
        // least 1.
        const int height = std::max(1, count * plot / most);
        // SVG's y runs downwards, so a bar 21 high starts at 16 + 86 - 21 = 81. Bar 3 starts at x
        // 25 and is 6 wide, which leaves a gap of one unit on each side.
        svg += "<rect x=\"" + number(minute * BarWidth + 1) + "\" y=\"" + number(Top + plot - height) + "\" width=\""
            + number(BarWidth - 2) + "\" height=\"" + number(height) + "\"><title>"
            + perMinute.start.addSecs(60 * minute).toString(QStringLiteral("HH:mm")).toLatin1() + ": " + number(count)
            + (count == 1 ? " hand-in" : " hand-ins") + "</title></rect>\n";
    }
    svg += "<text x=\"2\" y=\"11\">" + number(most) + " a minute</text>\n";
    svg += "<text x=\"2\" y=\"" + number(Height - 4) + "\">" + perMinute.start.toString(QStringLiteral("HH:mm")).toLatin1()
        + "</text>\n";
    if (perMinute.closes.isValid()) {
        // Multiplied before dividing, so that seconds count: a closing time 60 minutes after the
        // start is at 480, and one 30 seconds later at 484.
        const qint64 x = perMinute.start.msecsTo(perMinute.closes) * BarWidth / 60000;
        svg += "<line x1=\"" + number(x) + "\" y1=\"" + number(Top) + "\" x2=\"" + number(x) + "\" y2=\""
            + number(Top + plot) + "\"/>\n<text x=\"" + number(x + 4) + "\" y=\"" + number(Height - 4) + "\">closes "
            + perMinute.closes.toString(QStringLiteral("HH:mm")).toLatin1() + "</text>\n";
    }
    return svg + "</svg>\n";
}

// Sections without data keep their heading and show a sentence from table() instead; the check
// queue alone is left out altogether when there is none.
QByteArray classPage(const PageFrame &frame, const ClassReport &report)
{
    const QByteArray link = classLink(report.className);
    QByteArray body = header(frame, " › " + name(report.className));
    body += "<h1>" + name(report.className) + "</h1>\n<p class=\"note\">";
    if (report.closes.isValid()) {
        body += "Closes " + shownTime(report.closes);
        if (report.lateUntil.isValid())
            body += ", late hand-ins until " + shownTime(report.lateUntil);
        body += ". ";
    }
    // The same closingSoon() decides the refresh element at the end, so this sentence and the
    // page's behaviour agree.
    body += "As of " + shownTime(report.now) + (report.closingSoon() ? ", refreshed every 30 seconds" : "") + ".</p>\n";
    body += countsTable(report);
    body += "<h2>Hand-ins per minute</h2>\n" + handinsChart(report.perMinute);
    if (report.checks.present) {
        // The wait is given in whole seconds, rounded down: 1999 ms reads as 1 s. It is left out
        // when nothing waits.
        body += "<h2>Check queue</h2>\n<p>" + number(report.checks.running) + " running, " + number(report.checks.waiting)
            + " waiting" + (report.checks.waiting ? ", the longest for " + number(report.checks.longestWaitMs / 1000) + " s"
                                                  : QByteArray())
            + ".</p>\n";
    }
    body += "<h2>Students</h2>\n<p><a href=\"" + link + "/students.csv\">As CSV</a> · <a href=\"" + link
        + "/archive.tar.gz\">Download the hand-ins (tar.gz, with manifest.csv)</a></p>\n";
    QByteArray students;
    for (const StudentRow &row : report.students) {
        // The row is marked as missing by the same rule as the count: enrolled and without files.
        // Zero late files and zero refusals leave their cells blank, so that the others stand out.
        // The last cell's class attribute is left open and closed by either branch, with or
        // without "refused".
        students += QByteArray(row.handedIn() || !row.enrolled ? "<tr>" : "<tr class=\"missing\">") + "<td><a href=\""
            + link + "/student/" + pathSegment(row.user) + "\">" + name(row.user) + "</a>"
            + (row.enrolled ? "" : " <span class=\"note\">(not enrolled)</span>") + "</td><td>" + name(row.fullName)
            + "</td><td>" + name(row.team) + "</td><td class=\"n\">" + number(row.files) + "</td><td>"
            + (row.handedIn() ? shownTime(row.lastHandIn) : QByteArray("missing")) + "</td><td class=\"n late\">"
            + (row.lateFiles ? number(row.lateFiles) : QByteArray()) + "</td><td>"
            + (row.extendedTo.isValid() ? "until " + shownTime(row.extendedTo) : QByteArray()) + "</td><td class=\"n"
            + (row.refusedByCheck ? " refused\">" + number(row.refusedByCheck) : "\">") + "</td></tr>\n";
    }
    // The eight headings match the cells above by position alone; a new column needs both, and
    // studentsCsv() has its own list.
    body += table("students", {"User", "Name", "Team", "Files", "Last hand-in", "Late", "Extension", "Refused by the check"},
                  students, "No student is enrolled.");
    body += "<h2>Recent refused attempts</h2>\n<p><a href=\"" + link + "/refused.csv\">As CSV</a></p>\n";
    QByteArray refusals;
    // At most RecentRefusals entries, newest first, as classReport() gathered them.
    for (const JournalEntry &entry : report.recentRefusals) {
        refusals += "<tr><td>" + shownTime(entry.time) + "</td><td>" + name(entry.user) + "</td><td>" + name(entry.team)
            + "</td><td>" + name(entry.file) + "</td><td>" + (entry.byCheck ? "the check" : "the server") + "</td><td>"
            + html(entry.text) + "</td></tr>\n";
    }
    body += table("refused", {"Time", "User", "Team", "File", "By", "Reason"}, refusals, "None.");
    // The last hour before the closing time: the page comes again by itself (no script).
    const QByteArray refresh = report.closingSoon() ? "<meta http-equiv=\"refresh\" content=\"30\">" : QByteArray();
    // The class name goes in unescaped because page() escapes it. An empty `refresh` adds nothing
    // to the head.
    return page(report.className, body, refresh);
}

// For a team member, the files and verdicts are the team's, while the heading and the extension
// are the student's own.
QByteArray studentPage(const PageFrame &frame, const StudentReport &report)
{
    const StudentRow &student = report.student;
    const QByteArray link = classLink(report.className);
    QByteArray body = header(frame, " › <a href=\"" + link + "\">" + name(report.className) + "</a> › " + name(student.user));
    body += "<h1>" + name(student.user) + (student.fullName.isEmpty() ? QByteArray() : " · " + name(student.fullName))
        + "</h1>\n<p class=\"note\">";
    if (!student.team.isEmpty())
        body += "Hands in as team " + name(student.team) + ". ";
    if (student.extendedTo.isValid())
        body += "Extension until " + shownTime(student.extendedTo) + ". ";
    if (!student.enrolled)
        body += "No longer enrolled in " + name(report.className) + ". ";
    body += "</p>\n<h2>Files</h2>\n<p><a href=\"" + link + "/student/" + pathSegment(student.user)
        + "/files.csv\">As CSV</a></p>\n";
    QByteArray files;
    for (const FileRow &file : report.files) {
        // An empty hash or note, from a file that could not be read or has no matching verdict,
        // simply leaves its cell empty.
        files += "<tr><td>" + name(file.name) + "</td><td class=\"n\">" + number(file.size) + "</td><td>"
            + shownTime(file.sent) + "</td><td class=\"late\">" + (file.late ? "late" : "") + "</td><td class=\"hash\">"
            + html(file.sha256) + "</td><td>" + html(file.note) + "</td></tr>\n";
    }
    body += table("files", {"File", "Size", "Handed in", "Late", "SHA-256", "Note"}, files, "Nothing handed in.");
    QByteArray earlier;
    // Comes sorted by name and then newest first, so the versions of one file stand together.
    for (const EarlierVersion &version : report.earlier) {
        earlier += "<tr><td>" + name(version.name) + "</td><td class=\"n\">" + number(version.size) + "</td><td>"
            + shownTime(version.sent) + "</td></tr>\n";
    }
    body += "<h2>Earlier versions</h2>\n" + table("earlier", {"File", "Size", "Handed in"}, earlier, "None kept.");
    QByteArray verdicts;
    for (const JournalEntry &entry : report.verdicts) {
        // The user is named on each line because a team-mate may have made the attempt. A size the
        // journal does not have is left blank rather than shown as 0.
        verdicts += "<tr><td>" + shownTime(entry.time) + "</td><td>" + name(entry.user) + "</td><td>" + name(entry.file)
            + "</td><td class=\"n\">" + (entry.size ? number(*entry.size) : QByteArray()) + "</td><td"
            + (entry.accepted ? ">" : " class=\"refused\">") + verdictWord(entry) + "</td><td>" + html(entry.text)
            + "</td></tr>\n";
    }
    body += "<h2>Verdicts</h2>\n"
        + table("verdicts", {"Time", "User", "File", "Size", "Verdict", "Note or reason"}, verdicts, "None recorded.");
    return page(student.user + " · " + report.className, body);
}

QByteArray studentsCsv(const ClassReport &report)
{
    // The nine names and the nine values below are matched by position. Unlike on the page, zeros
    // are written out.
    QByteArray out = csv::spreadsheetLine({"user", "full name", "team", "enrolled", "files", "last hand-in", "late files",
                                           "extended to", "refused by the check"});
    for (const StudentRow &row : report.students) {
        // Plain text without html(), since entities would appear literally in a spreadsheet.
        // Missing times become empty cells instead of the dash that shownTime() gives.
        out += csv::spreadsheetLine({row.user, row.fullName, row.team, row.enrolled ? "yes" : "no", number(row.files),
                                     row.lastHandIn.isValid() ? shownTime(row.lastHandIn) : QByteArray(),
                                     number(row.lateFiles),
                                     row.extendedTo.isValid() ? shownTime(row.extendedTo) : QByteArray(),
                                     number(row.refusedByCheck)});
    }
    return out;
}

// Holds the same entries as the class page's list, so it ends at RecentRefusals too, but adds the
// size and hash that the page leaves out.
QByteArray refusalsCsv(const ClassReport &report)
{
    QByteArray out = csv::spreadsheetLine({"time", "user", "team", "file", "size", "sha256", "by", "reason"});
    for (const JournalEntry &entry : report.recentRefusals) {
        out += csv::spreadsheetLine({shownTime(entry.time), entry.user, entry.team, entry.file,
                                     entry.size ? number(*entry.size) : QByteArray(), entry.sha256,
                                     entry.byCheck ? "check" : "server", entry.text});
    }
    return out;
}

// Has the columns of the student page's file table in the same order, with lateness as yes or no
// instead of a word or a blank.
QByteArray filesCsv(const StudentReport &report)
{
    QByteArray out = csv::spreadsheetLine({"file", "size", "handed in", "late", "sha256", "note"});
    for (const FileRow &file : report.files) {
        out += csv::spreadsheetLine({file.name, number(file.size), shownTime(file.sent), file.late ? "yes" : "no",
                                     file.sha256, file.note});
    }
    return out;
}

} // namespace server::web
