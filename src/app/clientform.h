// The main window: every control, what it shows of the connection and the transfers, and
// the handlers of the user's events. The exchange itself is the session's
// (connection/session.h): the window starts its commands and shows what its signals tell,
// in the order and with the texts it always had. This file's .cpp holds the window-state
// methods; windowconnection.cpp and windowtransfers.cpp the handlers of the connection and
// of the transfers.
#pragma once

#include "connection/session.h"

#include <QElapsedTimer>
#include <QMessageBox>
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

    static constexpr qint64 MaxUploadSize = client::Session::MaxUploadSize;
    static constexpr qint64 AnnouncedUploadCap = client::Session::AnnouncedUploadCap;
    static constexpr int IdleInterval = 360000; // ms without activity before the idle logout
    static constexpr int ClosingTextInterval = 20000; // ms between updates of a class's time left
    // The most of a server's line a box shows: no box wider than the screen.
    static constexpr qsizetype MaxShownLine = 300;

    // The exchange with the server, and where it connects: the build's values until
    // start-up sets those chosen for the run.
    client::Session &session() { return *m_session; }
    const client::Session &session() const { return *m_session; }

    // Window state.
    bool Connected = false;
    bool CloseRequested = false;
    int ProgressPercent = -1; // the value the progress panel shows; -1 until the first SetProgress
    bool Busy = false;

    // Components the window owns.
    QTimer *Timer1 = nullptr;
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

    // Connecting, logging in and out.
    void connectbuttonClick();
    void ClientSocket1Connect();
    void ClientSocket1Disconnect();
    void ClientSocket1Error(net::ClientSocket::ErrorEvent event, int &errorCode);
    void ClientSocket1TlsFailure(const tls::Failure &failure);
    void FormCloseQuery(bool &canClose);
    void Timer1Timer();

    // Classes and listing.
    void classlistboxChange();

    // Sending.
    void sendbuttonClick();
    void SendFile(const QString &fileName);
    void FileDrag1Drop();

    // Receiving.
    void receivebuttonClick();
    void filelistboxDblClick();
    void filelistboxKeyPress(char &key);

    // Deleting.
    void deletebuttonClick();

    void helpbuttonClick();
    void usernameeditChange();
    void passwordeditChange();
    void classlistboxClick();
    void filelistboxClick();

protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void connectSession();
    // What the session's signals do here.
    void loginStatusPassed(bool complete);
    void loginRefused(const QByteArray &line);
    void listingEnded(bool complete);
    void showTransferProgress(qint64 done, qint64 total);
    void putRefused(const QByteArray &line);
    void uploadVerdict(const QByteArray &line);
    QString signedReceiptNote() const;
    void downloadEnded(client::DownloadEnd end);
    void deleteRefused();
    void connectionDropped(const QString &reason);
    // When the class closes, from a server that tells it: the message panel shows it, and
    // its time left is counted down while the panel still does.
    void showClassTimes(const QByteArray &className, const wire::ClassTimes &times);
    void refreshClosingText();
    void showClosingText();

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
    void setPanelText(StatusPanel panel, const QString &text);
    int selectedFileRow() const;
    bool startRowCommand(const QString &noSelectionMessage);
    QByteArray selectedRow() const;
    bool overwriteConfirmed(const QByteArray &bareName);
    bool sendQueuedFiles(const std::function<bool()> &putSent);

    Ui::Tparvelform *ui = nullptr;
    client::Session *m_session = nullptr;

    // The class times last told, since when, and the text the panel was given for them.
    QByteArray m_timesClass;
    wire::ClassTimes m_classTimes;
    QElapsedTimer m_timesAge;
    QString m_closingText;
    QTimer *m_closingTimer = nullptr;
};
