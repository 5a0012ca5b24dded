// The real window, offscreen, driven through the methods its buttons call, against a server
// on 127.0.0.1. One measurement a run; bench_table starts it and reads the one line it prints.
//
//   bench_window [--tls CAFILE] MODE ...   each mode through TLS, trusting CAFILE
//
//   bench_window handin PORT USER PASSWORD FILE...
//       logs in, hands in each FILE with SendFile; prints "handin" and each hand-in's time
//       in ms, from SendFile to the verdict
//   bench_window download PORT USER PASSWORD NAME OUTFILE CAP_SECONDS
//       logs in, receives the listed file NAME into OUTFILE, stopping after CAP_SECONDS;
//       prints "download", the bytes received, the seconds from GET to the end, 1 when
//       capped, the peak memory in KB at the end and before the GET
//   bench_window listing PORT ROWS
//       prints "listing" and the ms from Connect to the end of a listing of ROWS rows
//   bench_window session PORT USER PASSWORD CLASS FILE
//       a whole session: Connect, the login and its listing, CLASS picked and its listing,
//       FILE handed in, its verdict and the listing after it; prints "session" and the ms
//   bench_window submit PORT USER PASSWORD CLASS FILE
//       the same through the terminal client: "parvel submit CLASS FILE --yes", to its exit
//
// A message box means the run failed: its text goes to stderr and the exit code is 1.
#include "app/clientform.h"
#include "app/terminalclient.h"
#include "net/eventloop.h"
#include "platform/sortedlistbox.h"
#include "platform/statuspanels.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QTemporaryFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>

namespace {

long peakKilobytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

[[noreturn]] void failRun(const QString &why)
{
    std::fprintf(stderr, "bench_window: %s\n", qPrintable(why));
    std::exit(1);
}

template<typename Done>
void waitFor(Done done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

bool idle(const Tparvelform &form)
{
    return form.Connected && form.session().awaiting() == awNothing && !form.Busy;
}

QString statusText(const Tparvelform &form)
{
    return form.findChild<platform::StatusPanels *>(QStringLiteral("statusbar"))->panelText(1);
}

// Types the credentials and presses Connect; returns once the listing after the login is in.
void logIn(Tparvelform &form, quint16 port, const QString &user, const QString &password)
{
    form.session().setServer(QStringLiteral("127.0.0.1"), port);
    form.findChild<QLineEdit *>(QStringLiteral("usernameedit"))->setText(user);
    form.findChild<QLineEdit *>(QStringLiteral("passwordedit"))->setText(password);
    form.connectbuttonClick();
    waitFor([&] { return idle(form); });
}

int handin(Tparvelform &form, quint16 port, const QStringList &args)
{
    logIn(form, port, args[0], args[1]);
    std::printf("handin");
    QElapsedTimer timer;
    for (const QString &path : args.mid(2)) {
        timer.start();
        form.SendFile(path);
        waitFor([&] { return form.session().awaiting() != awPutReply && form.session().awaiting() != awUploadResult; });
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (statusText(form) != QStringLiteral("File transferred successfully."))
            failRun(QStringLiteral("hand-in of %1 ended with \"%2\"").arg(path, statusText(form)));
        std::printf(" %.3f", ms);
        waitFor([&] { return idle(form); }); // the listing that follows each hand-in
    }
    std::printf("\n");
    return 0;
}

int download(Tparvelform &form, quint16 port, const QStringList &args)
{
    logIn(form, port, args[0], args[1]);
    const QByteArray name = args[2].toUtf8();
    const QString target = args[3];
    const double cap = args[4].toDouble();

    auto *list = form.findChild<platform::SortedListBox *>(QStringLiteral("filelistbox"));
    int row = -1;
    for (int i = 0; i < list->rowCount() && row < 0; ++i) {
        if (list->rowAt(i).startsWith(name + '\t'))
            row = i;
    }
    if (row < 0)
        failRun(QStringLiteral("%1 is not in the listing").arg(args[2]));
    list->setCurrentRow(row);
    QTimer::singleShot(0, &form, [&] {
        form.SaveDialog1->selectFile(target);
        QMetaObject::invokeMethod(form.SaveDialog1, "accept", Qt::QueuedConnection);
    });
    const long before = peakKilobytes();
    // The save dialog runs inside the click; the GET goes out as it returns.
    form.receivebuttonClick();
    if (form.session().awaiting() != awDownload)
        failRun(QStringLiteral("the download did not start"));
    QElapsedTimer timer;
    timer.start();
    bool capped = false;
    waitFor([&] {
        capped = timer.nsecsElapsed() > qint64(cap * 1e9);
        return capped || idle(form);
    });
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (!capped && statusText(form) != QStringLiteral("File transferred successfully."))
        failRun(QStringLiteral("the download ended with \"%1\"").arg(statusText(form)));
    std::printf("download %lld %.6f %d %ld %ld\n", static_cast<long long>(form.session().bytesReceived()), seconds,
                capped ? 1 : 0, peakKilobytes(), before);
    std::fflush(stdout);
    std::_Exit(0); // a capped download is left as it stands
}

int listing(Tparvelform &form, quint16 port, const QStringList &args)
{
    QElapsedTimer timer;
    timer.start();
    logIn(form, port, QStringLiteral("bench"), QStringLiteral("bench"));
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    const int rows = form.findChild<platform::SortedListBox *>(QStringLiteral("filelistbox"))->rowCount();
    if (rows != args[0].toInt())
        failRun(QStringLiteral("%1 rows listed, %2 expected").arg(rows).arg(args[0]));
    std::printf("listing %.3f\n", ms);
    return 0;
}

int session(Tparvelform &form, quint16 port, const QStringList &args)
{
    QElapsedTimer timer;
    timer.start();
    logIn(form, port, args[0], args[1]);
    auto *classes = form.findChild<QComboBox *>(QStringLiteral("classlistbox"));
    const int index = classes->findText(args[2]);
    if (index < 0)
        failRun(QStringLiteral("no class %1").arg(args[2]));
    classes->setCurrentIndex(index);
    form.classlistboxChange();
    waitFor([&] { return idle(form); });
    form.SendFile(args[3]);
    waitFor([&] { return idle(form); }); // the verdict, and the listing after it
    if (statusText(form) != QStringLiteral("File transferred successfully."))
        failRun(QStringLiteral("the session's hand-in ended with \"%1\"").arg(statusText(form)));
    std::printf("session %.3f\n", double(timer.nsecsElapsed()) / 1e6);
    return 0;
}

// The terminal client in this process, timed from its start to its end.
int submit(quint16 port, const QStringList &args, bool tls, const QString &trustFile)
{
    QTemporaryFile password;
    if (!password.open() || password.write(args[1].toUtf8() + '\n') <= 0 || !password.flush())
        failRun(QStringLiteral("cannot write the password file"));
    QStringList command{QStringLiteral("parvel"), QStringLiteral("submit"), args[2], args[3], QStringLiteral("--yes"),
                        QStringLiteral("--server"), QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("--user"),
                        args[0], QStringLiteral("--password-file"), password.fileName()};
    if (tls)
        command << QStringLiteral("--tls") << QStringLiteral("--tls-ca") << trustFile;
    QElapsedTimer timer;
    timer.start();
    const int status = terminal::run(command);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    if (status != terminal::ExitDone)
        failRun(QStringLiteral("parvel submit ended with %1").arg(status));
    std::printf("session %.3f\n", ms);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    net::chooseQtEventLoop(); // as the program does
    QApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    bool tls = false;
    QString trustFile;
    if (args.size() > 2 && args[0] == QLatin1String("--tls")) {
        tls = true;
        trustFile = args[1];
        args = args.mid(2);
    }
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: see the top of bench_window.cpp\n");
        return 2;
    }
    Tparvelform form;
    form.session().setTls(tls, trustFile);
    // Any message box is a failed run: nobody is there to answer it.
    QTimer boxWatch;
    QObject::connect(&boxWatch, &QTimer::timeout, [] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
            failRun(QStringLiteral("message box: ") + box->text());
    });
    boxWatch.start(50);

    const QString mode = args[0];
    const quint16 port = quint16(args[1].toUInt());
    if (mode == QLatin1String("handin") && args.size() >= 5)
        return handin(form, port, args.mid(2));
    if (mode == QLatin1String("download") && args.size() == 7)
        return download(form, port, args.mid(2));
    if (mode == QLatin1String("listing"))
        return listing(form, port, args.mid(2));
    if (mode == QLatin1String("session") && args.size() == 6)
        return session(form, port, args.mid(2));
    if (mode == QLatin1String("submit") && args.size() == 6)
        return submit(port, args.mid(2), tls, trustFile);
    std::fprintf(stderr, "usage: see the top of bench_window.cpp\n");
    return 2;
}
