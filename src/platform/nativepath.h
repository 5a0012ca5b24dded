// Paths in the window's messages, written as the user's system writes them. Qt hands paths
// around with '/' on every system, the file dialogs' and dropped files' included; this is
// what QDir::toNativeSeparators() does, with the separator open to the tests.
#pragma once

#include <QDir>
#include <QString>

namespace platform {

inline QString nativePath(const QString &path, QChar separator = QDir::separator())
{
    QString shown = path;
    return shown.replace(u'/', separator);
}

} // namespace platform
