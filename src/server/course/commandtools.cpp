/*
 * Gives the course commands one way to report trouble: say() writes a prefixed line to standard
 * error, and usage() and both file readers go through it. The readers speak before they return
 * nothing or false, so a caller has only an exit code left to choose. Standard output is never
 * touched here.
 */
#include "server/course/commandtools.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace server {

void say(const QByteArray &text)
{
    const QByteArray line = "parvel-server: " + text + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
}

int usage(const QString &problem, const char *synopsis)
{
    if (!problem.isEmpty())
        say(problem.toLocal8Bit());
    say(QByteArray("usage: parvel-server ") + synopsis);
    return ExitUsage;
}

QStringList arguments(int argc, char **argv)
{
    QStringList list;
    for (int i = 0; i < argc; ++i)
        list.append(QFile::decodeName(argv[i]));
    return list;
}

std::optional<Accounts> loadUsers(const QString &path, bool mayBeNew)
{
    Accounts accounts;
    // Only a missing file counts as empty; one that exists but does not load is an error even with
    // `mayBeNew`.
    if (mayBeNew && !QFileInfo::exists(path))
        return accounts;
    if (const Result<> loaded = accounts.load(path); !loaded) {
        say(loaded.error().toLocal8Bit());
        return std::nullopt;
    }
    return accounts;
}

bool readClassesFile(const QString &path, ClassesFile &classes, const QByteArray &nothingDone)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        say(QFile::encodeName(path) + ": " + file.errorString().toLocal8Bit() + "; " + nothingDone);
        return false;
    }
    if (const Result<> parsed = classes.parse(file.readAll()); !parsed) {
        say(QFile::encodeName(path) + ": " + parsed.error().toLocal8Bit() + "; " + nothingDone);
        return false;
    }
    return true;
}

} // namespace server
