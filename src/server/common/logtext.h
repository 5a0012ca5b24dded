// Text from a peer or a file, made fit for a log line: whatever a terminal or a log viewer
// would act on or show as something else does not reach it as it is.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace server {

// `text` with every character that does not print escaped: bytes that are not UTF-8, and
// C0 controls and DEL, as \xNN; other code points that do not print (C1 controls, format
// characters such as direction overrides, line and paragraph separators, noncharacters,
// private use, unassigned) as \uNNNN or \UNNNNNNNN; a backslash and a double quote with a
// backslash. Only the first `shown` characters are kept, then "..."; all when it is -1.
QByteArray logText(QByteArrayView text, int shown = 80);

} // namespace server
