#include "platform/formfont.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>

namespace platform {

namespace {

const QString FormFamily = QStringLiteral("MS Sans Serif");

QString chooseFamily()
{
    if (QFontDatabase::hasFamily(FormFamily))
        return FormFamily;
    // A name the system maps to a face of its own choice, other than its plain sans-serif,
    // is the user's or the system's choice: kept.
    QFont generic;
    generic.setStyleHint(QFont::SansSerif);
    generic.setFamily(QStringLiteral("sans-serif"));
    if (QFontInfo(QFont(FormFamily)).family() != QFontInfo(generic).family())
        return FormFamily;
    const bool scaled = qApp && qApp->devicePixelRatio() > 1.0;
    for (const QString &file : scaled ? QStringList{PackagedScalableFace} : QStringList{PackagedFormFace, PackagedScalableFace}) {
        const int id = QFontDatabase::addApplicationFont(file);
        const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
        if (!families.isEmpty())
            return families.first();
    }
    return FormFamily; // the system's sans-serif stands in
}

} // namespace

QString formFamily()
{
    static const QString family = chooseFamily();
    return family;
}

} // namespace platform
