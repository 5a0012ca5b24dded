// Windows that are centred on the screen when shown, not placed where they were designed.
#pragma once

#include <QScreen>
#include <QWidget>

namespace platform {

inline void centreOnScreen(QWidget *window)
{
    if (QScreen *screen = window->screen()) {
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
}

} // namespace platform
