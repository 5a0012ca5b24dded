/*
 * Puts a question either to an installed answerer, which gets only text, caption and buttons, or
 * to a modal QMessageBox; one shared std::function decides which.
 */
#include "platform/messagebox.h"

namespace platform {

namespace {

MessageBoxAnswerer &answererInstalled()
{
    // Starts empty, which tests false, so boxes reach the screen until an answerer is installed.
    static MessageBoxAnswerer answerer;
    return answerer;
}

} // namespace

QMessageBox::StandardButton messageBox(QWidget *parent, const QString &text, const QString &caption,
                                       QMessageBox::Icon icon, QMessageBox::StandardButtons buttons,
                                       QMessageBox::StandardButton defaultButton)
{
    // A copy: the answerer may install another while it runs.
    if (const MessageBoxAnswerer answerer = answererInstalled())
        return answerer(text, caption, buttons);
    QMessageBox box(icon, caption, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    // Without this call, QMessageBox picks the default itself.
    if (defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(defaultButton);
    // The cast holds because only standard buttons are added.
    return QMessageBox::StandardButton(box.exec());
}

void answerMessageBoxesWith(MessageBoxAnswerer answerer)
{
    answererInstalled() = std::move(answerer);
}

} // namespace platform
