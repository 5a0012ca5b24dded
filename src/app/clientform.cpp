#include "app/clientform.h"

#include "buildsettings.h"
#include "filedrag/filedrag.h"
#include "help/helpf.h"
#include "platform/accessibletext.h"
#include "platform/filedialog.h"
#include "platform/formfont.h"
#include "platform/messagebox.h"
#include "ui_clientform.h"

#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QProxyStyle>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>

#include <cstdlib>

namespace {

// The password field shows every character as '*', whatever the style's own choice.
class AsteriskPasswordStyle final : public QProxyStyle
{
public:
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        if (hint == SH_LineEdit_PasswordCharacter)
            return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

constexpr Qt::WindowFlags MainWindowFlags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                                            | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;

// To a screen reader the form is a window (a frame), not the filler Qt makes of a plain
// widget.
QAccessibleInterface *formInterface(const QString &className, QObject *object)
{
    if (className == QLatin1StringView(Tparvelform::staticMetaObject.className()) && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
    return nullptr;
}

// "essay.txt, 1234 bytes, sent 2027-01-20 23:58:40": a row of the file list as it is heard.
QString spokenRow(const QStringList &fields)
{
    return fields.value(0) + QStringLiteral(", ") + fields.value(1) + QStringLiteral(" bytes, sent ") + fields.value(2);
}

} // namespace

Tparvelform::Tparvelform(QWidget *parent)
    : QWidget(parent, MainWindowFlags)
    , Timer1(new QTimer(this))
    , OpenDialog1(new QFileDialog(this, QStringLiteral("Select File to Send")))
    , SaveDialog1(new QFileDialog(this, QStringLiteral("Save Received File As...")))
    , exitAction([] { std::exit(EXIT_FAILURE); })
    , ui(new Ui::Tparvelform)
    , m_session(new client::Session(this))
{
    static const bool formFactoryInstalled = [] {
        QAccessible::installFactory(formInterface);
        return true;
    }();
    Q_UNUSED(formFactoryInstalled);
    client::SessionSettings built;
    built.ServerHost = QString::fromUtf8(BuildSettings::ServerHost);
    built.ServerPort = BuildSettings::ServerPort;
    m_session->setSettings(built);
    setFont(platform::formFont());
    ui->setupUi(this);
    setFixedSize(size());
    // Every size of the launcher's drawing, so that the title bar and the task switcher each
    // take a sharp one.
    QIcon icon;
    for (const QString &name : QDir(QStringLiteral(":/icons")).entryList())
        icon.addFile(QStringLiteral(":/icons/") + name);
    setWindowIcon(icon);

    // Labels size themselves to their text from the given top-left corner.
    for (QLabel *label : {ui->Label1, ui->Label2, ui->Label3, ui->Label4, ui->Label5, ui->Label6, ui->Label7})
        label->adjustSize();
    auto *asterisks = new AsteriskPasswordStyle;
    asterisks->setParent(ui->passwordedit);
    ui->passwordedit->setStyle(asterisks);
    ui->statusbar->setPanelWidths({100, 200, 50}); // in the order of StatusPanel
    // A tab stop every 120 pixels puts the fields of a row under the column labels.
    ui->filelistbox->setColumnPositions({0, 120, 240});
    ui->filelistbox->setRowReader(spokenRow);

    // Both dialogs start in the home folder and then keep the last place chosen.
    OpenDialog1->setDirectory(QDir::homePath());
    SaveDialog1->setDirectory(QDir::homePath());
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog1->setFileMode(QFileDialog::AnyFile); // a typed name that does not exist is reported by SendFile
    SaveDialog1->setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog1->setFileMode(QFileDialog::AnyFile);
    platform::fixDialogSize(SaveDialog1);
    platform::closePopupsWithDialog(OpenDialog1);
    platform::closePopupsWithDialog(SaveDialog1);

    FileDrag1 = new TFileDrag(this);
    Timer1->setInterval(IdleInterval);
    m_closingTimer = new QTimer(this);
    m_closingTimer->setInterval(ClosingTextInterval);
    connect(m_closingTimer, &QTimer::timeout, this, &Tparvelform::refreshClosingText);

    // For screen readers and the keyboard: what each control is, F1 for the help as the Help
    // button gives it, and Ctrl+Q to close by the close box's way, logging out first.
    platform::setAccessibleTexts({
        {ui->usernameedit, "User name", "The user name you log in to the hand-in server with"},
        {ui->passwordedit, "Password", "The password for that user name"},
        {ui->nameedit, "Full name", "Your full name, as the server gives it once you are logged in"},
        {ui->classlistbox, "Class", "The class you hand in for; picking another lists its files"},
        {ui->filelistbox, "Handed-in files",
         "The files handed in for the class, each with its size in bytes and the time it was sent; "
         "Enter or a double click fetches the selected file"},
        {ui->connectbutton, nullptr, "Logs in to the hand-in server with the user name and password, or logs out"},
        {ui->sendbutton, nullptr, "Hands in a file for the class, chosen in a file dialog"},
        {ui->receivebutton, nullptr, "Fetches the selected file back from the server and saves it"},
        {ui->deletebutton, nullptr, "Deletes the selected file from the server"},
        {ui->helpbutton, nullptr, "Opens the help window; F1 does the same"},
        {ui->statusbar, "Status",
         "The state of the connection, what the last step did, and how far a transfer has come"},
    });
    ui->statusbar->describePanel(int(StatusPanel::Connection), QStringLiteral("Connection"),
                                 QStringLiteral("Whether the window is connected to the hand-in server"));
    ui->statusbar->describePanel(int(StatusPanel::Message), QStringLiteral("Message"),
                                 QStringLiteral("What the last step did"));
    ui->statusbar->makePercentPanel(int(StatusPanel::Progress)); // before it is named
    ui->statusbar->describePanel(int(StatusPanel::Progress), QStringLiteral("Progress"),
                                 QStringLiteral("How much of the transfer is done"));
    new QShortcut(QKeySequence(Qt::Key_F1), this, this, &Tparvelform::helpbuttonClick);
    new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this, this, &QWidget::close);

    connect(ui->usernameedit, &QLineEdit::textChanged, this, &Tparvelform::usernameeditChange);
    connect(ui->passwordedit, &QLineEdit::textChanged, this, &Tparvelform::passwordeditChange);
    connect(ui->classlistbox, &QComboBox::activated, this, [this] {
        classlistboxClick();
        classlistboxChange();
    });
    connect(ui->filelistbox, &platform::SortedListBox::clicked, this, &Tparvelform::filelistboxClick);
    connect(ui->filelistbox, &platform::SortedListBox::doubleClicked, this, &Tparvelform::filelistboxDblClick);
    connect(ui->filelistbox, &platform::SortedListBox::keyPressed, this, [this](char key) { filelistboxKeyPress(key); });
    connect(ui->connectbutton, &QPushButton::clicked, this, &Tparvelform::connectbuttonClick);
    connect(ui->sendbutton, &QPushButton::clicked, this, &Tparvelform::sendbuttonClick);
    connect(ui->receivebutton, &QPushButton::clicked, this, &Tparvelform::receivebuttonClick);
    connect(ui->deletebutton, &QPushButton::clicked, this, &Tparvelform::deletebuttonClick);
    connect(ui->helpbutton, &QPushButton::clicked, this, &Tparvelform::helpbuttonClick);
    connect(Timer1, &QTimer::timeout, this, &Tparvelform::Timer1Timer);
    connect(FileDrag1, &TFileDrag::OnDrop, this, &Tparvelform::FileDrag1Drop);
    connectSession();

    FormCreate();
}

Tparvelform::~Tparvelform()
{
    delete ui;
}

// What the session starts with (nothing awaited, no download open, no upload, the barrier
// unarmed) is the session's own; the window sets its own state.
void Tparvelform::FormCreate()
{
    SetConnected(false);
    CloseRequested = false;
    SetProgress(0);
    SetBusy(false);
}

// Each signal of the session to what the window does with it. The window's handlers of the
// connection and of the transfers are in windowconnection.cpp and windowtransfers.cpp.
void Tparvelform::connectSession()
{
    using client::Session;
    connect(m_session, &Session::connectionUp, this, &Tparvelform::ClientSocket1Connect);
    connect(m_session, &Session::disconnected, this, &Tparvelform::ClientSocket1Disconnect);
    connect(m_session, &Session::socketError, this,
            [this](net::ClientSocket::ErrorEvent event, int code) { ClientSocket1Error(event, code); });
    connect(m_session, &Session::tlsFailed, this, &Tparvelform::ClientSocket1TlsFailure);
    connect(m_session, &Session::connectionDropped, this, &Tparvelform::connectionDropped);
    connect(m_session, &Session::loginStatusPassed, this, &Tparvelform::loginStatusPassed);
    connect(m_session, &Session::loginRefused, this, &Tparvelform::loginRefused);
    connect(m_session, &Session::fullNameReceived, this,
            [this](const QByteArray &name) { ui->nameedit->setText(QString::fromLocal8Bit(name)); });
    connect(m_session, &Session::classesReceived, this, [this](const QList<QByteArray> &classes) {
        // Each item keeps the bytes CLASS sends back.
        for (const QByteArray &name : classes)
            ui->classlistbox->addItem(QString::fromLocal8Bit(name), name);
        ui->classlistbox->setCurrentIndex(0);
    });
    connect(m_session, &Session::classRefused, this, [this] {
        ShowStatus(QStringLiteral("Error changing class"));
        endExchange();
    });
    connect(m_session, &Session::listingRequested, this, [this] { ui->filelistbox->clearRows(); });
    connect(m_session, &Session::listingRows, this,
            [this](const QList<QByteArray> &rows) { ui->filelistbox->addRows(rows); });
    connect(m_session, &Session::listingEnded, this, &Tparvelform::listingEnded);
    connect(m_session, &Session::transferProgress, this, &Tparvelform::showTransferProgress);
    connect(m_session, &Session::putRefused, this, &Tparvelform::putRefused);
    connect(m_session, &Session::uploadVerdict, this, &Tparvelform::uploadVerdict);
    connect(m_session, &Session::downloadEnded, this, &Tparvelform::downloadEnded);
    connect(m_session, &Session::deleted, this, [this] {
        ShowStatus(QStringLiteral("File deleted successfully."));
        refreshFileList();
    });
    connect(m_session, &Session::deleteRefused, this, &Tparvelform::deleteRefused);
    connect(m_session, &Session::classTimesReceived, this, &Tparvelform::showClassTimes);
}

void Tparvelform::SetBusy(bool busy)
{
    Busy = busy;
    ui->connectbutton->setEnabled(!busy);
    ui->classlistbox->setEnabled(!busy);
    if (busy) {
        applyActionState();
        return;
    }
    SetConnected(Connected); // applies the action state, and disables Connect again when not connected
    RestartIdleTimer();
    // Drops are taken again even when not connected: FileDrag1Drop then asks to connect first.
    FileDrag1->SetEnableDrop(true);
}

void Tparvelform::SetConnected(bool connected)
{
    Connected = connected;
    applyActionState();
    if (connected) {
        setPanelText(StatusPanel::Connection, QStringLiteral("Connected."));
        ui->connectbutton->setText(QStringLiteral("Disconnect"));
        ui->connectbutton->setDefault(false);
        ui->usernameedit->setEnabled(false);
        ui->passwordedit->setEnabled(false);
        if (!Timer1->isActive())
            Timer1->start();
        return;
    }
    setPanelText(StatusPanel::Connection, QStringLiteral("Not Connected."));
    ui->connectbutton->setText(QStringLiteral("Connect"));
    ui->usernameedit->clear();
    ui->passwordedit->clear();
    updateConnectButton(); // the edits may have been empty already, and then sent no change
    ui->connectbutton->setDefault(true);
    ui->usernameedit->setEnabled(true);
    ui->passwordedit->setEnabled(true);
    Timer1->stop();
    ui->filelistbox->clearRows();
    ui->classlistbox->clear();
    ui->nameedit->clear();
}

// Send, Receive, Delete and dropped files are open exactly while connected and not busy;
// this also keeps them closed while the login is still under way.
void Tparvelform::applyActionState()
{
    const bool open = Connected && !Busy;
    for (QWidget *button : {ui->sendbutton, ui->receivebutton, ui->deletebutton})
        button->setEnabled(open);
    FileDrag1->SetEnableDrop(open);
}

void Tparvelform::ShowStatus(const QString &text)
{
    setPanelText(StatusPanel::Message, text);
}

// Called for every line of a download: the panel is written only when the value changes.
void Tparvelform::SetProgress(int percent)
{
    const int value = std::clamp(percent, 0, 100);
    if (value == ProgressPercent)
        return;
    ProgressPercent = value;
    ui->statusbar->setPanelPercent(int(StatusPanel::Progress), value);
}

// An unknown or empty size counts as all done. The percentage is limited before it is
// narrowed: far more data than the size promised would not fit in an int.
void Tparvelform::showTransferProgress(qint64 done, qint64 total)
{
    SetProgress(total > 0 ? int(std::clamp<qint64>(done * 100 / total, 0, 100)) : 100);
}

void Tparvelform::RestartIdleTimer()
{
    Timer1->stop();
    Timer1->start();
}

void Tparvelform::usernameeditChange()
{
    updateConnectButton();
}

void Tparvelform::passwordeditChange()
{
    updateConnectButton();
}

void Tparvelform::updateConnectButton()
{
    ui->connectbutton->setEnabled(!ui->usernameedit->text().isEmpty() && !ui->passwordedit->text().isEmpty());
}

void Tparvelform::classlistboxClick()
{
    RestartIdleTimer();
}

void Tparvelform::filelistboxClick()
{
    RestartIdleTimer();
}

void Tparvelform::helpbuttonClick()
{
    if (helpform)
        helpform->exec();
}

void Tparvelform::closeEvent(QCloseEvent *event)
{
    bool canClose = true;
    FormCloseQuery(canClose);
    if (canClose)
        event->accept();
    else
        event->ignore();
}

// Enter presses the button that has the focus, as Space does, and from anywhere else the
// default button, as in a dialog. A plain window does neither by itself: the buttons and
// the edit fields pass Enter on to here.
void Tparvelform::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        auto *target = qobject_cast<QPushButton *>(focusWidget());
        if (!target && ui->connectbutton->isDefault())
            target = ui->connectbutton;
        if (target && target->isEnabled()) {
            target->click();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

void Tparvelform::endExchange(const QString &errorText, QMessageBox::Icon icon)
{
    m_session->endExchange();
    if (!errorText.isEmpty())
        platform::messageBox(this, errorText, QStringLiteral("Error!"), icon);
    SetBusy(false);
}

void Tparvelform::refuseCommand(const QString &errorText, QMessageBox::Icon icon)
{
    platform::messageBox(this, errorText, QStringLiteral("Error!"), icon);
    SetBusy(false);
}

void Tparvelform::setPanelText(StatusPanel panel, const QString &text)
{
    ui->statusbar->setPanelText(int(panel), text);
}

int Tparvelform::selectedFileRow() const
{
    return ui->filelistbox->selectedIndex();
}

// The common start of Receive File and Delete File: activity, busy, and a row to act on.
bool Tparvelform::startRowCommand(const QString &noSelectionMessage)
{
    RestartIdleTimer();
    SetBusy(true);
    if (selectedFileRow() >= 0)
        return true;
    refuseCommand(noSelectionMessage, QMessageBox::NoIcon);
    return false;
}

QByteArray Tparvelform::selectedRow() const
{
    return ui->filelistbox->rowAt(selectedFileRow());
}
