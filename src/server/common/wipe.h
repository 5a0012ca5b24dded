// Secrets (a password) leave no copy of ours in memory once used: the bytes are
// overwritten in place before the memory goes back, in every QByteArray that shares them.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstring>

namespace server {

inline void wipe(char *bytes, qsizetype size)
{
    if (bytes && size > 0)
        explicit_bzero(bytes, size_t(size));
}

// Wipes what `bytes` holds, whoever else shares it, and empties it. Raw data that is not
// ours (QByteArray::fromRawData, a literal) is only let go.
inline void wipe(QByteArray &bytes)
{
    if (bytes.data_ptr().isMutable())
        wipe(const_cast<char *>(bytes.constData()), bytes.size());
    bytes.clear();
}

} // namespace server
