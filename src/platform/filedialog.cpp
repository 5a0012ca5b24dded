#include "platform/filedialog.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QFileDialog>
#include <QLineEdit>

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

void fixDialogSize(QFileDialog *dialog)
{
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setSizeGripEnabled(false);
    dialog->setFixedSize(dialog->sizeHint());
}

void presetFileName(QFileDialog *dialog, const QString &name)
{
    if (!name.isEmpty()) {
        dialog->selectFile(name);
        return;
    }
    // selectFile() passes over an empty name, which would leave the last one in the field.
    if (auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
        field->clear();
}

} // namespace platform
