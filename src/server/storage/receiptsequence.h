// The count of signed receipts, one for every server of a storage root, kept in the root:
//
//   <root>/.receipts/sequence      the number of the last receipt issued, in decimal
//
// Each receipt takes the next number under the lock of that folder (folderlock.h), so that
// servers sharing the root never issue one number twice; with the server's log, which
// records each receipt's number and hash, a course can show that none was skipped. A
// number taken by a server that then died before logging its receipt is the one gap that
// can appear; nothing else is ever numbered but a receipt.
#pragma once

#include "server/common/result.h"
#include "server/storage/storage.h"

#include <chrono>

namespace server {

// The next receipt's number, from 1. `lockWaited`, when not null, is told how long another
// holder of the count kept it waiting.
Result<quint64> takeReceiptNumber(const Storage &storage, std::chrono::milliseconds *lockWaited = nullptr);

} // namespace server
