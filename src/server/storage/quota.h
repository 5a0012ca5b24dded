// How much one student may keep handed in for one class.
#pragma once

#include "server/common/result.h"
#include "server/storage/storage.h"

#include <QByteArrayView>
#include <QList>

namespace server {

struct Quota
{
    // 0 is no limit.
    qsizetype maxFiles = 0;
    qint64 maxBytes = 0;
};

// Fails with the reason, for the student, when the files `stored` of `className` would go
// beyond `quota` once `name` holds `size` bytes. A file of that name is replaced, so its new
// size counts instead of the old one, and it is no file more.
Result<> checkQuota(const QList<StoredFile> &stored, QByteArrayView className, QByteArrayView name,
                    qint64 size, const Quota &quota);

} // namespace server
