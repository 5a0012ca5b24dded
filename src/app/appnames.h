// What the program tells the desktop about itself, before any window is made.
//
// The text of the task bar button is the main window's caption, "Parvel Assignment"; no
// other title is set. Qt's application display name in particular stays unset: Qt would
// append it (" — Parvel Assignment") to the caption every window hands the window system,
// and each caption must read exactly as given ("Error!", "Help", "Message"...).
#pragma once

#include <QCoreApplication>

inline void setApplicationNames()
{
    // The window class, which the launcher's StartupWMClass names, and the settings' folder.
    QCoreApplication::setApplicationName(QStringLiteral("parvel"));
}
