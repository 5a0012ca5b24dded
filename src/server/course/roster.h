// A course's roster as an instructor exports it from a spreadsheet, and the passwords made
// for the students it brings.
//
// The roster is CSV (csv.h) with three columns: user, full name, classes, and may have a
// fourth, email, which the reminder before a deadline writes to (deadlinecommands.h). Several
// classes share the third field, separated by commas, so that field is quoted when it holds
// more than one: alice,Alice Example,"CS101,CS202",alice@example.edu. A first line
// "user,full name,classes[,email]" is a header and is skipped. Blanks around a field and around each class are dropped, since a
// spreadsheet user cannot see them; everything else must pass checkAccount().
#pragma once

#include "server/accounts/accounts.h"
#include "server/common/result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <functional>

namespace server {

struct RosterEntry
{
    int line = 0;
    Account account; // without a hash
    QByteArray email; // empty when the roster gives none
};

// Whether `text` is an email address a mail program can be given as it stands: one '@',
// letters, digits and ._%+- before it, a host name after it, no '-' first.
bool isMailAddress(QByteArrayView text);

// Every student of `text`, or the first fault with its line number. No user twice.
Result<QList<RosterEntry>> parseRoster(QByteArrayView text);

// A fresh password for a student: 16 characters from the operating system's random source,
// in four groups joined by '-', drawn from lower-case letters and digits that cannot be
// misread for one another on paper (no 0/o, 1/l/i). About 79 bits.
QByteArray makePassword();

// The hashes of `passwords` in their order, made on all cores at once: a course's roster
// takes seconds, not one hashing time per student in a row. `progress`, when given, is told
// how many are done now and then while they are made, on the calling thread.
Result<QList<QByteArray>> hashPasswords(const QList<QByteArray> &passwords, unsigned long cost = 0,
                                        const std::function<void(qsizetype done)> &progress = {});

// Makes `path` with `bytes` readable and writable by its owner only from its first moment,
// and fails when it exists: an earlier file of passwords may not have been handed out yet.
// A file that could not be written whole is removed.
Result<> writePrivateFile(const QString &path, QByteArrayView bytes);

} // namespace server
