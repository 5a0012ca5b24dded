/*
 * Adds up what the student would hold after the hand-in, from the given listing alone, and checks
 * files before bytes, so only the first limit passed is reported.
 */
#include "server/storage/quota.h"

namespace server {

Result<> checkQuota(const QList<StoredFile> &stored, QByteArrayView className, QByteArrayView name,
                    qint64 size, const Quota &quota)
{
    // Starts with the new file. With "a" and "b" stored, handing in "b" again gives 2 files, "c"
    // gives 3.
    qsizetype files = 1;
    qint64 bytes = size;
    for (const StoredFile &file : stored) {
        if (file.name != name) {
            ++files;
            bytes += file.size;
        }
    }
    const QString where = QString::fromUtf8(className);
    if (quota.maxFiles > 0 && files > quota.maxFiles)
        return Failure{QStringLiteral("you have %1 files in %2, the most allowed: delete one first")
                           .arg(files - 1).arg(where)};
    if (quota.maxBytes > 0 && bytes > quota.maxBytes)
        return Failure{QStringLiteral("your files in %1 would take %2 bytes, more than the %3 allowed")
                           .arg(where).arg(bytes).arg(quota.maxBytes)};
    return {};
}

} // namespace server
