// The window's file dialogs: QFileDialogs made once and kept, so that each opens where the
// last choice was made.
//
// What the window relies on:
// - closePopupsWithDialog(dialog): once the dialog has closed, no popup of it is left on
//   screen. Qt leaves the name field's completion list up when Enter in the field accepted
//   a typed path, and the list would then swallow the next click in the main window.
// - fixDialogSize(dialog): the user cannot resize the dialog. It is Qt's own dialog, at the
//   size it asks for, and the window system is given that size as both its least and its
//   largest (a native dialog could not be held at one size).
// - presetFileName(dialog, name): the name field shows `name` when the dialog next opens,
//   and is empty when `name` is.
#pragma once

class QDialog;
class QFileDialog;
class QString;

namespace platform {

void closePopupsWithDialog(QDialog *dialog);
void fixDialogSize(QFileDialog *dialog);
void presetFileName(QFileDialog *dialog, const QString &name);

} // namespace platform
