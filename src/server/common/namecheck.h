// What may name a handed-in file, a student or a class: each becomes a folder or file name
// under the storage root, a field of the users file and a line of a listing.
#pragma once

#include "server/common/result.h"

#include <QByteArrayView>

namespace server {

// ASCII's control characters (C0 and DEL), which names and the users file keep out.
constexpr bool isControl(char c)
{
    return uchar(c) < 0x20 || uchar(c) == 0x7f;
}

// Fails with the reason when `name` cannot be a handed-in file name (nor a user or class
// folder). The rules keep names out of paths (no separators, nothing hidden), make them fit
// a listing line (no comma, no double quote, no control character, C1 included), keep them
// the same bytes on the wire and on disk (valid UTF-8), and make them show as what they are
// (no blank at either end, no direction override or isolate, no noncharacter).
Result<> checkName(QByteArrayView name);

} // namespace server
