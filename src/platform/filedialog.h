// The window's file dialogs: QFileDialogs made once and kept, so that each opens where the
// last choice was made.
//
// What the window relies on:
// - closePopupsWithDialog(dialog): once the dialog has closed, no popup of it is left on
//   screen. Qt leaves the name field's completion list up when Enter in the field accepted
//   a typed path, and the list would then swallow the next click in the main window.
#pragma once

class QDialog;

namespace platform {

void closePopupsWithDialog(QDialog *dialog);

} // namespace platform
