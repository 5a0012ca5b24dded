// What the course commands (coursecommands.h, deadlinecommands.h) share: how they speak on
// standard error, their exit codes, and reading the course's files.
#pragma once

#include "server/accounts/accounts.h"
#include "server/course/classesfile.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace server {

inline constexpr int ExitUsage = 2;
inline constexpr int ExitFailure = 1;

// "parvel-server: <text>" on standard error.
void say(const QByteArray &text);
// Says `problem`, when there is one, and the synopsis; ExitUsage.
int usage(const QString &problem, const char *synopsis);
QStringList arguments(int argc, char **argv);
// The accounts of the users file at `path`; none when it does not exist yet and `mayBeNew`.
std::optional<Accounts> loadUsers(const QString &path, bool mayBeNew);
// The rules of the classes file at `path`, its checks not looked at: they are the server's
// business. False after saying why not, and that `nothingDone`.
bool readClassesFile(const QString &path, ClassesFile &classes, const QByteArray &nothingDone);

} // namespace server
