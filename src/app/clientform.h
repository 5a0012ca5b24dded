// The main window: every control, the connection and transfer state, and the handlers of
// the user's and the socket's events. The handlers live in the folders of their subject:
// connection/ (channel, login, classes and listing) and transfer/ (upload, send, receive,
// delete); this file's .cpp holds the window-state methods.
#pragma once

#include "net/clientsocket.h"
#include "transfer/downloadblock.h"
#include "wire/announcement.h"
#include "wire/linesplitter.h"
#include "wire/uploadstream.h"

#include <QMessageBox>
#include <QSaveFile>
#include <QWidget>

#include <functional>
#include <optional>

class QFileDialog;
class QTimer;
class TFileDrag;
class Thelpform;

namespace Ui {
class Tparvelform;
}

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
};

class Tparvelform final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Tparvelform)

public:
    explicit Tparvelform(QWidget *parent = nullptr);
    ~Tparvelform() override;

    // The panels of the status bar, left to right.
    enum class StatusPanel {
        Connection, // "Not Connected.", "Connecting..." or "Connected."
        Message,    // what the last step said; ShowStatus writes it
        Progress,   // the transfer's percentage; SetProgress writes it
    };

    static constexpr qint64 MaxUploadSize = wire::MaxUploadSize;
    // The most this client takes of a larger limit a server announces. The whole upload
    // stream is held in memory, 2.0625 bytes a file byte (64 digits and CR LF for 32 bytes):
    // 21.6 MB for a file of 10 MiB, and for a moment about as much again while the system has
    // not yet taken a batch that carries all of it. 10 MiB is also what the server keeps of
    // each student's files in a class by default.
    static constexpr qint64 AnnouncedUploadCap = 10 * 1024 * 1024;
    static constexpr int IdleInterval = 360000; // ms without activity before the idle logout
    // Far above any line a server sends; a longer one ends the connection.
    static constexpr qsizetype MaxLineLength = 1024 * 1024;
    static constexpr int ReplyTimeout = 120000; // ms without a byte from the server while a reply is due
    // The most of a server's line a box shows: no box wider than the screen.
    static constexpr qsizetype MaxShownLine = 300;

    // Where Connect goes; the build's values until start-up sets those chosen for the run.
    QString ServerHost;
    quint16 ServerPort;
    // Whether Connect goes through TLS, and the PEM file of certificates it trusts besides
    // the system's (empty for none).
    bool Tls = false;
    QString TlsCaFile;
    // Where each verdict on an upload is recorded (transfer/receipts.h); empty records
    // nothing. Start-up points it at the user's receipts file.
    QString ReceiptsFile;

    // Connection and transfer state.
    bool Connected = false;
    TAwaiting Awaiting = awNothing;
    wire::LineSplitter InBuffer;
    qint32 LoginStep = 0;
    // What the server of this connection announced at the end of its greeting; none from a
    // server that announced nothing well-formed, which is then spoken to as the plain
    // protocol has it. Read from line 0 of each login reply, forgotten at each connect.
    std::optional<wire::Announcement> Announced;
    bool CloseRequested = false;
    wire::PendingUpload OutBuffer;
    QByteArray UploadName;     // the bare name PUT announced the upload under way with
    quint16 CheckSum = 0;
    QByteArray UploadSha256;   // of the upload's bytes, for its receipt
    int ProgressPercent = -1;  // the value the progress panel shows; -1 until the first SetProgress
    QSaveFile ReceiveFile;     // the download, beside the chosen file until it checks out
    qint64 TransferSize = 0;
    qint64 BytesSent = 0;      // file bytes of the upload whose digits have gone out
    qint64 BytesReceived = 0;
    bool ReceiveFileOpen = false;
    bool AwaitingSync = false;
    bool Busy = false;

    // Components the window owns.
    QTimer *Timer1 = nullptr;
    QTimer *ReplyTimer = nullptr; // runs from each send and each read; acts only while a reply is due
    net::ClientSocket *ClientSocket1 = nullptr;
    TFileDrag *FileDrag1 = nullptr;
    QFileDialog *OpenDialog1 = nullptr;
    QFileDialog *SaveDialog1 = nullptr;
    Thelpform *helpform = nullptr; // made at start-up, after this window

    // What ends the program after a socket error it cannot go on from.
    std::function<void()> exitAction;

    // Window state.
    void FormCreate();
    void SetBusy(bool busy);
    void SetConnected(bool connected);
    void ShowStatus(const QString &text);
    void SetProgress(int percent);
    void RestartIdleTimer();

    // Line channel.
    void ClientSocket1Read();
    void ClientSocket1Write();
    void ClientSocket1Sent();
    void DispatchLine(QByteArrayView line);
    void SendSync();
    void RequestFileList();

    // Connecting, logging in and out.
    void connectbuttonClick();
    void ClientSocket1Connect();
    void HandleLoginLine(const QByteArray &line);
    void ClientSocket1Disconnect();
    void ClientSocket1Error(net::ClientSocket::ErrorEvent event, int &errorCode);
    void ClientSocket1TlsFailure(const tls::Failure &failure);
    void FormCloseQuery(bool &canClose);
    void Timer1Timer();
    void ReplyTimerTimer();

    // Classes and listing.
    void classlistboxChange();
    void HandleClassReply(const QByteArray &line);
    void HandleListLine(const QByteArray &line);

    // Sending.
    void SendNextBatch();
    void sendbuttonClick();
    void SendFile(const QString &fileName);
    void HandlePutReply(const QByteArray &line);
    void HandleUploadResult(const QByteArray &line);
    void FileDrag1Drop();

    // Receiving.
    void receivebuttonClick();
    void filelistboxDblClick();
    void filelistboxKeyPress(char &key);
    void HandleDownloadLine(QByteArrayView line);

    // Deleting.
    void deletebuttonClick();
    void HandleDeleteReply(const QByteArray &line);

    void helpbuttonClick();
    void usernameeditChange();
    void passwordeditChange();
    void classlistboxClick();
    void filelistboxClick();

protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    // Ends the exchange under way, in the one order every handler keeps: nothing is awaited
    // any more, then the error box when there is one, then the busy state ends. A line that
    // arrives while the box is open therefore reaches no handler, and the controls come
    // back once the box is closed.
    void endExchange(const QString &errorText = {}, QMessageBox::Icon icon = QMessageBox::Warning);
    // Stops a command before anything was sent: the error box, then the busy state ends.
    // What is awaited is left alone, since nothing went out.
    void refuseCommand(const QString &errorText, QMessageBox::Icon icon);
    void applyActionState();
    void refreshFileList();
    void updateConnectButton();
    void dropConnection(const QString &reason);
    void setPanelText(StatusPanel panel, const QString &text);
    void sendText(const QByteArray &text);
    void sendLine(const QByteArray &text);
    int selectedFileRow() const;
    bool startRowCommand(const QString &noSelectionMessage);
    QByteArray selectedRow() const;
    void showTransferProgress(qint64 bytesDone);
    qint64 uploadLimit() const;
    void showUploadLeaving();
    QString verdictReason(QByteArrayView verdict) const;
    bool overwriteConfirmed(const QByteArray &bareName);
    std::optional<qint64> readUploadFile(const QString &fileName, wire::UploadStreamBuilder &stream);
    bool sendQueuedFiles(const std::function<bool()> &putSent);
    void discardReceiveFile();
    void endDownload(QByteArrayView line);
    bool writeDownloadBlock();
    void addListingRows();
    void recordReceipt(const QByteArray &verdict);

    Ui::Tparvelform *ui = nullptr;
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
    // The listing rows of the read under way. Only listing lines fill it, and a listing line
    // neither opens a box nor drops the connection, so it is always empty between reads.
    QList<QByteArray> m_listingRows;
};
