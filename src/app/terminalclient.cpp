/*
 * Runs one hand-in subcommand from start to exit status. run() parses the command line into a
 * Request, answers verify locally from files, and otherwise gathers user name and password before
 * it builds a TerminalClient. That object is driven by session signals: login leads to loggedIn(),
 * the class listing to listed(), and from there the command's own step starts a transfer or a
 * delete whose outcome comes back as another signal. The paths meet in finish(), which settles the
 * status and closes the session so that exec()'s event loop can end.
 */
#include "app/terminalclient.h"

#include "app/settings.h"
#include "app/terminalio.h"
#include "connection/session.h"
#include "transfer/receipts.h"
#include "transfer/signedreceipts.h"
#include "wire/names.h"

#include <QCommandLineParser>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>
#include <variant>

namespace terminal {

namespace {

// isTerminalCommand() matches against these names, and parse() has its own test of how many
// arguments each one takes. A new command has to be entered in both, or parse() turns it down as
// wrong arguments.
const QStringList Commands{QStringLiteral("submit"), QStringLiteral("list"), QStringLiteral("fetch"),
                           QStringLiteral("delete"), QStringLiteral("classes"), QStringLiteral("verify")};
// How long the server has to close the connection after CLOSE before the client does.
constexpr int CloseWaitMs = 3000;

// Results go to standard output and complaints to standard error, so a script can read a listing
// without messages mixed in. The flush puts each line out at once, which keeps the two streams in
// order when both end up in one place.
void say(const QString &text)
{
    const QByteArray bytes = (text + u'\n').toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void complain(const QString &text)
{
    const QByteArray bytes = (QStringLiteral("parvel: ") + text + u'\n').toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

// The way back from toLocal8Bit(), which turns command line names into the bytes the session works
// with. Bytes are compared with bytes; this text form is for messages and output.
QString shown(const QByteArray &bytes)
{
    return QString::fromLocal8Bit(bytes);
}

// A field of --csv output: quoted when it must be (RFC 4180).
QString csvField(const QString &text)
{
    // A field with none of the four special characters goes out as it is. The text a "b",c has a
    // comma and quotes, so its quotes are doubled and the whole is wrapped: "a ""b"",c".
    if (!text.contains(u',') && !text.contains(u'"') && !text.contains(u'\n') && !text.contains(u'\r'))
        return text;
    return u'"' + QString(text).replace(u'"', QStringLiteral("\"\"")) + u'"';
}

// What parse() hands on. The password is not part of it: only the name of its file is, and
// readPassword() gets the password itself later.
struct Request
{
    QString command;
    QStringList arguments; // after the command
    client::SessionSettings settings;
    QByteArray user;
    QString passwordFile;
    bool yes = false;
    bool force = false;
    bool csv = false;
};

// The command line, or the exit status after what was wrong has been said.
std::variant<Request, int> parse(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Hand in assignment files from a terminal.\n\n"
        "  parvel submit CLASS FILE...\n"
        "  parvel list CLASS [--csv]\n"
        "  parvel fetch CLASS FILE [PATH]\n"
        "  parvel delete CLASS FILE\n"
        "  parvel classes\n"
        "  parvel verify RECEIPT.txt [--allowed-signers FILE]\n\n"
        "Exit status: 0 done, 1 something was not done (a refusal), 2 no connection or no login, 64 bad usage."));
    parser.addHelpOption();
    const QCommandLineOption server(QStringLiteral("server"), QStringLiteral("The hand-in server at HOST:PORT."),
                                    QStringLiteral("HOST:PORT"));
    const QCommandLineOption tls(QStringLiteral("tls"), QStringLiteral("Connect through TLS."));
    const QCommandLineOption tlsCa(QStringLiteral("tls-ca"),
                                   QStringLiteral("Trust the certificates in FILE (PEM) besides the system's."),
                                   QStringLiteral("FILE"));
    const QCommandLineOption user(QStringLiteral("user"), QStringLiteral("Log in as NAME (asked when not given)."),
                                  QStringLiteral("NAME"));
    const QCommandLineOption passwordFile(
        QStringLiteral("password-file"),
        QStringLiteral("Read the password from the first line of FILE (otherwise asked on the terminal, or read "
                       "from standard input when it is no terminal)."),
        QStringLiteral("FILE"));
    const QCommandLineOption yes(QStringLiteral("yes"),
                                 QStringLiteral("Replace a hand-in of the same name, or delete, without asking."));
    const QCommandLineOption force(QStringLiteral("force"), QStringLiteral("Let fetch write over a local file."));
    const QCommandLineOption csv(QStringLiteral("csv"), QStringLiteral("list: comma-separated values, for scripts."));
    const QCommandLineOption allowedSigners(
        QStringLiteral("allowed-signers"),
        QStringLiteral("The keys the course publishes for its signed receipts (ssh-keygen's allowed-signers form)."),
        QStringLiteral("FILE"));
    parser.addOptions({server, tls, tlsCa, user, passwordFile, yes, force, csv, allowedSigners});
    // parse() reports a bad option by returning false, where process() would print and exit by
    // itself. That keeps the message prefix and the exit status in this code's hands.
    if (!parser.parse(arguments)) {
        complain(parser.errorText());
        return ExitUsage;
    }
    // Help is looked at before the arguments are counted, so "submit --help" prints the text and
    // ends with 0 although it names no class or file.
    if (parser.isSet(QStringLiteral("help"))) {
        say(parser.helpText());
        return ExitDone;
    }
    Request request;
    QStringList positional = parser.positionalArguments();
    // Takes for granted that there is a first positional argument, since takeFirst() must not be
    // called on an empty list. isTerminalCommand() being true for the same arguments ensures it:
    // the word after the program name is then a command, not an option.
    request.command = positional.takeFirst();
    request.arguments = positional;
    const qsizetype count = positional.size();
    // The counts leave out the command itself. "submit CS101 a.txt" leaves 2 and fits, "submit
    // CS101" leaves 1 and does not; fetch takes a third argument for the local path. Later code
    // reads arguments.first() and arguments.at(1) without looking at the size again, so it depends
    // on this test.
    const bool fits = (request.command == u"submit" && count >= 2) || (request.command == u"list" && count == 1)
        || (request.command == u"fetch" && (count == 2 || count == 3))
        || (request.command == u"delete" && count == 2) || (request.command == u"classes" && count == 0)
        || (request.command == u"verify" && count == 1);
    if (!fits || (parser.isSet(csv) && request.command != u"list")) {
        complain(QStringLiteral("%1: wrong arguments; see parvel --help").arg(request.command));
        return ExitUsage;
    }
    // The settings files give the starting values, and the options below replace them one by one.
    // The braces fill the settings by position, so their order must match the order of the members
    // in client::SessionSettings.
    const settings::ClientSettings loaded = settings::load(settings::standardFiles());
    request.settings = {loaded.ServerHost, loaded.ServerPort, loaded.Tls, loaded.TlsCaFile, receipts::standardFile(),
                        loaded.AllowedSigners};
    // A file named on the command line is taken relative to the current folder and made absolute
    // here, so what is stored no longer depends on that folder.
    if (parser.isSet(allowedSigners))
        request.settings.AllowedSigners = QFileInfo(parser.value(allowedSigners)).absoluteFilePath();
    if (parser.isSet(server)) {
        const std::optional<settings::ServerAddress> address = settings::parseServerAddress(parser.value(server));
        if (!address) {
            complain(QStringLiteral("--server wants HOST:PORT, not \"%1\"").arg(parser.value(server)));
            return ExitUsage;
        }
        request.settings.ServerHost = address->host;
        request.settings.ServerPort = address->port;
    }
    // The option can switch TLS on but not off: without it, the value from the settings files
    // stands.
    if (parser.isSet(tls))
        request.settings.Tls = true;
    if (parser.isSet(tlsCa))
        request.settings.TlsCaFile = QFileInfo(parser.value(tlsCa)).absoluteFilePath();
    request.user = parser.value(user).toLocal8Bit();
    request.passwordFile = parser.value(passwordFile);
    request.yes = parser.isSet(yes);
    request.force = parser.isSet(force);
    request.csv = parser.isSet(csv);
    return request;
}

// The password: from --password-file, the terminal, or standard input; never an argument.
std::optional<QByteArray> readPassword(const Request &request)
{
    // An empty name counts as no file given. A file that cannot be opened ends the run with the
    // usage status; it does not fall back to asking.
    if (!request.passwordFile.isEmpty()) {
        QFile file(request.passwordFile);
        if (!file.open(QIODevice::ReadOnly)) {
            complain(QStringLiteral("cannot read the password from %1: %2").arg(request.passwordFile, file.errorString()));
            return std::nullopt;
        }
        // Only the line's ending is cut off, whichever form it has: "abc\r\n" loses the \n, then
        // the \r, and leaves "abc". Spaces stay, since they may belong to the password. An empty
        // file gives an empty password, not a failure.
        QByteArray line = file.readLine();
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        return line;
    }
    return askLine(QStringLiteral("Password for %1: ").arg(shown(request.user)), true);
}

// One run of one subcommand: the session driven from connect to close.
class TerminalClient final : public QObject
{
public:
    TerminalClient(Request request, QByteArray password);
    int exec();

private:
    void loggedIn();
    void listed(bool complete);
    void askNextClassTimes();
    void classTimesReceived(const QByteArray &className, const wire::ClassTimes &times);
    void submitNext();
    void uploadVerdict(const QByteArray &line, bool putRefused);
    void fetch();
    void downloadEnded(client::DownloadEnd end);
    void remove();
    // The listed row named `name`, ASCII letters compared without regard to case as the
    // window's overwrite question does, or exactly; empty when there is none.
    QByteArray listedRow(const QByteArray &name, bool anyCase) const;
    void finish(int status);

    Request m_request;
    QByteArray m_password;
    client::Session m_session;
    QEventLoop m_loop;
    // Filled by classesReceived and read in loggedIn(), so the list has to arrive before the login
    // status is passed.
    QList<QByteArray> m_classes;
    QList<QByteArray> m_timesToAsk; // classes: those whose times are still to be asked for
    QStringList m_files;       // submit: those still to go
    // What it holds depends on the command: for submit the path as it was typed, for fetch the
    // local path written to, for delete the name of the hand-in. The signal handlers use it in
    // their messages.
    QString m_current;         // the file of the transfer under way
    std::unique_ptr<ProgressBar> m_bar;
    // Submit raises this while it goes on with further files, and finish() keeps the higher value.
    // One refused file among five therefore makes the exit status 1 even when the last one is
    // taken.
    int m_status = ExitDone;
    bool m_loggedIn = false;
    // Set once by finish(). It makes later calls of finish() do nothing, and tells the
    // disconnected handler that the end was expected.
    bool m_finishing = false;
};

TerminalClient::TerminalClient(Request request, QByteArray password)
    : m_request(std::move(request)), m_password(std::move(password))
{
    using client::Session;
    // The settings and the handlers are in place before exec() opens the session, so a signal sent
    // from within open() already finds its handler.
    m_session.setSettings(m_request.settings);
    connect(&m_session, &Session::connectionUp, this, [this] {
        // The class and its listing go with the credentials to a server that takes them.
        client::AfterLogin after;
        // The classes command names no class, so arguments.first() would fail on its empty list;
        // its AfterLogin stays as constructed.
        if (m_request.command != u"classes")
            after = {m_request.arguments.first().toLocal8Bit(), true};
        m_session.logIn(m_request.user, m_password, after);
        // Overwritten as soon as it has been handed to logIn(). From here on m_password no longer
        // holds the password, so this object can log in once and no more.
        m_password.fill('\0');
    });
    connect(&m_session, &Session::socketError, this, [this](net::ClientSocket::ErrorEvent, int code) {
        complain(QStringLiteral("cannot reach the server %1:%2 (error %3)")
                     .arg(m_request.settings.ServerHost)
                     .arg(m_request.settings.ServerPort)
                     .arg(code));
        finish(ExitNoSession);
    });
    connect(&m_session, &Session::tlsFailed, this, [this](const tls::Failure &failure) {
        complain(QStringLiteral("no TLS with the server %1: %2").arg(m_request.settings.ServerHost, failure.detail));
        finish(ExitNoSession);
    });
    connect(&m_session, &Session::disconnected, this, [this] {
        // A close that nobody here asked for is a failure: status 2 before the login was through,
        // 1 after it. During finish() the close is the expected end, and the status already
        // settled must stay.
        if (!m_finishing) {
            complain(QStringLiteral("the server closed the connection"));
            m_status = m_loggedIn ? ExitRefused : ExitNoSession;
        }
        m_loop.quit();
    });
    connect(&m_session, &Session::connectionDropped, this, [this](const QString &reason) {
        complain(reason);
        finish(ExitRefused);
    });
    connect(&m_session, &Session::loginRefused, this, [this](const QByteArray &line) {
        const QString reason = m_session.reasonOf(line);
        complain(QStringLiteral("login refused") + (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason));
        finish(ExitNoSession);
    });
    connect(&m_session, &Session::classesReceived, this, [this](const QList<QByteArray> &classes) {
        m_classes = classes;
    });
    // Work starts when the login status is complete; an incomplete one is passed over here and
    // starts nothing.
    connect(&m_session, &Session::loginStatusPassed, this, [this](bool complete) {
        if (complete)
            loggedIn();
    });
    connect(&m_session, &Session::classRefused, this, [this] {
        complain(QStringLiteral("the server refused the class %1").arg(m_request.arguments.first()));
        finish(ExitRefused);
    });
    connect(&m_session, &Session::listingEnded, this, &TerminalClient::listed);
    connect(&m_session, &Session::classTimesReceived, this, &TerminalClient::classTimesReceived);
    // The bar exists only while a transfer is under way, so progress reported outside one is
    // dropped.
    connect(&m_session, &Session::transferProgress, this, [this](qint64 done, qint64 total) {
        if (m_bar)
            m_bar->show(done, total);
    });
    // Both signals end one upload and share one handler. The flag tells them apart, so that a
    // refused PUT is not counted as taken whatever its line says.
    connect(&m_session, &Session::putRefused, this, [this](const QByteArray &line) { uploadVerdict(line, true); });
    connect(&m_session, &Session::uploadVerdict, this, [this](const QByteArray &line) { uploadVerdict(line, false); });
    connect(&m_session, &Session::downloadEnded, this, &TerminalClient::downloadEnded);
    connect(&m_session, &Session::deleted, this, [this] {
        say(QStringLiteral("%1: deleted from %2").arg(m_current, m_request.arguments.first()));
        finish(ExitDone);
    });
    connect(&m_session, &Session::deleteRefused, this, [this] {
        // The exchange is ended before finish() is called, because finish() asks the session what
        // it is still awaiting to choose between logging out and dropping the connection.
        m_session.endExchange();
        complain(QStringLiteral("%1: not deleted").arg(m_current));
        finish(ExitRefused);
    });
}

// Returns when something quits the loop: the disconnected handler, or the timer finish() sets when
// the session is not up. By then m_status holds the result.
int TerminalClient::exec()
{
    m_session.open();
    m_loop.exec();
    return m_status;
}

void TerminalClient::loggedIn()
{
    m_loggedIn = true;
    if (m_request.command == u"classes") {
        // A server that tells class times is asked for each class's, one after the other.
        if (m_session.tellsClassTimes()) {
            // The queue is worked off one request at a time: each answer prints its line and asks
            // for the next, so the output keeps the order of m_classes. With no classes at all,
            // the first call finds the queue empty and finishes with 0.
            m_timesToAsk = m_classes;
            askNextClassTimes();
            return;
        }
        for (const QByteArray &name : std::as_const(m_classes))
            say(shown(name));
        finish(ExitDone);
        return;
    }
    const QByteArray wanted = m_request.arguments.first().toLocal8Bit();
    // An exact comparison of bytes, so "cs101" does not match "CS101". Checking here lets the
    // message name the classes the account does have, without asking the server for a class it
    // would turn down.
    if (!m_classes.contains(wanted)) {
        QStringList yours;
        for (const QByteArray &name : std::as_const(m_classes))
            yours << shown(name);
        complain(QStringLiteral("you hand in for no class %1; yours: %2").arg(shown(wanted), yours.join(QStringLiteral(", "))));
        finish(ExitRefused);
        return;
    }
    // Both ways lead to listingEnded and so to listed(). When the session is in the wanted class
    // already and does not send ahead, the listing is all that is left to ask for; otherwise the
    // class change comes first.
    if (m_session.currentClass() == wanted && !m_session.sendsAhead())
        m_session.RequestFileList();
    else
        m_session.changeClass(wanted); // its ".OK" asks for the listing
}

void TerminalClient::askNextClassTimes()
{
    if (m_timesToAsk.isEmpty()) {
        finish(ExitDone);
        return;
    }
    m_session.requestClassTimes(m_timesToAsk.takeFirst());
}

// "CS101 closes Tue 20 Jan 23:59 CET, in 2 h 14 min", as the window shows it; the name alone
// for a class that does not close.
void TerminalClient::classTimesReceived(const QByteArray &className, const wire::ClassTimes &times)
{
    // Without this test, times that arrive during another command would reach askNextClassTimes(),
    // find the queue empty and finish the run in the middle of its work.
    if (m_request.command != u"classes")
        return;
    const QString text = wire::closingText(shown(className).toUtf8(), times, 0);
    say(text.isEmpty() ? shown(className) : text);
    askNextClassTimes();
}

void TerminalClient::listed(bool complete)
{
    // An incomplete listing stops every command that needs one. A submit that relied on it could
    // miss that a file replaces an earlier hand-in, and fetch or delete could report a file as
    // missing that is there.
    if (!complete) {
        complain(QStringLiteral("the listing of %1 did not come whole").arg(m_request.arguments.first()));
        finish(ExitRefused);
        return;
    }
    if (m_request.command == u"list") {
        if (m_request.csv)
            say(QStringLiteral("name,size,sent"));
        // The table pads names to 32 columns on the right and sizes to 10 on the left. A longer
        // name is not cut; it pushes the rest of its row along, so scripts are better served by
        // the CSV form.
        for (const QByteArray &row : m_session.listing()) {
            const QString name = shown(wire::rowField(row, wire::RowField::Name));
            const QString size = shown(wire::rowField(row, wire::RowField::Size));
            const QString sent = shown(wire::rowField(row, wire::RowField::TimeSent));
            if (m_request.csv)
                say(csvField(name) + u',' + csvField(size) + u',' + csvField(sent));
            else
                say(QStringLiteral("%1  %2  %3").arg(name, -32).arg(size, 10).arg(sent));
        }
        finish(ExitDone);
    } else if (m_request.command == u"submit") {
        // The first argument is the class, so the files begin at index 1.
        m_files = m_request.arguments.mid(1);
        submitNext();
    } else if (m_request.command == u"fetch") {
        // These two need the listing as well: they look up the exact name before they ask the
        // server for anything.
        fetch();
    } else {
        remove();
    }
}

// Submit passes true for anyCase, so handing in essay.txt finds a listed ESSAY.TXT and leads to
// the question. Fetch and delete pass false, because they must act on precisely the file named.
// The result is the whole row, from which fetch() also takes the size.
QByteArray TerminalClient::listedRow(const QByteArray &name, bool anyCase) const
{
    for (const QByteArray &row : m_session.listing()) {
        const QByteArray listed = wire::rowField(row, wire::RowField::Name);
        if (anyCase ? wire::asciiUpper(listed) == wire::asciiUpper(name) : listed == name)
            return row;
    }
    return {};
}

// Goes through the files until one upload has started, then returns; uploadVerdict() calls it
// again for the next. A file that cannot go out sets the status and is skipped, so the rest still
// get their turn. The run finishes once the list is empty.
void TerminalClient::submitNext()
{
    while (!m_files.isEmpty()) {
        const QString path = m_files.takeFirst();
        m_current = path;
        const QFileInfo info(path);
        if (!info.isFile()) {
            complain(QStringLiteral("%1: %2").arg(path, info.isDir() ? QStringLiteral("a folder, not a file")
                                                                      : QStringLiteral("no such file")));
            m_status = ExitRefused;
            continue;
        }
        // The server gets the name without its folders, and the listing is searched for that same
        // name, while the upload reads from the full path.
        const QByteArray bareName = wire::bareFileName(QFile::encodeName(path));
        if (!listedRow(bareName, true).isEmpty() && !m_request.yes) {
            const QString question = QStringLiteral("%1 is already handed in for %2; replace it?")
                                         .arg(shown(bareName), m_request.arguments.first());
            // The terminal test comes first, so a script without --yes gets a refusal at once and
            // its standard input is not read for an answer. While askYes() waits, it blocks the
            // event loop, and no session signal is handled.
            if (!inputIsTerminal() || !askYes(question)) {
                complain(QStringLiteral("%1: not handed in; it would replace the one handed in (--yes replaces it)")
                             .arg(path));
                m_status = ExitRefused;
                continue;
            }
        }
        // Made before startUpload(), so that progress reported from within that call already has a
        // bar to go to. When the upload does not start, the bar is taken away again below.
        m_bar = std::make_unique<ProgressBar>(shown(bareName));
        switch (m_session.startUpload(path, bareName)) {
        case client::UploadRefusal::None:
            return; // the verdict comes
        case client::UploadRefusal::Unreadable:
            complain(QStringLiteral("%1: cannot be read").arg(path));
            break;
        case client::UploadRefusal::TooLarge:
            complain(QStringLiteral("%1: too large to hand in here; the most is %2 bytes").arg(path).arg(m_session.uploadLimit()));
            break;
        }
        m_bar.reset();
        m_status = ExitRefused;
    }
    finish(m_status);
}

// One line, the server's words with it where it means them to be read.
void TerminalClient::uploadVerdict(const QByteArray &line, bool putRefused)
{
    // Removing the bar blanks its line, so this has to come before any message is written, or the
    // text would land on top of the bar.
    m_bar.reset();
    const bool taken = !putRefused && line.startsWith(".OK");
    const QString reason = m_session.reasonOf(line);
    const QString name = QFileInfo(m_current).fileName();
    if (taken) {
        say(QStringLiteral("%1: handed in for %2").arg(name, shown(m_session.currentClass()))
            + (reason.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(reason)));
    } else {
        say(QStringLiteral("%1: refused").arg(name) + (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason));
        m_status = ExitRefused;
    }
    // The signed receipt is reported apart from the verdict, and a receipt that was not kept
    // leaves the exit status alone. When the session has neither a kept receipt nor a problem to
    // tell, nothing is printed.
    if (!m_session.signedReceiptKept().isEmpty())
        say(QStringLiteral("  signed receipt kept: %1").arg(m_session.signedReceiptKept()));
    else if (!m_session.signedReceiptProblem().isEmpty())
        complain(QStringLiteral("%1: the server's receipt was not kept: %2").arg(name, m_session.signedReceiptProblem()));
    submitNext();
}

void TerminalClient::fetch()
{
    const QByteArray name = m_request.arguments.at(1).toLocal8Bit();
    // The name must match exactly, as this row also supplies the size that the progress is
    // measured against.
    const QByteArray row = listedRow(name, false);
    if (row.isEmpty()) {
        complain(QStringLiteral("%1 has no file %2").arg(m_request.arguments.first(), shown(name)));
        finish(ExitRefused);
        return;
    }
    // Where it goes: the bare name in this folder, or the path given (a folder: into it).
    QString path = m_request.arguments.size() > 2 ? m_request.arguments.at(2) : shown(wire::bareFileName(name));
    // A folder is turned into a file path before the check for an existing file, so the check
    // looks at the final target. "fetch CS101 essay.txt out", with out being a folder, looks for
    // out/essay.txt.
    if (QFileInfo(path).isDir())
        path = QDir(path).filePath(shown(wire::bareFileName(name)));
    if (QFileInfo::exists(path) && !m_request.force) {
        complain(QStringLiteral("%1 is there already; --force writes over it").arg(path));
        finish(ExitRefused);
        return;
    }
    m_current = path;
    bool known = false;
    // A size field that is no number passes 0 on; the fetch goes ahead all the same.
    const qint64 size = wire::rowField(row, wire::RowField::Size).toLongLong(&known);
    m_bar = std::make_unique<ProgressBar>(shown(name));
    // A false result means that no download has begun, so the failure is reported and the run
    // finished here and not in downloadEnded().
    if (!m_session.startDownload(name, path, known ? size : 0)) {
        m_bar.reset();
        complain(QStringLiteral("%1 cannot be written").arg(path));
        finish(ExitRefused);
    }
}

void TerminalClient::downloadEnded(client::DownloadEnd end)
{
    m_bar.reset();
    // Saved is the one good end and returns from its case. The others print their reason and share
    // the finish below, with status 1.
    switch (end) {
    case client::DownloadEnd::Saved:
        say(QStringLiteral("%1: fetched, %2 bytes").arg(m_current).arg(m_session.bytesReceived()));
        finish(ExitDone);
        return;
    case client::DownloadEnd::ServerError:
        complain(QStringLiteral("the server could not send %1").arg(m_request.arguments.at(1)));
        break;
    case client::DownloadEnd::BadData:
        complain(QStringLiteral("what came is no file data; %1 is as it was").arg(m_current));
        break;
    case client::DownloadEnd::WriteError:
        complain(QStringLiteral("%1 could not be written; it is as it was").arg(m_current));
        break;
    case client::DownloadEnd::NotSaved:
        complain(QStringLiteral("what came did not check out; %1 is as it was").arg(m_current));
        break;
    }
    finish(ExitRefused);
}

void TerminalClient::remove()
{
    const QByteArray name = m_request.arguments.at(1).toLocal8Bit();
    m_current = shown(name);
    // Checked before the question, so nobody is asked to confirm deleting a file that is not
    // listed.
    if (listedRow(name, false).isEmpty()) {
        complain(QStringLiteral("%1 has no file %2").arg(m_request.arguments.first(), m_current));
        finish(ExitRefused);
        return;
    }
    if (!m_request.yes) {
        const QString question = QStringLiteral("Delete %1 from %2?").arg(m_current, m_request.arguments.first());
        if (!inputIsTerminal() || !askYes(question)) {
            complain(QStringLiteral("%1: not deleted (--yes deletes without asking)").arg(m_current));
            finish(ExitRefused);
            return;
        }
    }
    // The outcome arrives as deleted or deleteRefused, and those handlers finish the run.
    m_session.deleteFile(name);
}

// A session that is logged in says goodbye (CLOSE) and waits a while for the server to end
// it; any other ends at once.
void TerminalClient::finish(int status)
{
    // Several signals may report the same end, for instance an error and then the disconnect. The
    // first call decides; later ones must not log out twice or change the status.
    if (m_finishing)
        return;
    m_finishing = true;
    // Takes the worse of the two, which works because the codes rise with severity: a 1 left by a
    // refused file survives a later finish(ExitDone).
    m_status = std::max(m_status, status);
    // A failure may be reported while open() is still running, before exec() has entered the loop,
    // and quitting a loop that does not run yet has no effect. The zero timer puts the quit off
    // until the loop is turning.
    if (!m_session.isUp()) {
        QTimer::singleShot(0, &m_loop, &QEventLoop::quit);
        return;
    }
    // A logout fits in only when the session is waiting for no answer; in the middle of an
    // exchange the connection is dropped. Neither way quits the loop here: that is left to the
    // disconnected handler.
    if (m_loggedIn && m_session.awaiting() == awNothing) {
        m_session.logOut();
        QTimer::singleShot(CloseWaitMs, this, [this] { m_session.drop(); });
        return;
    }
    m_session.drop();
}

// verify: the receipt's signature (RECEIPT.sig beside it) against the course's keys, and
// what the receipt says, so that a student can compare its SHA-256 with sha256sum's.
int verifyReceipt(const Request &request)
{
    const QString path = request.arguments.first();
    // The keys come from the option or from the settings files, which parse() has merged by now.
    // Lacking or unreadable keys count as bad usage, since they say nothing about the receipt.
    if (request.settings.AllowedSigners.isEmpty()) {
        complain(QStringLiteral("verify needs the course's published keys: --allowed-signers FILE, or AllowedSigners= "
                                "in the settings"));
        return ExitUsage;
    }
    QString why;
    const std::optional<QList<sshsig::AllowedSigner>> signers =
        receipts::readAllowedSigners(request.settings.AllowedSigners, &why);
    if (!signers) {
        complain(why);
        return ExitUsage;
    }
    QFile text(path);
    QFile signature(path + QStringLiteral(".sig"));
    constexpr qint64 MostRead = 64 * 1024; // a receipt is well under 2 KB
    // The signature is not opened when the text fails to open, so text.isOpen() shows which of the
    // two the error belongs to. Each file is read up to 65536 bytes and no further.
    if (!text.open(QIODevice::ReadOnly) || !signature.open(QIODevice::ReadOnly)) {
        complain(QStringLiteral("%1: %2").arg(text.isOpen() ? signature.fileName() : path,
                                              text.isOpen() ? signature.errorString() : text.errorString()));
        return ExitRefused;
    }
    const std::optional<wire::ReceiptFacts> facts =
        receipts::checkSignedReceipt(text.read(MostRead), signature.read(MostRead), &*signers, nullptr, &why);
    if (!facts) {
        complain(QStringLiteral("%1: not a good receipt: %2").arg(path, why));
        return ExitRefused;
    }
    say(QStringLiteral("%1: good receipt %2 of %3").arg(path).arg(facts->sequence).arg(shown(facts->server)));
    // "CS101/essay.txt of ada: accepted at ...": the verdict on whose hand-in, and when.
    say(QStringLiteral("  %1/%2 of %3: %4 at %5 %6")
            .arg(shown(facts->className), shown(facts->fileName),
                 shown(facts->user) + (facts->team.isEmpty() ? QString() : QStringLiteral(" (team %1)").arg(shown(facts->team))),
                 facts->accepted ? QStringLiteral("accepted") : QStringLiteral("refused"),
                 facts->time.toString(Qt::ISODateWithMs), shown(facts->zone)));
    if (!facts->text.isEmpty())
        say(QStringLiteral("  ") + (facts->accepted ? QStringLiteral("note: ") : QStringLiteral("reason: ")) + shown(facts->text));
    // The size is optional, and the line with the checksum is left out when the receipt has none.
    if (facts->size)
        say(QStringLiteral("  %1 bytes, sha256 %2").arg(*facts->size).arg(shown(facts->sha256)));
    return ExitDone;
}

} // namespace

// The command has to come right after the program's name; with an option in front of it, the
// answer is false. The size is tested first because at(1) needs a second element.
bool isTerminalCommand(const QStringList &arguments)
{
    return arguments.size() > 1 && Commands.contains(arguments.at(1));
}

int run(const QStringList &arguments)
{
    std::variant<Request, int> parsed = parse(arguments);
    if (const int *status = std::get_if<int>(&parsed))
        return *status;
    Request &request = std::get<Request>(parsed);
    // Handled before the user name and password are asked for, since checking a receipt needs
    // neither of them and no connection.
    if (request.command == u"verify")
        return verifyReceipt(request);
    if (request.user.isEmpty()) {
        if (!inputIsTerminal()) {
            complain(QStringLiteral("--user NAME is needed where there is no terminal to ask"));
            return ExitUsage;
        }
        const std::optional<QByteArray> user = askLine(QStringLiteral("User name: "), false);
        if (!user || user->isEmpty())
            return ExitUsage;
        request.user = *user;
    }
    // Comes before the request is moved into the client, because the prompt uses its user name and
    // the password file its path. The connection is opened after that, so no server is kept
    // waiting while someone types.
    std::optional<QByteArray> password = readPassword(request);
    if (!password)
        return ExitUsage;
    TerminalClient client(std::move(request), std::move(*password));
    return client.exec();
}

} // namespace terminal
