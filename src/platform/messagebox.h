// The application's modal message box: text, caption, buttons, icon and default button.
// It runs a nested event loop until answered, so socket and timer events go on meanwhile,
// and returns the button that closed it. Texts are shown as plain text, never as markup:
// some of them carry what the server sent.
//
// A program that drives the window with nobody to answer it (the fuzz targets) installs an
// answerer with answerMessageBoxesWith(): every box then goes to it instead of the screen,
// and what it returns is the button that closed the box. It may run the event loop itself,
// as a box that stays open a while does.
#pragma once

#include <QMessageBox>

#include <functional>

namespace platform {

QMessageBox::StandardButton messageBox(QWidget *parent, const QString &text, const QString &caption,
                                       QMessageBox::Icon icon = QMessageBox::NoIcon,
                                       QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                       QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

using MessageBoxAnswerer = std::function<QMessageBox::StandardButton(
    const QString &text, const QString &caption, QMessageBox::StandardButtons buttons)>;
// An empty answerer shows the boxes again.
void answerMessageBoxesWith(MessageBoxAnswerer answerer);

} // namespace platform
