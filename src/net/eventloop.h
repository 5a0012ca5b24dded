// The event loop both programs run on: Qt's own, not GLib's. GLib's loop takes a round of
// its own (locks, source bookkeeping, a wake-up through a descriptor whenever a socket
// starts or stops being watched for writing) on every pass, and a hand-in makes two passes
// for each of its hundreds of round trips. Neither program needs anything of GLib: the
// window's dialogs are Qt's own.
#pragma once

#include <QByteArray>

namespace net {

// Before the application object is made, which is when the loop is chosen.
inline void chooseQtEventLoop()
{
    qputenv("QT_NO_GLIB", "1");
}

} // namespace net
