// Program start-up: the application, the main window, then the help window; the program
// ends when the main window has closed.
#include "app/clientform.h"
#include "help/helpf.h"

#include <QApplication>
#include <QScreen>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("parvel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Parvel Assignment"));

    Tparvelform parvelform;
    Thelpform helpform(&parvelform);
    parvelform.helpform = &helpform;

    const QRect screen = parvelform.screen()->availableGeometry();
    QRect frame = parvelform.frameGeometry();
    frame.moveCenter(screen.center());
    parvelform.move(frame.topLeft());
    parvelform.show();
    return QApplication::exec();
}
