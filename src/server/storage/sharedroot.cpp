/*
 * Finds the mount that holds the storage root in the text of mountinfo, then checks its type and
 * options for settings that could keep servers from seeing each other's locks or changes. It works
 * on the text it is given and asks the file system nothing. When no line matches, the type stays
 * empty and no warning is given.
 */
#include "server/storage/sharedroot.h"

#include <QList>

#include <algorithm>

namespace server {

namespace {

// mountinfo writes a blank, a tab, a line end and a backslash in a path as octal escapes.
QString unescaped(const QByteArray &field)
{
    // Bytes are gathered first and decoded at the end, because one UTF-8 character may be spread
    // over several escapes.
    QByteArray out;
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            // "\040" is octal for 32, a blank. Skipping 3 here and 1 in the loop passes all four
            // characters; a backslash without three octal digits is kept as it is.
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out += char(code);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return QString::fromUtf8(out);
}

// The added slash keeps /srv/data2 from counting as inside /srv/data. "/" is handled apart, since
// a doubled slash would match no ordinary path.
bool within(const QString &path, const QString &mountPoint)
{
    return mountPoint == QLatin1String("/") || path == mountPoint || path.startsWith(mountPoint + u'/');
}

} // namespace

QStringList sharedRootWarnings(const QString &root, const QByteArray &mountinfo)
{
    // The mount the root lies on is the last one listed of those with the longest mount
    // point above it: a later mount on the same point hides the earlier ones.
    QString mountPoint, type, source;
    QList<QByteArray> options;
    for (const QByteArray &line : mountinfo.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // A varying number of optional fields stands before the "-", so what follows is counted
        // from there: type, source and the file system's options. Six fixed fields come first,
        // hence the 6.
        const qsizetype dash = fields.indexOf("-");
        if (dash < 6 || dash + 2 >= fields.size())
            continue;
        const QString point = unescaped(fields[4]);
        // Equal length is let through so that a later line wins. Both points contain the root, so
        // equal length means the same point.
        if (!within(root, point) || point.size() < mountPoint.size())
            continue;
        mountPoint = point;
        type = QString::fromUtf8(fields[dash + 1]);
        source = unescaped(fields.value(dash + 2));
        // Options stand in two places, those of the mount and those of the file system; value()
        // gives an empty field when the latter are absent.
        options = fields[5].split(',') + fields.value(dash + 3).split(',');
    }
    QStringList warnings;
    if (type == QLatin1String("fuse.glusterfs")) {
        warnings.append(QStringLiteral(
            "the root is on the GlusterFS volume %1: make sure the volume has performance.stat-prefetch, quick-read, "
            "io-cache, read-ahead and open-behind off, and each server's mount attribute-timeout=0, entry-timeout=0 and "
            "negative-timeout=0, which no mount shows (see parvel-server(8), SEVERAL SERVERS)").arg(source));
    }
    // The prefix covers "nfs" and "nfs4" alike.
    if (type.startsWith(QLatin1String("nfs"))) {
        const bool noLock = options.contains("nolock");
        const auto localLock = std::find_if(options.cbegin(), options.cend(),
                                            [](const QByteArray &option) { return option.startsWith("local_lock="); });
        // No local_lock option counts as "none". When both settings are present, the warning names
        // nolock.
        if (noLock || (localLock != options.cend() && *localLock != "local_lock=none")) {
            warnings.append(QStringLiteral("the root is on %1 mounted with %2: its locks stay on this machine, so servers "
                                           "on other machines would not wait for them; mount it without")
                                .arg(source, QString::fromUtf8(noLock ? QByteArray("nolock") : *localLock)));
        }
    }
    return warnings;
}

} // namespace server
