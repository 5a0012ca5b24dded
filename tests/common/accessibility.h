// What a screen reader learns of a control, for the tests of the windows that hold it.
#pragma once

#include <QAccessible>
#include <QString>

// Empty when `control` has the role given and a name and a description to be read;
// otherwise what is missing.
inline QString accessibilityFault(QObject *control, QAccessible::Role role)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(control);
    if (!face)
        return QStringLiteral("no accessible interface");
    if (face->role() != role)
        return QStringLiteral("role %1 instead of %2").arg(int(face->role())).arg(int(role));
    if (face->text(QAccessible::Name).isEmpty())
        return QStringLiteral("no name");
    if (face->text(QAccessible::Description).isEmpty())
        return QStringLiteral("no description");
    return {};
}
