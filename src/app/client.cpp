// Program start-up: a subcommand of the terminal client (terminalclient.h), which needs no
// display; otherwise the settings for this run, the main window, then the help window, and
// the program ends when the main window has closed.
#include "app/appnames.h"
#include "app/clientform.h"
#include "app/settings.h"
#include "app/terminalclient.h"
#include "help/helpf.h"
#include "net/eventloop.h"
#include "platform/screencentre.h"
#include "transfer/receipts.h"

#include <QApplication>

#include <cstdlib>

int main(int argc, char *argv[])
{
    net::chooseQtEventLoop();
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    if (terminal::isTerminalCommand(arguments)) {
        QCoreApplication app(argc, argv);
        setApplicationNames();
        return terminal::run(QCoreApplication::arguments());
    }
    settings::preferOffscreenForInfoOptions(argc, argv);
    QApplication app(argc, argv);
    setApplicationNames();

    QApplication::setApplicationVersion(QStringLiteral(PARVEL_VERSION));
    const std::optional<settings::ClientSettings> chosen =
        settings::forThisRun(QApplication::arguments(), settings::standardFiles());
    if (!chosen)
        return EXIT_FAILURE;
    Tparvelform parvelform;
    parvelform.session().setSettings(
        {chosen->ServerHost, chosen->ServerPort, chosen->Tls, chosen->TlsCaFile, receipts::standardFile(),
         chosen->AllowedSigners});
    Thelpform helpform(chosen->SupportAddress, &parvelform);
    parvelform.helpform = &helpform;

    platform::centreOnScreen(&parvelform);
    parvelform.show();
    return QApplication::exec();
}
