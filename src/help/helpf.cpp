#include "help/helpf.h"
#include "ui_helpf.h"

#include "platform/accessibletext.h"
#include "platform/formfont.h"
#include "platform/screencentre.h"

#include <QKeyEvent>

#include <initializer_list>

namespace {

QString lines(std::initializer_list<QString> text)
{
    return QStringList(text).join(u'\n');
}

// Several lines end in a blank: the text was laid out for a memo that joins them when it
// wraps, and they are kept as they are.
QString aboutText(const QString &address)
{
    return lines({
        QStringLiteral("\u00A9 2026 The Parvel developers <%1>").arg(address),
        QString(),
        QStringLiteral("Made for the course hand-in service of a computer science "),
        QStringLiteral("department and for the institution it belongs to."),
        QString(),
        QStringLiteral("Made with Qt and C++."),
    });
}

QString problemsText(const QString &address)
{
    return lines({
        QStringLiteral("If you have trouble..."),
        QString(),
        QStringLiteral("+ Connecting/Logging in"),
        QString(),
        QStringLiteral("Make sure your computer is connected to the internet, either by a direct "),
        QStringLiteral("connection or via a modem."),
        QString(),
        QStringLiteral("Log in with your login for the institution's computer lab, "),
        QStringLiteral("not with your department UNIX login or any other account."),
        QString(),
        QStringLiteral("+ Sending files"),
        QString(),
        QStringLiteral("You cannot send a folder's contents by dragging the folder's icon onto the "),
        QStringLiteral("Parvel program -- drag the icons for the files inside the folder instead."),
        QString(),
        QStringLiteral("Check your file sizes; the Parvel program will not send large files (>100K), "),
        QStringLiteral("since you probably didn't mean to anyway.  ;)"),
        QString(),
        QStringLiteral("+ Other"),
        QString(),
        QStringLiteral("If your computer can access the Internet but cannot submit assignments "),
        QStringLiteral("with this program, or you're having problems not listed here, send mail to "),
        QStringLiteral("<%1>. ").arg(address),
    });
}

QString tipsText()
{
    return lines({
        QStringLiteral("Tips:"),
        QString(),
        QStringLiteral("+ You can send files in groups by dragging their icons onto the Parvel "),
        QStringLiteral("application from a Windows Explorer window."),
        QString(),
        QStringLiteral("+ The file list in the main window lists the name, size (in bytes), and the when "),
        QStringLiteral("the file was sent."),
    });
}

} // namespace

Thelpform::Thelpform(const QString &supportAddress, QWidget *parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::Thelpform>())
{
    m_ui->setupUi(this);
    // A dialog frame: title, system menu and close box, no help, minimise or maximise.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFont(platform::formFont());

    m_ui->aboutmemo->setPlainText(aboutText(supportAddress));
    m_ui->problemmemo->setPlainText(problemsText(supportAddress));
    m_ui->tipsmemo->setPlainText(tipsText());
    platform::setAccessibleTexts({
        {m_ui->ComboBox1, "Help page", "Chooses the page shown: About, Problems or Tips"},
        {m_ui->aboutmemo, "About", "Who made the program, and the support address"},
        {m_ui->problemmemo, "Problems", "What to do when connecting, logging in or sending goes wrong"},
        {m_ui->tipsmemo, "Tips", "Hints for sending files and reading the file list"},
        {m_ui->Button1, nullptr, "Closes the help window; Escape does the same"},
    });

    // The form sees every key before the control that has the focus, so that Escape closes
    // it wherever the focus is, whatever a control would do with the key. (Today's controls
    // all leave Escape to the form anyway.) The combo box's drop-down list is a window of its
    // own made later, so there Escape only closes the list.
    for (QWidget *control : findChildren<QWidget *>())
        control->installEventFilter(this);

    // Only the user's picks change the page; selecting from code does not.
    connect(m_ui->ComboBox1, &QComboBox::activated, this, &Thelpform::ComboBox1Change);

    // First in the tab order, so it has the focus on the first opening and Enter closes.
    m_ui->Button1->setFocus();
    FormCreate();
}

Thelpform::~Thelpform() = default;

void Thelpform::FormCreate()
{
    m_ui->ComboBox1->setCurrentIndex(0);
}

void Thelpform::ComboBox1Change()
{
    const int index = m_ui->ComboBox1->currentIndex();
    if (index < 0 || index > 2)
        return;
    m_ui->aboutmemo->setVisible(index == 0);
    m_ui->problemmemo->setVisible(index == 1);
    m_ui->tipsmemo->setVisible(index == 2);
}

// Returns whether the key was taken, so that the control with the focus does not see it.
bool Thelpform::FormKeyPress(QKeyEvent *event)
{
    if (event->key() != Qt::Key_Escape)
        return false;
    close();
    return true;
}

bool Thelpform::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress && FormKeyPress(static_cast<QKeyEvent *>(event)))
        return true;
    return QDialog::eventFilter(watched, event);
}

void Thelpform::keyPressEvent(QKeyEvent *event)
{
    if (!FormKeyPress(event))
        QDialog::keyPressEvent(event);
}

void Thelpform::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Centred on the screen each time it is shown, not on the main window as a dialog
    // would be by default.
    platform::centreOnScreen(this);
}
