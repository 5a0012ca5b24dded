// The face every form uses: an 8-point sans-serif (11 pixels), "MS Sans Serif" where the
// system has it and the system's sans-serif otherwise.
#pragma once

#include <QFont>

namespace platform {

inline QFont formFont()
{
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    return font;
}

} // namespace platform
