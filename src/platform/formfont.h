// The face every form uses: an 8-point sans-serif (11 pixels), "MS Sans Serif", whose widths
// the forms' texts were broken to fit. Where the system has no face of that name and no
// choice of its own for the name (a fontconfig alias), the forms ask for the packaged face
// closest to it in widths, Wine's "MS Sans Serif" (Debian's fonts-wine, which the package
// depends on), loaded from its file. That face is a bitmap of one size, as the original
// was: on a screen scaled beyond 1 (QT_SCALE_FACTOR=2, a high-density display) it cannot
// grow with the window, and the forms ask for the scalable face of the same package that
// comes next in widths, Wine's Tahoma, instead. Only without either, the system's
// sans-serif, about a fifth wider, in which some help lines wrap early.
#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

namespace platform {

// Where the packaged faces are looked for: the one of the texts' widths, and the scalable one.
inline const QString PackagedFormFace = QStringLiteral("/usr/share/wine/fonts/ms_sans_serif.ttf");
inline const QString PackagedScalableFace = QStringLiteral("/usr/share/wine/fonts/tahoma.ttf");

// The family the forms ask for; needs the application object.
QString formFamily();

inline QFont formFont()
{
    QFont font(formFamily());
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    return font;
}

} // namespace platform
