// parvel-server: the hand-in server the Parvel client talks to.
//
//   parvel-server --users FILE --root DIR [options]      serves; see options.h
//   parvel-server adduser | import | users | deluser | collect | check ...
//                                                        the course's tools; see coursecommands.h
//
// Wrong usage and a users file that cannot be read end with exit code 2, anything that
// fails later with 1.
#include "net/eventloop.h"
#include "server/accounts/accounts.h"
#include "server/course/checkrunner.h"
#include "server/course/classesfile.h"
#include "server/course/coursecommands.h"
#include "server/course/receiptkey.h"
#include "server/net/handinserver.h"
#include "server/net/tlscertificate.h"
#include "server/options.h"
#include "server/stopsignals.h"
#include "server/storage/readergroup.h"
#include "server/storage/storage.h"
#include "server/web/staffserver.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <memory>

#include <sys/resource.h>

namespace {

constexpr int ExitUsage = 2;
constexpr int ExitFailure = 1;

void say(const QByteArray &text)
{
    const QByteArray line = "parvel-server: " + text + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
}

// One line of the log on stderr, stamped with the local time.
void logLine(const QByteArray &line)
{
    const QByteArray stamped = QDateTime::currentDateTime().toString(Qt::ISODate).toLatin1() + ' ' + line + '\n';
    std::fwrite(stamped.constData(), 1, size_t(stamped.size()), stderr);
}

// A connection holds up to three descriptors, its socket and an upload's file and folder,
// and the soft limit is often 1024 while the hard one is far higher.
void raiseDescriptorLimit()
{
    if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

// Says why not when `result` failed.
template<typename T>
bool succeeded(const server::Result<T> &result, const QByteArray &context = {})
{
    if (!result)
        say(context + result.error().toLocal8Bit());
    return bool(result);
}

} // namespace

int main(int argc, char **argv)
{
    if (const std::optional<int> exitCode = server::runCourseCommand(argc, argv))
        return *exitCode;

    net::chooseQtEventLoop();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("parvel-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PARVEL_VERSION));
    std::variant<server::ServerOptions, int> parsed = server::parseServerOptions(QCoreApplication::arguments());
    if (const int *exitCode = std::get_if<int>(&parsed))
        return *exitCode;
    server::ServerOptions &options = std::get<server::ServerOptions>(parsed);
    raiseDescriptorLimit();

    server::Accounts accounts;
    accounts.setPamService(options.pamService);
    if (!succeeded(accounts.load(options.usersPath)))
        return ExitUsage;
    // Where the classes' checks run; tried only once the classes file has a check.
    server::Sandbox sandbox;
    sandbox.setLimits(options.checkLimits);
    server::CheckRunner checks(sandbox, server::CheckRunnerConfig());
    QObject::connect(&checks, &server::CheckRunner::logLine, logLine);
    options.config.checks = &checks;
    server::ClassesFile classes;
    classes.setSandbox(&sandbox);
    if (!options.classesPath.isEmpty()) {
        // A class that no student has is most likely a typo: said at start and each reload.
        classes.warnAboutClassesNobodyHas(&accounts, [](const QString &warning) {
            logLine("classes file: warning: " + warning.toUtf8());
        });
        if (!succeeded(classes.load(options.classesPath)))
            return ExitUsage;
        options.config.classes = &classes;
    }
    server::Storage storage(options.root);
    storage.setHistoryLimits(options.history);
    if (!options.group.isEmpty()) {
        const server::Result<uint> group = server::readerGroup(options.group);
        if (!succeeded(group, "--group: "))
            return ExitUsage;
        storage.setReaderGroup(*group);
    }
    if (!succeeded(storage.makeRoot()))
        return ExitUsage;
    // Other servers of the same root may be running: what they are writing stays.
    const server::UploadSweep sweep = storage.sweepStaleUploads(options.config.maxUploadTime);
    if (sweep.removed)
        say("removed " + QByteArray::number(sweep.removed) + " unfinished uploads left by an earlier run");
    if (sweep.kept)
        say("kept " + QByteArray::number(sweep.kept) + " unfinished uploads that a server may still be writing");

    server::TlsCertificate certificate;
    if (!options.tlsCertificate.isEmpty()) {
        certificate.setExtended(options.config.announceExtensions);
        if (!succeeded(certificate.load(options.tlsCertificate, options.tlsKey), "TLS: "))
            return ExitUsage;
        options.config.tls = &certificate;
    }

    std::optional<server::ReceiptSigner> receipts;
    if (!options.receiptKey.isEmpty()) {
        server::Result<server::ReceiptSigner> signer = server::ReceiptSigner::load(options.receiptKey, options.serverName);
        if (!succeeded(signer, "--receipt-key: "))
            return ExitUsage;
        receipts.emplace(std::move(*signer));
        options.config.receipts = &*receipts;
    }

    server::HandinServer handin(accounts, storage, options.config);
    QObject::connect(&handin, &server::HandinServer::logLine, logLine);
    const server::Endpoint &listen = options.config.listen;
    if (!handin.listen(listen.address, listen.port)) {
        say("cannot listen on " + server::endpointText(listen.address, listen.port).toLocal8Bit() + ": "
            + handin.errorString().toLocal8Bit());
        return ExitFailure;
    }
    if (const std::optional<server::Endpoint> &plain = options.plainListen) {
        if (!succeeded(handin.listenPlain(plain->address, plain->port),
                       "cannot listen on " + server::endpointText(plain->address, plain->port).toLocal8Bit() + ": "))
            return ExitFailure;
    }
    const QByteArray address = server::endpointText(handin.serverAddress(), handin.serverPort()).toLatin1();
    QByteArray listening = "listening on " + address;
    if (options.config.tls)
        listening += options.config.proxyProtocol ? " (TLS, behind a PROXY protocol balancer)" : " (TLS)";
    else if (options.config.proxyProtocol)
        listening += " (behind a PROXY protocol balancer)";
    if (options.plainListen) {
        listening += " and on " + server::endpointText(handin.plainAddress(), handin.plainPort()).toLatin1()
            + (options.config.plainProxyProtocol ? " (plain text, behind a PROXY protocol balancer)" : " (plain text)");
    }
    say(listening + ", " + QByteArray::number(accounts.size()) + " users, files in " + QFile::encodeName(storage.root()));
    // Which service file the "@pam" accounts depend on, for whoever wonders why none gets in.
    const QList<server::Account> all = accounts.all();
    if (const qsizetype pam = std::ranges::count(all, QByteArray(server::PamHash), &server::Account::hash))
        say(QByteArray::number(pam) + " of them checked through the PAM service " + options.pamService);
    if (options.config.tls)
        say("TLS certificate: " + certificate.description().toUtf8());
    if (receipts)
        say("receipts signed as " + receipts->serverName());
    // Other machines can reach the server: whatever they send in plain text, anyone between
    // can read.
    const char clear[] = ": user names, passwords and files cross the network in the clear (see --tls-cert)";
    if (!options.config.tls && !handin.serverAddress().isLoopback())
        say("warning: listening on " + address + " without TLS" + clear);
    if (options.plainListen && !handin.plainAddress().isLoopback())
        say("warning: the plain-text listener on "
            + server::endpointText(handin.plainAddress(), handin.plainPort()).toLatin1() + " is not TLS" + clear);

    // The staff page, when asked for: its own accounts, never the students'.
    server::Accounts staff;
    staff.setPamService(options.pamService);
    std::unique_ptr<server::web::StaffServer> staffPage;
    if (const std::optional<server::Endpoint> &at = options.staffListen) {
        if (!succeeded(staff.load(options.staffPath), "--staff: "))
            return ExitUsage;
        server::web::StaffConfig staffConfig;
        staffConfig.passwords = options.config.passwords;
        staffConfig.failedLoginDelay = options.config.failedLoginDelay;
        staffPage = std::make_unique<server::web::StaffServer>(staff, &accounts, storage, options.config.classes,
                                                               options.config.checks, options.config.tls, staffConfig);
        QObject::connect(staffPage.get(), &server::web::StaffServer::logLine, logLine);
        if (!succeeded(staffPage->listen(at->address, at->port),
                       "cannot serve the staff page on " + server::endpointText(at->address, at->port).toLocal8Bit() + ": "))
            return ExitFailure;
        say("staff page on " + server::endpointText(staffPage->serverAddress(), staffPage->serverPort()).toLatin1()
            + (options.config.tls ? " (TLS), " : " (plain text, for a reverse proxy), ")
            + QByteArray::number(staff.size()) + " staff");
    }

    const server::StopSignals stopSignals;
    QObject::connect(&stopSignals, &server::StopSignals::received, [&](int signalNumber) {
        logLine(QByteArray("server: stopping on ") + server::StopSignals::name(signalNumber));
        handin.stop();
        QCoreApplication::quit();
    });
    const int exitCode = QCoreApplication::exec();
    logLine("server: stopped");
    return exitCode;
}
