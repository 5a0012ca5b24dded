// The application's modal message box: text, caption, buttons, icon and default button.
// It runs a nested event loop until answered, so socket and timer events go on meanwhile,
// and returns the button that closed it. Texts are shown as plain text, never as markup:
// some of them carry what the server sent.
#pragma once

#include <QMessageBox>

namespace platform {

QMessageBox::StandardButton messageBox(QWidget *parent, const QString &text, const QString &caption,
                                       QMessageBox::Icon icon = QMessageBox::NoIcon,
                                       QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                       QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

} // namespace platform
