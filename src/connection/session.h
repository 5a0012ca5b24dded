// The exchange with a hand-in server, without a window: the socket, the line channel with
// its reply dispatch and sync barrier, the login, the class and its listing, and the
// transfers (the paced or whole upload stream, the download with its receipt, the delete).
// The window (app/clientform.h) and the terminal client (app/terminalclient.h) drive it as
// a dialog drives its client: they call its commands and connect to its signals, and show
// what happened each in its own way. It knows no widget; the build refuses one here.
//
// What each command sends, and what each reply does, is the protocol of the plain server
// (the Parts of the client's behaviour kept as they were); a server that announces more at
// the end of its greeting (wire/announcement.h) is spoken to with what it announced.
//
// Sending ahead. A server that announces it (send-ahead=1 in its greeting, or through TLS
// the extended protocol in its handshake, tls/tlscontext.h) is sent what does not depend on
// an answer without waiting for one: the commands its driver names for after the login
// (the class, the listing) right behind the credentials, and an upload's whole stream right
// behind its PUT (PUT-STREAM), and the listing that follows an upload or a new class right
// behind them. The driver goes on as it
// always does, and asks for the class and the listing when their turn comes: they are then
// not sent again, only awaited. The listing behind an upload is read as it comes, and held
// for the driver, who may ask for it only once the user has closed a box on the verdict; a
// listing sent ahead that nobody will ask for (behind an upload or a class the server
// refused) is read to its end and dropped before the refusal is told, so that its lines
// never meet the next command. Against any other server, the
// bytes and their order are the plain protocol's.
//
// Class times. A server that announces class-times=1 (or, through TLS, speaks the extended
// protocol) is asked when the class closes for the student: the class a user picks with
// CLASS-TIMES in place of CLASS, and the class the login lands in with a CLASS-TIMES
// sent ahead before the listing, whose answer the listing then waits for. What it says comes
// as classTimesReceived().
//
// Signed receipts. A server that announces receipts=sshsig is asked, with RECEIPT, for its
// signed receipt of each verdict on an upload (sent ahead behind the stream where the
// server takes it): one that checks out is kept beside the receipts file
// (transfer/signedreceipts.h), before the verdict is told, and signedReceiptKept() says
// where; one that does not is not kept, and signedReceiptProblem() says why. A session
// that records no receipts asks for none.
//
// A signal is emitted where the exchange reaches a point a user must hear of, after the
// session has done its own part of that step (what it awaits is already updated), and the
// slot may open a modal box: the event loop then runs nested in it, and lines that arrive
// meanwhile are dispatched by what the session awaits by then, exactly as if the box were
// the session's own. A slot may also call the session back (a refresh, the next upload,
// dropping the connection).
#pragma once

#include "net/clientsocket.h"
#include "transfer/downloadblock.h"
#include "wire/announcement.h"
#include "wire/classtimes.h"
#include "wire/linesplitter.h"
#include "wire/uploadstream.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSaveFile>
#include <QString>

#include <functional>
#include <optional>

class QTimer;

// The reply the client waits for; it decides which handler a received line goes to.
enum TAwaiting : quint8 {
    awNothing,
    awLogin,
    awListing,
    awClassChange,
    awPutReply,
    awUploadResult,
    awDownload,
    awDeleteReply,
    awClassTimes, // the answer to CLASS-TIMES, from a server that announced class-times=1
    awSignedReceipt, // the answer to RECEIPT, from a server that announced receipts=sshsig
};

namespace client {

// Where the session connects and what it keeps: the settings of one run.
struct SessionSettings
{
    QString ServerHost;
    quint16 ServerPort = 0;
    bool Tls = false;
    QString TlsCaFile;    // PEM certificates to trust besides the system's; empty for none
    QString ReceiptsFile; // where each verdict on an upload is recorded; empty records nothing
    // The keys a course publishes for its signed receipts (an allowed-signers file); empty:
    // a receipt is checked against the key it carries.
    QString AllowedSigners;
};

// Why an upload did not start; nothing was sent then.
enum class UploadRefusal {
    None,      // PUT went out
    Unreadable, // the file cannot be opened, or not read whole
    TooLarge,  // larger than uploadLimit()
};

// What a driver will ask for once the login succeeds, for a server that takes it ahead.
struct AfterLogin
{
    QByteArray className; // empty: the class the server starts in
    bool listing = false;
};

// How a download ended.
enum class DownloadEnd {
    Saved,       // the end line checked out, and the file took the bytes' place
    ServerError, // the server's ".ERROR" instead of the file
    BadData,     // a data line held what is no hexadecimal
    WriteError,  // the local file refused the bytes
    NotSaved,    // the end line did not match what came, or the file could not be put in place
};

class Session final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Session)

public:
    static constexpr qint64 MaxUploadSize = wire::MaxUploadSize;
    // The most this client takes of a larger limit a server announces. The whole upload
    // stream is held in memory, 2.0625 bytes a file byte (64 digits and CR LF for 32 bytes):
    // 21.6 MB for a file of 10 MiB, and for a moment about as much again while the system has
    // not yet taken a batch that carries all of it. 10 MiB is also what the server keeps of
    // each student's files in a class by default.
    static constexpr qint64 AnnouncedUploadCap = 10 * 1024 * 1024;
    // Far above any line a server sends; a longer one ends the connection.
    static constexpr qsizetype MaxLineLength = 1024 * 1024;
    // A signed receipt and its signature are well under 2 KB; more is no receipt of ours.
    static constexpr qsizetype MaxReceiptBytes = 16 * 1024;
    static constexpr int ReplyTimeout = 120000; // ms without a byte from the server while a reply is due

    explicit Session(QObject *parent = nullptr);
    ~Session() override;

    void setSettings(const SessionSettings &settings) { m_settings = settings; }
    const SessionSettings &settings() const { return m_settings; }
    // For the connections opened from now on.
    void setServer(const QString &host, quint16 port)
    {
        m_settings.ServerHost = host;
        m_settings.ServerPort = port;
    }
    void setTls(bool on, const QString &trustFile)
    {
        m_settings.Tls = on;
        m_settings.TlsCaFile = trustFile;
    }
    void setReceiptsFile(const QString &path) { m_settings.ReceiptsFile = path; }
    void setAllowedSigners(const QString &path) { m_settings.AllowedSigners = path; }

    // Connecting, logging in and out.
    // Starts the connect; its outcome comes as connectionUp(), socketError() or tlsFailed().
    void open();
    // The credentials, once connectionUp() has come: sent as typed, and the login reply
    // awaited; `after` goes with them, or with the greeting, to a server that takes it.
    void logIn(const QByteArray &user, const QByteArray &password, const AfterLogin &after = {});
    // Whether this server is sent ahead (see above); known at connectionUp() through TLS,
    // and with the greeting otherwise.
    bool sendsAhead() const { return m_sendAhead; }
    // "CLOSE": the server ends the connection, and disconnected() comes then.
    void logOut();
    // Ends the connection at once; disconnected() comes before this returns.
    void drop();
    bool isUp() const;

    // Hands one received line to the handler of the reply awaited, behind the barrier: what
    // each read does with each of its lines. Public for the harnesses that bring the session
    // into a state by the lines a server would send.
    void DispatchLine(QByteArrayView line);

    // Commands.
    void SendSync();
    void RequestFileList();
    void changeClass(const QByteArray &name);
    // Asks a server that announced class-times=1 for the times of `name`, which becomes the
    // current class; classTimesReceived() comes with the answer, refused or not.
    void requestClassTimes(const QByteArray &name);
    // Whether this server tells class times.
    bool tellsClassTimes() const;
    // Reads `fileName` into the upload stream and sends PUT with `bareName`, unless it
    // cannot be read or is too large; nothing is sent then. `listAfter`: the driver will ask
    // for the listing once the verdict has come, which a server that takes it gets ahead.
    UploadRefusal startUpload(const QString &fileName, const QByteArray &bareName, bool listAfter = false);
    // Opens `path` (beside it, until the end line checks out) and sends GET; false, with
    // nothing sent, when it cannot be made. `listedSize` is the size the listing gave, for
    // the progress (0 unknown).
    bool startDownload(const QByteArray &name, const QString &path, qint64 listedSize);
    void deleteFile(const QByteArray &name);
    // Nothing is awaited any more: the exchange under way is over for whoever drives it.
    void endExchange() { Awaiting = awNothing; }
    // Ends a download under way without a word: the chosen file keeps what it held.
    void discardReceiveFile();

    // What the session awaits and holds.
    TAwaiting awaiting() const { return Awaiting; }
    bool syncArmed() const { return AwaitingSync; }
    bool uploadPending() const { return !OutBuffer.isEmpty(); }
    bool receiving() const { return ReceiveFileOpen; }
    // Received text not yet cut into lines: what is left of an unfinished line.
    qsizetype pendingInput() const { return InBuffer.pendingSize(); }
    qint64 transferSize() const { return TransferSize; }
    qint64 bytesSent() const { return BytesSent; }
    qint64 bytesReceived() const { return BytesReceived; }
    const QByteArray &uploadSha256() const { return UploadSha256; }
    // Whether this session asks the server for signed receipts.
    bool keepsSignedReceipts() const;
    // Where the signed receipt of the last verdict was kept; empty when none was.
    const QString &signedReceiptKept() const { return m_signedReceiptKept; }
    // Why the server's receipt of the last verdict was not kept; empty when it was, or when
    // none was asked for.
    const QString &signedReceiptProblem() const { return m_signedReceiptProblem; }
    // What the server of this connection announced; none for a server that announced
    // nothing well-formed, which is spoken to as the plain protocol has it.
    const std::optional<wire::Announcement> &announced() const { return Announced; }
    // The largest file this server takes, as far as this client goes.
    qint64 uploadLimit() const;
    // The class the server holds this session in, as far as its replies said.
    const QByteArray &currentClass() const { return m_class; }
    // The rows of the last listing, as the server sent them (wire/names.h).
    const QList<QByteArray> &listing() const { return m_listing; }
    // What a server that announced itself says after ".OK" or ".ERROR" (the whole line when
    // it is neither), as a person is shown it; empty from a server that did not announce
    // itself, whose words were never meant to be read.
    QString reasonOf(QByteArrayView line) const;
    net::ClientSocket *socket() const { return ClientSocket1; }
    QTimer *replyTimer() const { return ReplyTimer; }

signals:
    // The connection is up (through TLS, once its certificate checked out); logIn() next.
    void connectionUp();
    // The server ended the connection, or drop() did.
    void disconnected();
    // The connection could not be made, or failed (the socket's event and number).
    void socketError(net::ClientSocket::ErrorEvent event, int code);
    void tlsFailed(const tls::Failure &failure);
    // The session ended a connection the server broke in all but name; why, for the user.
    void connectionDropped(const QString &reason);

    // The login reply: a status line that passed (`complete` for the last), the full name,
    // the classes; or the refusal, the connection still up for the slot to drop.
    void loginStatusPassed(bool complete);
    void fullNameReceived(const QByteArray &name);
    void classesReceived(const QList<QByteArray> &classes);
    void loginRefused(const QByteArray &line);

    void classRefused();
    // When the class closes for the student; `times.serverNow` is invalid when the server
    // refused to say.
    void classTimesReceived(const QByteArray &className, const wire::ClassTimes &times);
    // A listing asked for; its rows as they come (a read's worth at a time); its end.
    void listingRequested();
    void listingRows(const QList<QByteArray> &rows);
    void listingEnded(bool complete);

    // A transfer's bytes so far, of `total` (0 unknown).
    void transferProgress(qint64 done, qint64 total);
    void putRefused(const QByteArray &line);
    void uploadVerdict(const QByteArray &line);
    void downloadEnded(DownloadEnd end);
    void deleted();
    void deleteRefused();

private:
    // Line channel.
    void ClientSocket1Connect();
    void ClientSocket1Read();
    void ClientSocket1Write();
    void ClientSocket1Sent();
    void ClientSocket1Disconnect();
    void ReplyTimerTimer();
    void sendText(const QByteArray &text);
    void sendLine(const QByteArray &text);
    // Sends `after`'s commands ahead, and notes them.
    void sendAhead(const AfterLogin &after);
    // Reads the listing sent ahead that nobody will ask for, when there is one, and then
    // runs `tell`; `tell` at once otherwise.
    void dropListingAhead(std::function<void()> tell);
    // Reads the listing sent ahead, when there is one, into the held rows, until the driver
    // asks for it.
    void holdListingAhead();
    // Awaits the answer to the CLASS-TIMES sent ahead, when it is the next one due, and
    // runs `after` then; false when none is due. `tell`: whether classTimesReceived() comes.
    bool awaitTimesAhead(std::function<void()> after, bool tell);
    void dropConnection(const QString &reason);

    // The replies.
    void HandleLoginLine(const QByteArray &line);
    void HandleClassReply(const QByteArray &line);
    void HandleClassTimes(const QByteArray &line);
    void HandleListLine(const QByteArray &line);
    void addListingRows();
    void SendNextBatch();
    void showUploadLeaving();
    void HandlePutReply(const QByteArray &line);
    void HandleUploadResult(const QByteArray &line);
    void recordReceipt(const QByteArray &verdict);
    // Asks for the signed receipt of `verdict` when this session keeps them (or awaits the
    // one asked for ahead), and runs `after` once it is kept or given up; at once otherwise.
    void awaitSignedReceipt(const QByteArray &verdict, std::function<void()> after);
    void HandleSignedReceipt(const QByteArray &line);
    void keepSignedReceipt();
    void HandleDownloadLine(QByteArrayView line);
    bool writeDownloadBlock();
    void endDownload(QByteArrayView line);
    void HandleDeleteReply(const QByteArray &line);

    SessionSettings m_settings;
    net::ClientSocket *ClientSocket1 = nullptr;
    QTimer *ReplyTimer = nullptr; // runs from each send and each read; acts only while a reply is due

    TAwaiting Awaiting = awNothing;
    wire::LineSplitter InBuffer;
    qint32 LoginStep = 0;
    std::optional<wire::Announcement> Announced; // read from line 0 of each login reply
    wire::PendingUpload OutBuffer;
    QByteArray UploadName;   // the bare name PUT announced the upload under way with
    quint16 CheckSum = 0;
    QByteArray UploadSha256; // of the upload's bytes, for its receipt
    QSaveFile ReceiveFile;   // the download, beside the chosen file until it checks out
    qint64 TransferSize = 0;
    qint64 BytesSent = 0;    // file bytes of the upload whose digits have gone out
    qint64 BytesReceived = 0;
    bool ReceiveFileOpen = false;
    bool AwaitingSync = false;

    // Commands sent ahead whose replies the driver has not asked for yet, in order.
    struct Ahead
    {
        enum Kind { Class, Times, Listing } kind;
        QByteArray className;
    };
    bool m_sendAhead = false;
    std::optional<AfterLogin> m_afterLogin; // to go ahead with the greeting
    QList<Ahead> m_ahead;
    std::function<void()> m_afterDroppedListing; // while a listing nobody asked for is read
    // A listing read ahead of the driver's asking: whether one is held, its rows so far,
    // and, once its terminator has come, whether it was complete.
    bool m_listingHeld = false;
    QList<QByteArray> m_heldRows;
    std::optional<bool> m_heldListingEnd;
    QByteArray m_user;  // as logged in, for the receipts
    QByteArray m_class; // the server's current class
    QByteArray m_classAsked; // by the CLASS whose reply is awaited
    bool m_classTimesAsked = false; // that CLASS was CLASS-TIMES
    // What follows the answer to a CLASS-TIMES: whether it is told, and what runs then.
    bool m_tellTimes = true;
    std::function<void()> m_afterTimes;
    DownloadBlock m_downloadBlock;
    // The upload batch on its way to the system, while the progress follows its bytes as
    // they leave: the end of its stream text in the upload stream, and its whole size.
    struct LeavingBatch
    {
        qsizetype streamEnd = 0;
        qsizetype streamSize = 0;
        qsizetype textSize = 0;
    };
    std::optional<LeavingBatch> m_leavingBatch;
    // The listing rows of the read under way; a listing line neither ends the connection nor
    // waits for the user, so it is always empty between reads.
    QList<QByteArray> m_listingRows;
    QList<QByteArray> m_listing; // every row of the last listing

    // The signed receipt under way: asked for ahead, the verdict it is of, the lines its
    // answer announced (-1 before that answer) and those come so far, what runs after it.
    bool m_receiptAhead = false;
    QByteArray m_receiptVerdict;
    int m_receiptLinesDue = -1;
    QList<QByteArray> m_receiptLines;
    qsizetype m_receiptBytes = 0;
    std::function<void()> m_afterReceipt;
    QString m_signedReceiptKept;
    QString m_signedReceiptProblem;
};

} // namespace client

Q_DECLARE_METATYPE(client::DownloadEnd)
