// One client connection, from the greeting to the close.
//
// A client that ends its stream (a close, or a shutdown of its sending side only) still has
// every line it sent handled and answered, the password check included; then the session
// closes.
//
// Lines are handled strictly one after the other, and every reply goes out in the order of
// the lines that asked for it: the client's "SYNC" barrier relies on the ".SYNC" coming after
// everything sent for earlier lines. While the password is checked (on a worker thread, see
// passwordchecker.h), while the course's check judges a whole upload (on a worker too, see
// checkrunner.h), while a hand-in is stored or a file deleted (on the storage's workers, for
// the flushes, the renames and the wait for the folder's lock, which another server may
// hold: see storage/folderlock.h), while a download streams, while a failed login waits out
// its delay, or while the replies the client has not yet taken pile up past the output
// high-water mark, further input stays unread until that is over. A store or a delete under
// way when the connection ends is finished and logged before the session goes. At most ServerConfig::linesPerTurn lines
// are handled in one turn of the event loop; the rest wait for the next turn, after the
// other connections.
#pragma once

#include "server/accounts/accounts.h"
#include "server/common/backgroundwork.h"
#include "server/course/classesfile.h"
#include "server/course/latedays.h"
#include "server/course/receiptkey.h"
#include "server/net/connection.h"
#include "server/accounts/passwordchecker.h"
#include "server/net/serverconfig.h"
#include "server/net/sessionslots.h"
#include "server/storage/storage.h"
#include "server/net/uploadreceiver.h"
#include "wire/linesplitter.h"
#include "wire/transferlines.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace server {

struct CheckVerdict;

class Session final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Session)

public:
    // Takes over `socket`, which must be connected. The session deletes itself when the
    // connection has ended.
    explicit Session(Connection *socket, Accounts &accounts, PasswordChecker &passwords, SessionSlots &sessionSlots,
            const Storage &storage, BackgroundWork &storageWork, const ServerConfig &config,
            QObject *parent = nullptr);
    ~Session() override;

    // Greets the client. Separate from the constructor so that logLine can be connected
    // before the first line is logged. Unless `logConnect`, the connection is logged only
    // once it logs in; if it never does, closedUnlogged() comes instead of its close line.
    void start(bool logConnect = true);
    // Ends the connection at once, as if the client had gone: an upload in progress is dropped.
    void abort(const QByteArray &reason);
    // Whether every line received so far has been handled and its replies handed to the
    // socket: no line waits in the buffer, no check, delay or download is under way, and no
    // turn was given up to the other connections. For a driver that must know when the
    // session has caught up with what it sent.
    bool caughtUp() const;
    // What the session and its connection take in memory (ServerConfig::connectionMemoryBound).
    qint64 memoryHeld() const;
    // The users file was read again: a student no longer in it is logged out, and one whose
    // classes changed is held to the new ones from the next command.
    void accountsChanged();

signals:
    // One line for the server's log, without a line end.
    void logLine(const QByteArray &line);
    void closedUnlogged(const QHostAddress &address);

private slots:
    void onReadyRead();
    void onInputEnded();
    void onBytesWritten();
    void onDisconnected();
    void onIdleTimeout();
    void onLoginTimeout();
    void onUploadTimeout();
    void refuseLogin();

private:
    enum class State {
        User,         // the first credential line is due
        Password,     // the second
        Checking,     // the password is being checked; input waits
        LoginRefused, // the failed-login delay runs; input waits
        Ready,        // commands
        Receiving,    // after PUT's ".OK": data lines, "#SYNC" and the end line
        Judging,      // the course's check judges the whole upload; input waits
        Storing,      // a hand-in is stored or a file deleted on the storage's workers; input waits
        Sending,      // a GET streams; input waits
        Closing,      // nothing more is read
    };

    struct Outgoing;

    // The handler of a line in the current state; null while input waits.
    using LineHandler = void (Session::*)(const QByteArray &line);
    LineHandler lineHandler() const;

    void processInput();
    // Lets the other connections have their turn, and comes back to the input after them.
    void yieldTurn();
    void handleCredential(const QByteArray &line);
    void finishLogin(const CheckAnswer &answer);
    void handleCommand(const QByteArray &line);
    void handleUploadLine(const QByteArray &line);

    void changeClass(const QByteArray &name);
    void sendClassTimes(const QByteArray &name);
    void sendListing();
    // Refuses `command` when `name` cannot be a hand-in; true when it did.
    bool refusedBadName(QByteArrayView command, const QByteArray &name);
    // Whose folder of the current class the student's commands act on: their team's, when
    // the classes file puts them in one, or their own.
    Owner owner() const;
    // Where the owner's late days of the current class are counted, when it gives any.
    std::optional<LateDayAccount> lateDayAccount() const;
    // The server's clock: the classes file's, which a test may set.
    QDateTime serverNow() const;
    // The moment by which the student's hand-ins and deletes are judged: now, less the waits
    // that the server put on this session (m_imposedWait).
    QDateTime judgedNow() const;
    // How the current class takes `change` at judgedNow(), late days included.
    struct Lateness
    {
        Admission admission = Admission::Open;
        int daysNeeded = 0;     // a hand-in that takes late days when it is stored
        bool windowOpen = false; // the late window takes it should the days not cover it
        QByteArray refusal;     // why not, when Closed
    };
    Lateness lateness(Change change) const;
    // Whether the current class takes `change` now; a Closed one has been refused.
    Admission admit(Change change, QByteArrayView command, const QByteArray &name);
    // Refuses `command` when the student is no longer enrolled in the current class; true
    // when it did.
    bool refusedNotEnrolled(QByteArrayView command, const QByteArray &name);
    // At the end line: whether the whole upload may now be stored, judged by the deadline
    // and the enrolment of this moment, the limit of hand-ins, and the quota with its real
    // size (the limit and the quota judged once more at the commit, under the folder's
    // lock). A late one gets its note here.
    Result<> admitWholeUpload(const QByteArray &name, qint64 size, Upload &file);
    void startUpload(const QByteArray &name);
    // startUpload() with its answer held and returned: ".OK" when the upload began (the
    // state is Receiving then), the refusal otherwise.
    QByteArray beginUpload(const QByteArray &name);
    void startPlainUpload(const QByteArray &name);
    void startStreamedUpload(const QByteArray &name);
    // The course's check and the limit of hand-ins (handincheck.cpp). Whether the student
    // has made as many hand-ins of the class as it allows: the refusal's reason then.
    std::optional<QByteArray> submissionsUsedUp() const;
    // The same when the student has made `made` hand-ins.
    std::optional<QByteArray> limitReached(qint64 made) const;
    // Refuses `command` when the student has made as many hand-ins as allowed; true when it did.
    bool refusedAtLimit(QByteArrayView command, const QByteArray &name);
    // The upload is whole and admitted: the class's check judges it, if it has one, and then
    // it is stored or refused.
    void judgeUpload();
    void takeCheckVerdict(const CheckVerdict &verdict);
    void storeUpload();
    // The late days a hand-in takes at its commit, on a storage worker (handincheck.cpp).
    struct LateDaySpending
    {
        LateDayAccount account;
        int needed = 0;
        int allowed = 0;
        bool windowOpen = false;
        QByteArray closed;
        // Filled in at the commit:
        std::optional<LateDayCost> cost; // what it took, when it could count
        int spentBefore = 0;
        QString fault; // why the days could not be counted, for the log
        std::chrono::milliseconds lockWaited{0};

        Result<> spend(const Storage &storage, const QByteArray &className);
        void giveBack(const Storage &storage, const QByteArray &className);
    };
    // Runs `work` on the storage's workers, input waiting meanwhile; what it returns then runs
    // on this thread, even when the connection has ended meanwhile.
    using AfterChange = std::function<void()>;
    void changeStorage(std::function<AfterChange()> work);
    void finishUpload();
    // Sends the verdict `line` on the hand-in `name`, after signing its receipt when the
    // server has a key.
    void sendVerdict(const QByteArray &name, const QByteArray &line,
                     const std::optional<UploadReceiver::Received> &received);
    void sendSignedReceipt();
    void startDownload(const QByteArray &name);
    void pumpDownload();
    void finishDownload();
    void removeFile(const QByteArray &name);
    void takeReceipt(const QByteArray &line);
    void noteMissingReceipt();

    void send(QByteArray text);
    void flushReplies();
    void log(const QByteArray &message);
    // A log line about the file `name` of the current class: "GET CS101/essay.txt sent, ...".
    void logFile(QByteArrayView command, const QByteArray &name, const QByteArray &message);
    void restartIdleTimer();
    void closeConnection(const QByteArray &reason);

    Connection *m_socket = nullptr;
    Accounts &m_accounts;
    PasswordChecker &m_passwords;
    SessionSlots &m_slots;
    const Storage &m_storage;
    BackgroundWork &m_storageWork;
    const ServerConfig m_config;

    State m_state = State::User;
    wire::LineSplitter m_input;
    bool m_inProcessInput = false;
    bool m_turnYielded = false;
    bool m_flushing = false; // inside flushReplies(): the socket's bytesWritten is our own
    bool m_ended = false;
    bool m_changingStorage = false; // a store or a delete is under way on a worker
    bool m_endWhenChanged = false;  // and the connection ended meanwhile
    QTimer m_idleTimer;
    QTimer m_loginTimer;
    QTimer m_uploadTimer;
    QHostAddress m_address;
    QByteArray m_peer;
    QByteArray m_closeReason;

    QByteArray m_userLine; // as typed, until the login's answer; wiped then
    // From the password line's arrival: a refused login is answered a fixed time after it
    // (ServerConfig::failedLoginDelay), whatever the check of its kind of account took.
    QElapsedTimer m_passwordArrived;
    std::optional<Account> m_account;
    quint64 m_accountsGeneration = 0; // of the users file m_account was taken from
    bool m_holdsSlot = true;          // its place in SessionSlots, until the end
    bool m_unlogged = false;          // nothing logged of it yet
    QByteArray m_class;

    // Shared with the storage's worker while it commits.
    std::shared_ptr<UploadReceiver> m_incoming;
    std::optional<CheckCommand> m_check; // the class's when the upload became whole
    Lateness m_uploadLateness;           // the upload's, when it became whole
    QByteArray m_lateNote;               // "late: CS101 closed at ...", for a late upload
    QByteArray m_checkNote;              // what the check said of the upload
    bool m_judgedByCheck = false;        // the class's check refused the upload
    // What the server made this session wait, which its hand-ins are not judged late for:
    // from the password line's arrival to the login's answer, the queue of checks and the
    // hashing together, and every wait for a folder's lock that another held.
    std::chrono::milliseconds m_imposedWait{0};
    QByteArray *m_heldReply = nullptr;   // send() puts the reply here instead, while set
    bool m_refusedAtPut = false;         // the streamed upload under way was refused at its PUT
    // The receipt of the last verdict on a hand-in, while it is the last.
    std::optional<ReceiptSigner::Signed> m_signedReceipt;
    std::unique_ptr<Outgoing> m_outgoing;
    // The end line of the last download, until the client's receipt for it arrives.
    std::optional<wire::TransferFigures> m_receiptDue;
    QByteArray m_receiptFile;
};

} // namespace server
