// The staff page's HTML, SVG and CSV, made from the reports of classreport.h: pure functions
// of what they are given, so that every byte a browser gets can be checked without a server.
//
// Every text from outside (user, full, team, class and file names, a check's words) goes
// through html(): markup characters become entities, and control and invisible format
// characters (a direction override among them) are shown as their code, "[U+202E]", so that
// a name shows as the characters it is made of and reorders nothing around it. Names stand
// in <bdi>, so that a right-to-left name keeps to its own cell. The pages hold no script,
// and no style but the one sheet (StyleSheet), which the Content-Security-Policy allows alone.
#pragma once

#include "server/web/classreport.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace server::web {

// Text made safe to stand in HTML, in an element or a quoted attribute.
QByteArray html(QByteArrayView text);
// A path segment for a link: every byte but letters, digits and "-._~" percent-encoded.
QByteArray pathSegment(QByteArrayView text);

extern const char StyleSheet[];

// What every page of a signed-in staff member shows at its top.
struct PageFrame
{
    QByteArray staffUser;
    QByteArray staffName;
};

// The sign-in form; `failed` adds the line that says the last try was refused.
QByteArray loginPage(bool failed);
// The classes the staff member may see, each with its counts.
QByteArray indexPage(const PageFrame &frame, const QList<ClassReport> &classes);
QByteArray classPage(const PageFrame &frame, const ClassReport &report);
QByteArray studentPage(const PageFrame &frame, const StudentReport &report);
// A page that says only `message`, for a refusal or a fault ("No such class.").
QByteArray messagePage(const QByteArray &title, const QByteArray &message);

// The hand-ins per minute as an SVG element, to stand inside a page.
QByteArray handinsChart(const HandinsPerMinute &perMinute);

// The class's students, and its recent refusals, as CSV for spreadsheets; a student's files.
QByteArray studentsCsv(const ClassReport &report);
QByteArray refusalsCsv(const ClassReport &report);
QByteArray filesCsv(const StudentReport &report);

} // namespace server::web
