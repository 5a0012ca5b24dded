#include "platform/filedialog.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QDialog>

namespace platform {

void closePopupsWithDialog(QDialog *dialog)
{
    // A completer's list is a window of its own, not a child of the dialog: hiding the
    // dialog leaves it as it is.
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog] {
        for (QCompleter *completer : dialog->findChildren<QCompleter *>())
            completer->popup()->hide();
    });
}

} // namespace platform
