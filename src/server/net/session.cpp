// What a client sends, one line at a time, each ended by CR LF, and what it gets back:
//
//   session   = user-line password-line *command
//   login     : ".OK", the full name, the classes joined by ",", ".OK"; or, after a delay,
//               one ".ERROR" line (the same for a wrong user and a wrong password) and the close
//   command   = "SYNC" / "#SYNC"       -> ".SYNC"
//             / "CLASS " class         -> ".OK" / ".ERROR reason"
//             / "CLASS-TIMES" [" " class] -> ".OK" times / ".ERROR reason" (announced as
//                                          class-times=1; wire/classtimes.h)
//             / "RECEIPT"              -> ".OK" count, then the signed receipt of the
//                                          last verdict on a hand-in / ".ERROR reason"
//                                          (announced as receipts=sshsig with a signing
//                                          key; wire/signedreceipt.h)
//             / "DIR"                  -> *listing-line ".OK"
//             / "PUT " name            -> ".OK" upload / ".ERROR reason"
//             / "PUT-STREAM " name upload -> ".OK" then the verdict / the refusal once the
//                                          upload has ended: ".ERROR reason" (announced
//                                          as send-ahead=1, and only then known)
//             / "GET " name            -> *data-line end-line / ".ERROR reason"
//             / "DELETE " name         -> ".OK" / ".ERROR reason"
//             / "CLOSE"                -> the server closes
//             / receipt                -> nothing, ever
//             / anything else          -> ".ERROR unknown command"
//   upload    = *( data-line / "#SYNC" ) end-line         read by UploadReceiver
//               each "#SYNC" -> ".SYNC"; after the end line the verdict ".OK" / ".OK note"
//               / ".ERROR reason": the note says that the hand-in was late and what the
//               class's check said of it, the reason why it was refused
//   data-line = an even number of hexadecimal digits, at most 64; only the last may be short
//   end-line  = ".END " size " " sum     decimal; sum = all bytes added modulo 65536
//   receipt   = ".OK" *byte              the client's ".OK size sum " after a download
//
// The greeting line the server sends on connect is skipped by a plain client; ours reads the
// announcement at its end (wire/announcement.h). No "#SYNC" is needed: the upload is read a
// turn's lines at a time, whatever the client sends at once.
#include "server/net/session.h"

#include "server/common/logtext.h"
#include "server/common/wipe.h"
#include "server/storage/quota.h"
#include "server/storage/verdictjournal.h"
#include "wire/announcement.h"
#include "wire/classtimes.h"
#include "wire/hexcodec.h"
#include "wire/signedreceipt.h"

#include <QFile>
#include <QHostAddress>
#include <QScopeGuard>

#include <algorithm>

namespace server {

namespace {

using wire::BytesPerLine;
// A download is read from disk in blocks of whole lines of data, each no larger than what
// fits under the output high-water mark as text, so any file streams in bounded memory. A
// block's text goes to the client in one write.
constexpr qint64 DownloadBlock = ConnectionMemory::DownloadBlock;
static_assert(DownloadBlock % BytesPerLine == 0);
constexpr qint64 HexLineSize = 2 * BytesPerLine + 2;

} // namespace

struct Session::Outgoing
{
    QByteArray name;
    QFile file;
    qint64 size = 0;
    quint16 sum = 0;
    QByteArray block; // kept from one block to the next, so that none costs an allocation
    QByteArray text;
};

Session::Session(Connection *socket, Accounts &accounts, PasswordChecker &passwords, SessionSlots &sessionSlots,
                 const Storage &storage, BackgroundWork &storageWork, const ServerConfig &config, QObject *parent)
    : QObject(parent),
      m_socket(socket),
      m_accounts(accounts),
      m_passwords(passwords),
      m_slots(sessionSlots),
      m_storage(storage),
      m_storageWork(storageWork),
      m_config(config),
      m_address(socket->peerAddress()),
      m_peer(socket->peerName())
{
    m_socket->setParent(this);
    connect(m_socket, &Connection::readyRead, this, &Session::onReadyRead);
    connect(m_socket, &Connection::inputEnded, this, &Session::onInputEnded);
    connect(m_socket, &Connection::bytesWritten, this, &Session::onBytesWritten);
    connect(m_socket, &Connection::disconnected, this, &Session::onDisconnected);

    m_idleTimer.setSingleShot(true);
    m_idleTimer.setInterval(m_config.idleTimeout);
    connect(&m_idleTimer, &QTimer::timeout, this, &Session::onIdleTimeout);
    // From the connect, whatever the client sends meanwhile: trickling bytes keeps a
    // connection from being idle, not from logging in.
    m_loginTimer.setSingleShot(true);
    m_loginTimer.setInterval(m_config.loginTimeout);
    connect(&m_loginTimer, &QTimer::timeout, this, &Session::onLoginTimeout);
    m_uploadTimer.setSingleShot(true);
    m_uploadTimer.setInterval(m_config.maxUploadTime);
    connect(&m_uploadTimer, &QTimer::timeout, this, &Session::onUploadTimeout);
}

Session::~Session()
{
    wipe(m_userLine);
}

void Session::start(bool logConnect)
{
    restartIdleTimer();
    // The deadline counts from the connect, the wait for a balancer's header included.
    const std::chrono::milliseconds waited(m_socket->msecsSinceOpened());
    m_loginTimer.start(std::max(m_config.loginTimeout - waited, std::chrono::milliseconds::zero()));
    m_unlogged = !logConnect;
    if (logConnect)
        log("connected");
    constexpr char Greeting[] = "Parvel hand-in server ready";
    send(m_config.announceExtensions
             ? wire::announcedGreeting(Greeting, m_config.announcement())
             : QByteArray(Greeting));
}

void Session::onReadyRead()
{
    restartIdleTimer();
    processInput();
}

void Session::onInputEnded()
{
    processInput();
}

void Session::onBytesWritten()
{
    // A client reading a long download is busy, not silent; a stopped timer stays stopped.
    if (m_idleTimer.isActive())
        restartIdleTimer();
    if (m_flushing)
        return; // written by flushReplies(), whose caller is doing the work that would follow
    if (m_state == State::Sending)
        pumpDownload();
    else
        processInput(); // the lines left unread while the replies piled up
}

void Session::abort(const QByteArray &reason)
{
    if (m_closeReason.isEmpty())
        m_closeReason = reason;
    m_socket->abort();
    onDisconnected(); // in case the socket was not connected any more
}

void Session::onLoginTimeout()
{
    closeConnection("no login within " + QByteArray::number(m_config.loginTimeout.count() / 1000.0)
                    + " s");
}

// The upload is dropped, and the client still paced to its end line, where the refusal is
// its verdict: a client waiting for ".SYNC" would not see a reply sent now.
void Session::onUploadTimeout()
{
    if (!m_incoming)
        return;
    const QByteArray limit = QByteArray::number(m_uploadTimer.intervalAsDuration().count() / 1000.0);
    logFile("PUT", m_incoming->name(), "abandoned: not whole within " + limit + " s of its PUT");
    m_incoming->abandon(QStringLiteral("the upload was not whole within %1 s of its PUT").arg(QString::fromLatin1(limit)));
}

void Session::onIdleTimeout()
{
    if (m_state == State::Closing) {
        m_socket->abort(); // the peer does not even take what is left to send
        return;
    }
    closeConnection("idle timeout");
}

Session::LineHandler Session::lineHandler() const
{
    switch (m_state) {
    case State::User:
    case State::Password:
        return &Session::handleCredential;
    case State::Ready:
        return &Session::handleCommand;
    case State::Receiving:
        return &Session::handleUploadLine;
    case State::Checking:
    case State::LoginRefused:
    case State::Judging:
    case State::Storing:
    case State::Sending:
    case State::Closing:
        break;
    }
    return nullptr;
}

void Session::processInput()
{
    if (m_inProcessInput)
        return; // a handler that ends a wait inside the loop: the loop goes on by itself
    m_inProcessInput = true;
    int handled = 0;
    for (;;) {
        const LineHandler handler = lineHandler();
        if (!handler)
            break;
        // A client that does not read its replies gets no more of them until it does.
        if (m_socket->bytesToWrite() >= m_config.outputHighWater) {
            flushReplies();
            if (m_socket->bytesToWrite() >= m_config.outputHighWater)
                break;
        }
        if (handled == m_config.linesPerTurn) {
            yieldTurn();
            break;
        }
        QByteArray line;
        if (m_input.takeLine(line)) {
            // The password line is checked from a copy of the checker's own, and every copy
            // here is wiped once it is handed over; so is the user line, which may be a
            // password typed into the wrong field.
            const bool secret = m_state == State::User || m_state == State::Password;
            const auto forget = qScopeGuard([&] {
                if (secret) {
                    wipe(line);
                    m_input.wipeTaken();
                }
            });
            if (line.size() > m_config.maxLineLength) {
                closeConnection("line too long");
                break;
            }
            ++handled;
            (this->*handler)(line);
            continue;
        }
        if (m_input.pendingSize() > m_config.maxLineLength) {
            closeConnection("line too long");
            break;
        }
        if (m_socket->bytesAvailable() <= 0) {
            // Every line the client sent has been handled: if it sends no more, we are done.
            if (m_socket->inputHasEnded())
                closeConnection({});
            break;
        }
        QByteArray piece = m_socket->read(ConnectionMemory::InputPiece);
        m_input.append(piece);
        if (m_state == State::User || m_state == State::Password)
            wipe(piece); // it may hold the password
    }
    m_inProcessInput = false;
    flushReplies(); // the replies of the whole turn in one write
}

bool Session::caughtUp() const
{
    switch (m_state) {
    case State::Checking:
    case State::LoginRefused:
    case State::Judging:
    case State::Storing:
    case State::Sending:
        return false;
    case State::Closing:
        return true;
    case State::User:
    case State::Password:
    case State::Ready:
    case State::Receiving:
        break;
    }
    return !m_turnYielded && !m_input.hasLine() && m_socket->bytesAvailable() == 0;
}

qint64 Session::memoryHeld() const
{
    qint64 held = m_socket->memoryHeld() + m_input.capacity();
    if (m_outgoing)
        held += m_outgoing->block.capacity() + m_outgoing->text.capacity();
    if (m_incoming && m_state != State::Storing)
        held += m_incoming->memoryHeld(); // a worker's while it commits
    return held;
}

void Session::yieldTurn()
{
    if (m_turnYielded)
        return;
    m_turnYielded = true;
    // A queued call runs after the sockets that are ready now have been served.
    QMetaObject::invokeMethod(this, [this] {
        m_turnYielded = false;
        processInput();
    }, Qt::QueuedConnection);
}

void Session::handleCredential(const QByteArray &line)
{
    if (m_state == State::User) {
        m_userLine = QByteArray(line.constData(), line.size()); // its own, for `line` is wiped
        m_state = State::Password;
        return;
    }
    if (const Result<> reloaded = m_accounts.reloadIfChanged(); !reloaded)
        log("users file not reloaded, the old accounts stay: " + logText(reloaded.error().toUtf8(), -1));
    m_state = State::Checking;
    m_passwordArrived.start();
    const bool queued = m_passwords.check(CheckRequest{
        .address = m_socket->peerAddress(),
        .user = QByteArray(m_userLine.constData(), m_userLine.size()), // the checker's own, wiped by it
        .password = QByteArray(line.constData(), line.size()),          // the same
        .requester = this,
        // A client that has gone while its check waited cannot read the answer.
        .wanted = [this] { return !m_socket->peerHasGone(); },
        .done = [this](const CheckAnswer &answer) { finishLogin(answer); },
        .dropped = [this] { abort("gone before its password was checked"); },
    });
    if (!queued)
        closeConnection("too many logins waiting from this address");
}

void Session::finishLogin(const CheckAnswer &answer)
{
    if (m_state != State::Checking)
        return; // the connection is closing
    m_account = answer.account;
    if (!m_account) {
        // A user line that names nobody may well be a password typed into the wrong field.
        const bool known = m_accounts.find(m_userLine);
        if (!answer.couldNotCheck.isEmpty()) {
            // The course's trouble, not the student's failure: a line of its own.
            log((known ? "login not checked for user \"" + logText(m_userLine) + "\": " : QByteArray("login not checked: "))
                + logText(answer.couldNotCheck.toUtf8()));
        } else {
            log(known ? "login failed for user \"" + logText(m_userLine) + '"' : QByteArray("login failed: unknown user"));
        }
        wipe(m_userLine);
        m_state = State::LoginRefused;
        // The same moment for every refusal, whatever kind of account it names, unless its
        // check took longer than that.
        const auto left = std::max<qint64>(0, m_config.failedLoginDelay.count() - m_passwordArrived.elapsed());
        QTimer::singleShot(std::chrono::milliseconds(left), this, &Session::refuseLogin);
        return;
    }
    wipe(m_userLine);
    m_imposedWait += std::chrono::milliseconds(m_passwordArrived.elapsed());
    if (!m_slots.logIn(m_address, m_account->user)) {
        const QByteArray most = QByteArray::number(m_config.maxSessionsPerUser);
        log("login refused: " + most + " sessions of this user are open");
        send(".ERROR you have " + most + " sessions open, the most allowed; log out of one and try again");
        m_account.reset();
        closeConnection("too many sessions");
        return;
    }
    m_accountsGeneration = m_accounts.generation();
    if (std::exchange(m_unlogged, false))
        emit logLine(m_peer + " - connected");
    m_loginTimer.stop();
    m_class = m_account->classes.first();
    m_state = State::Ready;
    // Beside a TLS listener, a login of plain text is worth telling apart.
    const bool plainBesideTls = m_config.tls && !m_socket->isEncrypted();
    log("logged in (" + logText(m_account->fullName) + ')' + (plainBesideTls ? " over plain text" : ""));
    send(".OK\r\n" + m_account->fullName + "\r\n" + m_account->classes.join(',') + "\r\n.OK");
    processInput(); // the lines sent behind the password
}

void Session::refuseLogin()
{
    send(".ERROR wrong user name or password");
    closeConnection("login failed");
}

void Session::handleCommand(const QByteArray &line)
{
    // Any ".OK" line is a receipt, due or not. Answering it would hand the client a reply
    // that it takes for the answer to its next command.
    if (line.startsWith(".OK")) {
        takeReceipt(line);
        return;
    }
    noteMissingReceipt();
    accountsChanged();
    if (m_state == State::Closing)
        return;

    const qsizetype blank = line.indexOf(' ');
    const QByteArray word = blank < 0 ? line : line.first(blank);
    const QByteArray argument = blank < 0 ? QByteArray() : line.sliced(blank + 1);
    if (line == "SYNC" || line == "#SYNC")
        send(".SYNC");
    else if (line == "DIR")
        sendListing();
    else if (line == "CLOSE")
        closeConnection("closed by the client");
    else if (word == "CLASS")
        changeClass(argument);
    else if (word == "PUT")
        startPlainUpload(argument);
    else if (word == "PUT-STREAM" && m_config.announceExtensions)
        startStreamedUpload(argument);
    else if (word == "CLASS-TIMES" && m_config.announceExtensions)
        sendClassTimes(argument);
    else if (line == "RECEIPT" && m_config.announceExtensions && m_config.receipts)
        sendSignedReceipt();
    else if (word == "GET")
        startDownload(argument);
    else if (word == "DELETE")
        removeFile(argument);
    else
        send(".ERROR unknown command");
}

void Session::changeClass(const QByteArray &name)
{
    if (!m_account->classes.contains(name)) {
        send(".ERROR no such class");
        return;
    }
    m_class = name;
    send(".OK");
}

// CLASS with the times of the class in its answer (wire/classtimes.h); without a name, the
// times of the current class.
void Session::sendClassTimes(const QByteArray &name)
{
    if (!name.isEmpty()) {
        if (!m_account->classes.contains(name)) {
            send(".ERROR no such class");
            return;
        }
        m_class = name;
    }
    ClassesFile *classes = m_config.classes;
    wire::ClassTimes times;
    times.serverNow = serverNow();
    if (classes) {
        if (const Result<> reloaded = classes->reloadIfChanged(); !reloaded)
            log("classes file not read again, the old deadlines stay: " + reloaded.error().toUtf8());
        if (const std::optional<ClassesFile::Deadline> deadline = classes->deadline(m_class, m_account->user)) {
            times.closes = deadline->closes;
            times.zone = ClassesFile::zoneOf(deadline->closes);
            times.lateUntil = deadline->lateUntil;
        }
        if (const std::optional<LateDayAccount> account = lateDayAccount()) {
            const Result<SpentDays> spent = readSpentDays(m_storage, *account);
            times.lateDays = classes->lateDays(m_class)->days;
            times.lateDaysLeft = std::max(0, times.lateDays - (spent ? totalOf(*spent) : 0));
        }
        times.team = classes->teamOf(m_class, m_account->user);
    }
    send(".OK" + wire::classTimesItems(times));
}

void Session::sendListing()
{
    if (refusedNotEnrolled("DIR", {}))
        return;
    QByteArray text;
    for (const StoredFile &file : m_storage.list(m_class, owner()))
        text += listingLine(file) + "\r\n";
    send(text + ".OK");
}

void Session::startUpload(const QByteArray &name)
{
    if (refusedBadName("PUT", name) || refusedNotEnrolled("PUT", name))
        return;
    // Judged again when the upload is whole, which is what counts; refused now, it costs the
    // student no upload.
    if (admit(Change::Put, "PUT", name) == Admission::Closed || refusedAtLimit("PUT", name))
        return;
    // Checked again at the end with the real size: room now is what an empty file needs.
    if (const Result<> roomNow = checkQuota(m_storage.list(m_class, owner()), m_class, name, 0, m_config.quota);
        !roomNow) {
        logFile("PUT", name, "refused: " + roomNow.error().toUtf8());
        send(".ERROR " + roomNow.error().toUtf8());
        return;
    }
    Result<std::unique_ptr<Upload>> file = m_storage.beginUpload(m_class, owner(), name);
    if (!file) {
        logFile("PUT", name, "refused: " + file.error().toUtf8());
        send(".ERROR the server cannot store files now");
        return;
    }
    m_incoming = std::make_shared<UploadReceiver>(name, std::move(*file), m_config.maxUpload,
                                                  [this, name](qint64 size, Upload &file) {
                                                      return admitWholeUpload(name, size, file);
                                                  });
    m_incoming->holdBeforeCommit(); // for the class's check, and the limit of hand-ins
    m_state = State::Receiving;
    m_uploadTimer.start();
    send(".OK");
}

QByteArray Session::beginUpload(const QByteArray &name)
{
    QByteArray reply;
    m_heldReply = &reply;
    startUpload(name);
    m_heldReply = nullptr;
    return reply;
}

void Session::startPlainUpload(const QByteArray &name)
{
    const QByteArray reply = beginUpload(name);
    if (m_state == State::Receiving)
        send(reply); // ".OK"
    else if (!reply.isEmpty())
        sendVerdict(name, reply, std::nullopt);
}

// The stream follows its PUT without waiting for ".OK": a refusal is held until the stream
// has been read to its end line, which then gets it as its verdict, the one answer.
void Session::startStreamedUpload(const QByteArray &name)
{
    const QByteArray reply = beginUpload(name);
    if (m_state == State::Receiving) {
        send(reply); // ".OK"
        return;
    }
    QByteArrayView reason = reply;
    if (reason.startsWith(".ERROR "))
        reason = reason.sliced(7);
    m_incoming = std::make_shared<UploadReceiver>(name, nullptr, m_config.maxUpload);
    m_incoming->abandon(QString::fromUtf8(reason));
    m_refusedAtPut = true; // logged already
    m_state = State::Receiving;
    m_uploadTimer.start();
}

Result<> Session::admitWholeUpload(const QByteArray &name, qint64 size, Upload &file)
{
    m_check.reset();
    m_checkNote.clear();
    accountsChanged();
    if (m_state == State::Closing)
        return Failure{QStringLiteral("the account was removed")};
    if (!m_account->classes.contains(m_class))
        return Failure{QStringLiteral("you are no longer enrolled in %1").arg(QString::fromUtf8(m_class))};
    m_uploadLateness = Lateness();
    m_lateNote.clear();
    if (ClassesFile *classes = m_config.classes) {
        if (const Result<> reloaded = classes->reloadIfChanged(); !reloaded)
            log("classes file not read again, the old deadlines stay: " + reloaded.error().toUtf8());
        m_uploadLateness = lateness(Change::Put);
        switch (m_uploadLateness.admission) {
        case Admission::Closed:
            return Failure{QString::fromUtf8(m_uploadLateness.refusal)};
        case Admission::Late:
            logFile("PUT", name, "late: " + classes->closedText(m_class, m_account->user)
                                     + (m_uploadLateness.daysNeeded > 0
                                            ? ", " + QByteArray::number(m_uploadLateness.daysNeeded) + " days after it"
                                            : QByteArray()));
            file.markLate();
            // Told to every client: a plain one reads only the ".OK". The late days it takes,
            // and a check's note, are added to it once it is stored (handincheck.cpp).
            m_lateNote = "late: " + classes->closedText(m_class, m_account->user);
            m_incoming->setNote(m_lateNote);
            break;
        case Admission::Open:
            break;
        }
        m_check = classes->check(m_class);
    }
    // Before the check, which need not run for a hand-in that cannot be stored anyway: another
    // session of the student may have taken the last one meanwhile.
    if (const std::optional<QByteArray> usedUp = submissionsUsedUp())
        return Failure{QString::fromUtf8(*usedUp)};
    return checkQuota(m_storage.list(m_class, owner()), m_class, name, size, m_config.quota);
}

void Session::handleUploadLine(const QByteArray &line)
{
    switch (m_incoming->takeLine(line)) {
    case UploadReceiver::Reply::Nothing:
        break;
    case UploadReceiver::Reply::Sync:
        send(".SYNC");
        break;
    case UploadReceiver::Reply::Whole:
        judgeUpload();
        break;
    case UploadReceiver::Reply::Verdict:
        finishUpload();
        break;
    }
}

void Session::finishUpload()
{
    const std::shared_ptr<UploadReceiver> in = std::move(m_incoming);
    m_uploadTimer.stop();
    m_state = State::Ready;
    m_imposedWait += in->lockWaited();
    if (!in->storageFault().isEmpty())
        logFile("PUT", in->name(), "failed: " + in->storageFault().toUtf8());
    const Result<qint64> verdict = in->verdict();
    if (!verdict) {
        if (!std::exchange(m_refusedAtPut, false))
            logFile("PUT", in->name(), "refused: " + verdict.error().toUtf8());
        sendVerdict(in->name(), ".ERROR " + verdict.error().toUtf8(), in->received());
        return;
    }
    logFile("PUT", in->name(), "stored, " + QByteArray::number(*verdict) + " bytes, sha256 " + in->sha256());
    for (const DroppedVersion &dropped : in->droppedVersions())
        logFile("PUT", dropped.version.name, dropped.logText());
    sendVerdict(in->name(), in->note().isEmpty() ? QByteArray(".OK") : ".OK " + in->note(), in->received());
}

// The verdict waits for its line in the class's journal of verdicts (verdictjournal.h), which
// the staff page reads, and with a signing key for its receipt: numbered by the root's count,
// which another server may hold a moment. Both on a storage worker. So the receipt is there
// for the RECEIPT that a client sends right behind its upload.
void Session::sendVerdict(const QByteArray &name, const QByteArray &line,
                          const std::optional<UploadReceiver::Received> &received)
{
    m_signedReceipt.reset();
    const bool byCheck = std::exchange(m_judgedByCheck, false);
    if (m_state == State::Closing) {
        send(line);
        return;
    }
    wire::ReceiptFacts facts;
    facts.time = serverNow();
    facts.zone = ClassesFile::zoneOf(facts.time);
    facts.user = m_account->user;
    if (const Owner folder = owner(); folder.isTeam)
        facts.team = folder.name;
    facts.className = m_class;
    facts.fileName = name;
    if (received) {
        facts.size = received->size;
        facts.sha256 = received->sha256;
    }
    facts.accepted = line.startsWith(".OK");
    facts.text = line.sliced(facts.accepted ? 3 : 6).trimmed(); // the note, or the reason
    const JournalEntry entry{facts.time, facts.user,     facts.team, facts.fileName, facts.size,
                             facts.sha256, facts.accepted, byCheck,  facts.text};
    const ReceiptSigner *signer = m_config.receipts;
    changeStorage([this, signer, storage = &m_storage, facts, entry, name, line]() -> AfterChange {
        const Result<> journaled = appendToJournal(*storage, facts.className, entry);
        std::optional<Result<ReceiptSigner::Signed>> issued;
        if (signer)
            issued = signer->issue(*storage, facts);
        return [this, name, line, journaled, issued = std::move(issued)] {
            if (!journaled)
                logFile("PUT", name, "not in the journal of verdicts: " + journaled.error().toUtf8());
            if (issued && *issued) {
                logFile("PUT", name, "receipt " + QByteArray::number((*issued)->sequence) + ", sha256 " + (*issued)->sha256);
                m_signedReceipt = **issued;
            } else if (issued) {
                logFile("PUT", name, "no receipt: " + issued->error().toUtf8());
            }
            send(line);
        };
    });
}

void Session::sendSignedReceipt()
{
    if (!m_signedReceipt) {
        send(".ERROR no receipt: this session has had no verdict on a hand-in since the last one, or it could "
             "not be signed");
        return;
    }
    send(wire::receiptReply(m_signedReceipt->text, m_signedReceipt->signature));
}

void Session::startDownload(const QByteArray &name)
{
    if (refusedBadName("GET", name) || refusedNotEnrolled("GET", name))
        return;
    auto out = std::make_unique<Outgoing>();
    out->name = name;
    Result<Fd> opened = m_storage.openFile(m_class, owner(), name); // never through a link
    if (!opened || !out->file.open(opened->release(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        logFile("GET", name, "refused: no such file");
        send(".ERROR no such file");
        return;
    }
    out->block.resize(DownloadBlock);
    m_outgoing = std::move(out);
    m_state = State::Sending;
    pumpDownload();
}

void Session::pumpDownload()
{
    while (m_state == State::Sending && m_socket->bytesToWrite() < m_config.outputHighWater) {
        Outgoing &out = *m_outgoing;
        const qint64 roomInLines = (m_config.outputHighWater - m_socket->bytesToWrite()) / HexLineSize;
        const qint64 wanted = std::clamp<qint64>(roomInLines, 1, DownloadBlock / BytesPerLine) * BytesPerLine;
        const qint64 count = out.file.read(out.block.data(), wanted);
        if (count < 0) {
            // The client takes this as the download's error line.
            logFile("GET", out.name, "failed: " + out.file.errorString().toUtf8());
            send(".ERROR the server could not read the file");
            finishDownload();
            return;
        }
        if (count == 0) {
            logFile("GET", out.name, "sent, " + QByteArray::number(out.size) + " bytes");
            m_receiptDue = wire::TransferFigures{out.size, out.sum};
            m_receiptFile = out.name;
            send(wire::endLine(out.size, out.sum));
            finishDownload();
            return;
        }
        const QByteArrayView bytes(out.block.constData(), count);
        out.text.resize(0);
        out.text.reserve(count / BytesPerLine * HexLineSize + HexLineSize);
        wire::appendHexLines(out.text, bytes);
        out.sum = wire::addToByteSum(out.sum, bytes);
        out.size += count;
        m_socket->write(out.text);
    }
}

void Session::finishDownload()
{
    m_outgoing.reset();
    m_state = State::Ready;
    processInput(); // the lines that waited behind the download
}

void Session::removeFile(const QByteArray &name)
{
    if (refusedBadName("DELETE", name) || refusedNotEnrolled("DELETE", name)
        || admit(Change::Delete, "DELETE", name) == Admission::Closed)
        return;
    changeStorage([this, storage = &m_storage, className = m_class, owner = owner(), name]() -> AfterChange {
        std::chrono::milliseconds waited{0};
        Result<QList<DroppedVersion>> removed = storage->remove(className, owner, name, &waited);
        return [this, name, removed = std::move(removed), waited] {
            m_imposedWait += waited;
            if (!removed) {
                logFile("DELETE", name, "refused: " + removed.error().toUtf8());
                send(".ERROR " + removed.error().toUtf8());
                return;
            }
            logFile("DELETE", name, "deleted");
            for (const DroppedVersion &dropped : *removed)
                logFile("DELETE", dropped.version.name, dropped.logText());
            send(".OK");
        };
    });
}

void Session::changeStorage(std::function<AfterChange()> work)
{
    const State resumed = m_state;
    m_state = State::Storing;
    m_changingStorage = true;
    m_storageWork.run<AfterChange>(this, std::move(work), [this, resumed](const AfterChange &after) {
        m_changingStorage = false;
        if (m_state == State::Storing)
            m_state = resumed;
        after();
        if (m_endWhenChanged)
            onDisconnected();
        else
            processInput(); // the lines that waited
    });
}

void Session::takeReceipt(const QByteArray &line)
{
    if (!m_receiptDue)
        return;
    const std::optional<wire::TransferFigures> figures = wire::parseReceipt(line);
    if (figures == m_receiptDue)
        logFile("GET", m_receiptFile, "receipt matches");
    else
        logFile("GET", m_receiptFile, "receipt does not match: \"" + logText(line) + '"');
    m_receiptDue.reset();
}

void Session::noteMissingReceipt()
{
    if (!m_receiptDue)
        return;
    logFile("GET", m_receiptFile, "no receipt from the client");
    m_receiptDue.reset();
}

// A reply is on its way before the event loop turns again: the client waits for it, and a
// write left to the socket's own notification would cost a pass of the loop. The lines of
// one turn are answered together, at its end.
void Session::send(QByteArray text)
{
    if (m_state == State::Closing)
        return;
    if (m_heldReply) {
        *m_heldReply = text;
        return;
    }
    text += "\r\n";
    m_socket->write(text);
    if (!m_inProcessInput)
        flushReplies();
}

// What the kernel does not take now follows from the event loop, with a bytesWritten then.
// A download's blocks are left to that notification: it is what asks for the next one.
void Session::flushReplies()
{
    if (m_flushing || m_state == State::Sending || m_socket->bytesToWrite() == 0)
        return;
    m_flushing = true;
    m_socket->flush();
    m_flushing = false;
}

void Session::log(const QByteArray &message)
{
    const QByteArray user = m_account ? logText(m_account->user) : QByteArray("-");
    emit logLine(m_peer + ' ' + user + ' ' + message);
}

void Session::logFile(QByteArrayView command, const QByteArray &name, const QByteArray &message)
{
    const Owner folder = owner();
    log(command.toByteArray() + ' ' + logText(m_class) + '/' + logText(name) + ' ' + message
        + (folder.isTeam ? " (team " + logText(folder.name) + ')' : QByteArray()));
}

Owner Session::owner() const
{
    const QByteArray team = m_config.classes ? m_config.classes->teamOf(m_class, m_account->user) : QByteArray();
    return team.isEmpty() ? Owner(m_account->user) : Owner::team(team);
}

std::optional<LateDayAccount> Session::lateDayAccount() const
{
    const std::optional<ClassesFile::LateDays> days = m_config.classes ? m_config.classes->lateDays(m_class)
                                                                       : std::nullopt;
    if (!days)
        return std::nullopt;
    return LateDayAccount{.className = m_class, .pool = days->pool, .owner = owner()};
}

QDateTime Session::serverNow() const
{
    return courseNow(m_config.classes);
}

QDateTime Session::judgedNow() const
{
    return serverNow().addMSecs(-m_imposedWait.count());
}

Session::Lateness Session::lateness(Change change) const
{
    const ClassesFile *classes = m_config.classes;
    if (!classes)
        return {};
    const QDateTime at = judgedNow();
    Lateness lateness;
    lateness.admission = classes->admission(m_class, change, m_account->user, at);
    if (lateness.admission == Admission::Open)
        return lateness;
    const QByteArray closed = classes->closedText(m_class, m_account->user);
    lateness.windowOpen = lateness.admission == Admission::Late;
    const std::optional<LateDayAccount> account = lateDayAccount();
    if (change == Change::Put && account) {
        const int allowed = classes->lateDays(m_class)->days;
        const int needed = classes->daysLate(m_class, m_account->user, at);
        // Read without the lock: the commit decides under it (handincheck.cpp), and refuses
        // what another hand-in has meanwhile taken the days for.
        const Result<SpentDays> spent = readSpentDays(m_storage, *account);
        const LateDayCost cost = lateDayCost(needed, spent ? *spent : SpentDays(), m_class, allowed);
        if (cost.covered) {
            lateness.admission = Admission::Late;
            lateness.daysNeeded = needed;
            return lateness;
        }
        if (!lateness.windowOpen)
            lateness.refusal = closed + "; "
                + lateDaysShortText(needed, cost.spentOnClass, cost.left, account->owner.isTeam);
    }
    if (lateness.admission == Admission::Closed && lateness.refusal.isEmpty())
        lateness.refusal = closed;
    return lateness;
}

bool Session::refusedBadName(QByteArrayView command, const QByteArray &name)
{
    const Result<> named = checkName(name);
    if (named)
        return false;
    logFile(command, name, "refused: " + named.error().toUtf8());
    send(".ERROR bad file name: " + named.error().toUtf8());
    return true;
}

Admission Session::admit(Change change, QByteArrayView command, const QByteArray &name)
{
    ClassesFile *classes = m_config.classes;
    if (!classes)
        return Admission::Open;
    if (const Result<> reloaded = classes->reloadIfChanged(); !reloaded)
        log("classes file not read again, the old deadlines stay: " + reloaded.error().toUtf8());
    const Lateness judged = lateness(change);
    if (judged.admission == Admission::Closed) {
        logFile(command, name, "refused: " + judged.refusal);
        send(".ERROR " + judged.refusal);
    }
    return judged.admission;
}

bool Session::refusedNotEnrolled(QByteArrayView command, const QByteArray &name)
{
    if (m_account->classes.contains(m_class))
        return false;
    const QByteArray reason = "you are no longer enrolled in " + m_class;
    logFile(command, name, "refused: " + reason);
    send(".ERROR " + reason);
    return true;
}

void Session::accountsChanged()
{
    if (!m_account || m_accountsGeneration == m_accounts.generation() || m_state == State::Closing)
        return;
    m_accountsGeneration = m_accounts.generation();
    if (const Account *now = m_accounts.find(m_account->user)) {
        m_account = *now;
        return;
    }
    closeConnection("the account was removed from the users file");
}

void Session::restartIdleTimer()
{
    if (m_idleTimer.interval() > 0) // zero keeps the connection open for ever
        m_idleTimer.start();
}

void Session::closeConnection(const QByteArray &reason)
{
    if (m_state == State::Closing)
        return;
    m_state = State::Closing;
    if (m_closeReason.isEmpty())
        m_closeReason = reason;
    // A peer that takes nothing of what is still queued would hold the socket open for
    // ever: the idle timer aborts it then.
    restartIdleTimer();
    m_socket->disconnectFromHost(); // sends what is queued first
}

void Session::onDisconnected()
{
    if (m_ended)
        return;
    if (m_changingStorage) {
        // Its outcome is logged first; the session ends right after.
        m_endWhenChanged = true;
        m_state = State::Closing;
        return;
    }
    m_ended = true;
    m_state = State::Closing;
    if (m_closeReason.isEmpty())
        m_closeReason = m_socket->errorString().toUtf8();
    m_idleTimer.stop();
    m_loginTimer.stop();
    m_uploadTimer.stop();
    if (std::exchange(m_holdsSlot, false))
        m_slots.release(m_address, m_accountsGeneration > 0 && m_account ? m_account->user : QByteArray());
    if (m_incoming) {
        logFile("PUT", m_incoming->name(), "abandoned: the connection ended, nothing stored");
        m_incoming.reset();
    }
    if (m_outgoing) {
        logFile("GET", m_outgoing->name, "abandoned: the connection ended");
        m_outgoing.reset();
    }
    noteMissingReceipt();
    if (m_unlogged)
        emit closedUnlogged(m_address);
    else
        log("closed: " + (m_closeReason.isEmpty() ? QByteArray("by the client") : m_closeReason));
    deleteLater();
}

} // namespace server
