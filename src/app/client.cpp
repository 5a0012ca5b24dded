// Program start-up: the application, the main window, then the help window; the program
// ends when the main window has closed.
#include "app/appnames.h"
#include "app/clientform.h"
#include "help/helpf.h"
#include "platform/screencentre.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    setApplicationNames();

    Tparvelform parvelform;
    Thelpform helpform(&parvelform);
    parvelform.helpform = &helpform;

    platform::centreOnScreen(&parvelform);
    parvelform.show();
    return QApplication::exec();
}
