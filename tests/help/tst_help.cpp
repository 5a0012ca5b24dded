/*
 * Tests a small help dialog with three text pages, a page list and a Close button: its layout,
 * window settings, tab order, texts, centring and accessibility, and how it is closed. A new main
 * window and dialog are made before each test row and deleted after it, so no page choice carries
 * over from one row to the next. Tests that depend on a real modal opening go through a helper
 * that runs exec() and calls back into the test once the dialog is up; the others just show the
 * dialog or read its controls. Pages are identified by their position in one shared name list,
 * which has to match the order of the entries in the dialog's page list.
 */
#include "help/helpf.h"

#include "accessibility.h"
#include "platform/formfont.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QFontInfo>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

// The index here is also the page number: entry 0 goes with the list's "About...", 1 with
// "Problems", 2 with "Tips". Tests count Down presses by it, so a reordering must be made in the
// dialog's list too.
const QStringList MemoNames{"aboutmemo", "problemmemo", "tipsmemo"};
// Not the build's address: the window must show the one it is given.
const QString SupportAddress = QStringLiteral("handin-help@course.example");

// How the user picks the Tips page.
enum class Pick { DropDownClicked, DropDownKeys, ArrowKeys };

// Runs the window as the Help button does, with exec(), and does `whileOpen` once it is up.
// Whatever `whileOpen` leaves open is closed after a while with -1, which fails the caller's
// check of the result instead of hanging the run.
int openModal(Thelpform &form, const std::function<void()> &whileOpen)
{
    // The slot below holds these locals by reference. The timer is declared after them and so
    // destroyed before them, which leaves no call that could reach a dead local.
    bool done = false;
    QElapsedTimer clock;
    clock.start();
    QTimer poller;
    QObject::connect(&poller, &QTimer::timeout, &form, [&] {
        // exec() blocks, so the work has to start from inside its event loop. Being visible is not
        // enough: the form must also be the active modal widget, which shows that exec() and not a
        // plain show() is running it.
        if (!done && QApplication::activeModalWidget() == &form && form.isVisible()) {
            // Set before the call, not after it: whileOpen processes events of its own while it
            // waits, and it must run at most once per opening.
            done = true;
            whileOpen();
        } else if (clock.elapsed() > 5000 && form.isVisible()) {
            // A failed check in whileOpen returns from that lambda only, and the form stays open.
            // After five seconds this ends exec() with -1, which is neither Accepted (1) nor
            // Rejected (0).
            form.done(-1);
        }
    });
    poller.start(10);
    return form.exec();
}

} // namespace

class TestHelp final : public QObject
{
    Q_OBJECT

private:
    // Parent of the form, and so its owner: resetting this deletes both.
    std::unique_ptr<QWidget> m_mainWindow;
    // Not owned here. Valid from init() until cleanup(), and replaced for the next test row.
    Thelpform *m_form = nullptr;

    template <typename T = QWidget>
    T *control(const QString &name) const
    {
        // The search covers all levels below the form. A name that is missing, or belongs to a
        // widget of another type, aborts the whole run, so callers can use the result without a
        // null check.
        T *found = m_form->findChild<T *>(name);
        if (!found)
            qFatal("no control %s", qPrintable(name));
        return found;
    }
    QComboBox *combo() const { return control<QComboBox>("ComboBox1"); }
    QPlainTextEdit *memo(const QString &name) const { return control<QPlainTextEdit>(name); }

    // The one memo shown, by name; empty when none or several are.
    QString shownPage() const
    {
        // A widget counts as visible only when its ancestors are too, so with the form hidden this
        // gives an empty name whatever page is picked.
        QStringList shown;
        for (const QString &name : MemoNames) {
            if (memo(name)->isVisible())
                shown.append(name);
        }
        return shown.size() == 1 ? shown.first() : QString();
    }

    // Expects the form open, active and on its first page, since both key routes count their steps
    // from there. A check that fails here returns only to the caller, which goes on with its own
    // checks of the page.
    void pickTips(Pick how)
    {
        QComboBox *list = combo();
        if (how == Pick::ArrowKeys) {
            list->setFocus(Qt::TabFocusReason);
            // Sent to the window, not to the list, so that the key takes the path of a real one:
            // through the form's own handling and then to the widget with the focus. Two presses
            // go from page 0 to 1 to 2, and the page in between is checked because it must change
            // without a drop-down or Enter.
            QTest::keyClick(m_form->windowHandle(), Qt::Key_Down);
            QCOMPARE(shownPage(), QString("problemmemo"));
            QTest::keyClick(m_form->windowHandle(), Qt::Key_Down);
            return;
        }
        QTest::mouseClick(list, Qt::LeftButton);
        QAbstractItemView *view = list->view();
        // The popup may take a moment to appear, and keys or clicks sent earlier would miss it.
        QTRY_VERIFY(view->isVisible());
        if (how == Pick::DropDownKeys) {
            // The popup opens on the current entry, row 0; two steps down reach row 2, and Return
            // makes it the choice.
            QTest::keyClick(view, Qt::Key_Down);
            QTest::keyClick(view, Qt::Key_Down);
            QTest::keyClick(view, Qt::Key_Return);
        } else {
            // The list ignores a release that comes right after it opened.
            QTest::qWait(QApplication::doubleClickInterval() + 50);
            // Row 2 is "Tips". visualRect() gives viewport coordinates, so the click goes to the
            // viewport and not to the view around it.
            const QRect item = view->visualRect(view->model()->index(2, 0));
            QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, item.center());
        }
        QTRY_VERIFY(!view->isVisible());
    }

private slots:
    void init()
    {
        // A main window off the centre of the screen: the help window must not centre on it.
        m_mainWindow = std::make_unique<QWidget>();
        // Its centre is near (159, 109), so a form centred on its parent would be told apart from
        // one centred on a larger screen.
        m_mainWindow->setGeometry(10, 10, 300, 200);
        m_mainWindow->show();
        // Only made here, not shown: each test decides between show() and a modal opening.
        m_form = new Thelpform(SupportAddress, m_mainWindow.get());
    }
    void cleanup() { m_mainWindow.reset(); }

    void laidOutAsDesigned_data();
    void laidOutAsDesigned();
    void formSettings();
    void tabOrder();
    void firstOpeningShowsAboutAndEnterCloses();
    void pickedPageIsKeptForTheNextOpening_data();
    void pickedPageIsKeptForTheNextOpening();
    void escapeClosesFromAnywhere_data();
    void escapeClosesFromAnywhere();
    void otherKeysReachTheControls();
    void onlyTheProblemsPageScrolls();
    void tipsText();
    void problemsText();
    void aboutText();
    void noLineWrapsEarly_data();
    void noLineWrapsEarly();
    void centredOnTheScreen();
    void accessibleControls_data();
    void accessibleControls();
};

// The three pages share one rectangle and lie on top of each other, so picking a page is a matter
// of which one is visible. The right edge of a page is at 16 + 369 = 385, inside the form's width
// of 396.
void TestHelp::laidOutAsDesigned_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::newRow("ComboBox1") << "ComboBox1" << QRect(16, 8, 145, 21);
    QTest::newRow("aboutmemo") << "aboutmemo" << QRect(16, 32, 369, 137);
    QTest::newRow("problemmemo") << "problemmemo" << QRect(16, 32, 369, 137);
    QTest::newRow("tipsmemo") << "tipsmemo" << QRect(16, 32, 369, 137);
    QTest::newRow("Button1") << "Button1" << QRect(160, 176, 75, 25);
}

void TestHelp::laidOutAsDesigned()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    m_form->show();
    QCOMPARE(control(name)->geometry(), geometry);
    // Geometry is relative to the parent, so the expected numbers mean form coordinates only while
    // the form itself is the parent.
    QCOMPARE(control(name)->parentWidget(), m_form);
    if (MemoNames.contains(name)) {
        QVERIFY(memo(name)->isReadOnly());
        QCOMPARE(memo(name)->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QCOMPARE(memo(name)->wordWrapMode(), QTextOption::WordWrap);
    }
}

void TestHelp::formSettings()
{
    m_form->show();
    QCOMPARE(m_form->windowTitle(), QString("Help"));
    // Equal minimum, maximum and current size is what makes the window fixed: the user cannot
    // resize it, and the absolute positions of the controls stay right.
    QCOMPARE(m_form->size(), QSize(396, 210));
    QCOMPARE(m_form->minimumSize(), QSize(396, 210));
    QCOMPARE(m_form->maximumSize(), QSize(396, 210));
    const Qt::WindowFlags flags = m_form->windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowSystemMenuHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowContextHelpButtonHint));
    QCOMPARE(m_form->font(), platform::formFont());
    // Checked on a child as well, because a widget can have a font of its own that hides the
    // form's.
    QCOMPARE(control(QStringLiteral("tipsmemo"))->font(), platform::formFont());

    QVERIFY(!combo()->isEditable());
    QStringList items;
    for (int i = 0; i < combo()->count(); ++i)
        items.append(combo()->itemText(i));
    QCOMPARE(items, QStringList({"About...", "Problems", "Tips"}));
    auto *close = control<QPushButton>("Button1");
    QCOMPARE(close->text(), QString("Close"));
    QVERIFY(close->isDefault());
}

void TestHelp::tabOrder()
{
    const QStringList order{"Button1", "problemmemo", "ComboBox1", "aboutmemo", "tipsmemo"};
    QWidget *start = control("Button1");
    QStringList seen;
    // The focus chain is a ring that also holds the form and the inner parts of the controls,
    // hence the filter by name. The walk ends on coming back to the start, which it does not visit
    // itself; that is why Button1 is put in front afterwards.
    for (QWidget *w = start->nextInFocusChain(); w != start; w = w->nextInFocusChain()) {
        if (order.contains(w->objectName()))
            seen.append(w->objectName());
    }
    seen.prepend("Button1");
    QCOMPARE(seen, order);
}

void TestHelp::firstOpeningShowsAboutAndEnterCloses()
{
    const int result = openModal(*m_form, [this] {
        QCOMPARE(combo()->currentText(), QString("About..."));
        QCOMPARE(shownPage(), QString("aboutmemo"));
        // Focus and key delivery need an active window, and activation can come later than
        // becoming visible.
        QVERIFY(QTest::qWaitForWindowActive(m_form));
        QCOMPARE(QApplication::focusWidget(), control("Button1"));
        // Return must give Accepted; closing the window by other means gives Rejected, so the
        // result tells which way it went.
        QTest::keyClick(m_form->windowHandle(), Qt::Key_Return);
    });
    QCOMPARE(result, int(QDialog::Accepted));
}

void TestHelp::pickedPageIsKeptForTheNextOpening_data()
{
    QTest::addColumn<Pick>("how");
    QTest::newRow("drop-down clicked") << Pick::DropDownClicked;
    QTest::newRow("drop-down keys") << Pick::DropDownKeys;
    QTest::newRow("arrow keys") << Pick::ArrowKeys;
}

void TestHelp::pickedPageIsKeptForTheNextOpening()
{
    QFETCH(Pick, how);
    // Becomes null if closing deletes the form. It is tested before m_form is used again, because
    // the second opening must reuse the same object for the page to be kept.
    QPointer<Thelpform> form = m_form;
    int result = openModal(*m_form, [&] {
        QVERIFY(QTest::qWaitForWindowActive(m_form));
        pickTips(how);
        QCOMPARE(combo()->currentText(), QString("Tips"));
        QCOMPARE(shownPage(), QString("tipsmemo"));
        QTest::mouseClick(control("Button1"), Qt::LeftButton);
    });
    QCOMPARE(result, int(QDialog::Accepted));
    QVERIFY(form);
    QVERIFY(m_form->isHidden());

    result = openModal(*m_form, [this] {
        QCOMPARE(combo()->currentText(), QString("Tips"));
        QCOMPARE(shownPage(), QString("tipsmemo"));
        // close() on a dialog counts as a rejection, unlike the click on Button1 above.
        m_form->close();
    });
    QCOMPARE(result, int(QDialog::Rejected));
}

void TestHelp::escapeClosesFromAnywhere_data()
{
    // The page comes with the focus target because a hidden memo cannot take the focus: "tipsmemo"
    // needs page 2 first.
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("focus");
    QTest::newRow("close button") << 0 << "Button1";
    QTest::newRow("page list") << 0 << "ComboBox1";
    QTest::newRow("about page") << 0 << "aboutmemo";
    QTest::newRow("problems page") << 1 << "problemmemo";
    QTest::newRow("tips page") << 2 << "tipsmemo";
}

void TestHelp::escapeClosesFromAnywhere()
{
    QFETCH(int, page);
    QFETCH(QString, focus);
    QPointer<Thelpform> form = m_form;
    const int result = openModal(*m_form, [&] {
        QVERIFY(QTest::qWaitForWindowActive(m_form));
        // The Down keys below go to whatever has the focus, so the list must have it first. For
        // page 2, two presses lead from "aboutmemo" to "tipsmemo"; for page 0 the loop does
        // nothing.
        combo()->setFocus();
        for (int i = 0; i < page; ++i)
            QTest::keyClick(m_form->windowHandle(), Qt::Key_Down);
        QCOMPARE(shownPage(), MemoNames.at(page));
        control(focus)->setFocus(Qt::TabFocusReason);
        QCOMPARE(QApplication::focusWidget(), control(focus));
        // Goes in through the window, so the form has to catch it whichever control has the focus,
        // a text page included.
        QTest::keyClick(m_form->windowHandle(), Qt::Key_Escape);
    });
    QCOMPARE(result, int(QDialog::Rejected));
    QVERIFY(form);
    QVERIFY(m_form->isHidden());
}

void TestHelp::otherKeysReachTheControls()
{
    // The form previews keys but passes on all but Escape: the list still changes page and
    // the Problems page still scrolls by key.
    openModal(*m_form, [this] {
        QVERIFY(QTest::qWaitForWindowActive(m_form));
        combo()->setFocus();
        QTest::keyClick(m_form->windowHandle(), Qt::Key_Down);
        QCOMPARE(shownPage(), QString("problemmemo"));
        QPlainTextEdit *problems = memo("problemmemo");
        problems->setFocus();
        // Starting from 0 makes the value above 0 below proof that Page Down arrived.
        QCOMPARE(problems->verticalScrollBar()->value(), 0);
        QTest::keyClick(m_form->windowHandle(), Qt::Key_PageDown);
        QVERIFY(problems->verticalScrollBar()->value() > 0);
        QVERIFY(m_form->isVisible());
        m_form->close();
    });
}

void TestHelp::onlyTheProblemsPageScrolls()
{
    openModal(*m_form, [this] {
        QVERIFY(QTest::qWaitForWindowActive(m_form));
        combo()->setFocus();
        for (int page = 0; page < 3; ++page) {
            if (page > 0)
                QTest::keyClick(m_form->windowHandle(), Qt::Key_Down);
            QPlainTextEdit *shown = memo(MemoNames.at(page));
            QVERIFY(shown->isVisible());
            QVERIFY(!shown->horizontalScrollBar()->isVisible());
            // Bars are compared while their page is the one shown, since a bar in a hidden memo is
            // never visible. Only index 1, the Problems page, may show one.
            QCOMPARE(shown->verticalScrollBar()->isVisible(), page == 1);
        }
        // And it has something to scroll: its 23 lines do not fit.
        QScrollBar *bar = memo("problemmemo")->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        m_form->close();
    });
    // With these bars switched off, text longer than the memo would get no bar, so these two pages
    // have to stay short enough to fit.
    QCOMPARE(memo("aboutmemo")->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(memo("tipsmemo")->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

void TestHelp::noLineWrapsEarly_data()
{
    QTest::addColumn<QString>("memo");
    for (const char *memo : {"aboutmemo", "problemmemo", "tipsmemo"})
        QTest::newRow(memo) << QString::fromLatin1(memo);
}

// Each line of a help page was broken by hand to fill its memo in the form's face: in the
// face the window gets, each stays one line, none broken again by the memo.
void TestHelp::noLineWrapsEarly()
{
    QFETCH(QString, memo);
    m_form->show();
    // The fetched local hides the member function of the same name, hence "this->".
    QPlainTextEdit *page = this->memo(memo);
    page->show(); // the page picked or not: its lines are laid out once it is shown
    QVERIFY(QTest::qWaitForWindowExposed(m_form));
    // A block is one line of the page's text as written. Wrapping does not add blocks but raises
    // the line count of a block's layout: 2 means the memo broke that line once more.
    for (QTextBlock block = page->document()->begin(); block.isValid(); block = block.next()) {
        QVERIFY(block.layout());
        QVERIFY2(block.layout()->lineCount() <= 1,
                 qPrintable(QStringLiteral("\"%1\" takes %2 lines in %3, %4 px wide in a viewport of %5")
                                .arg(block.text())
                                .arg(block.layout()->lineCount())
                                .arg(QFontInfo(page->font()).family())
                                .arg(page->fontMetrics().horizontalAdvance(block.text()))
                                .arg(page->viewport()->width())));
    }
}

void TestHelp::tipsText()
{
    // Compared exactly, including the space that ends some lines, so removing trailing blanks in
    // the form's text fails here.
    const QStringList expected{
        "Tips:",
        "",
        "+ You can send files in groups by dragging their icons onto the Parvel ",
        "application from a Windows Explorer window.",
        "",
        "+ The file list in the main window lists the name, size (in bytes), and the when ",
        "the file was sent.",
    };
    QCOMPARE(memo("tipsmemo")->toPlainText().split(u'\n'), expected);
}

void TestHelp::problemsText()
{
    const QStringList lines = memo("problemmemo")->toPlainText().split(u'\n');
    // Must come before the reads at 7 and 8 below, which need at least nine lines.
    QCOMPARE(lines.size(), 23);
    // Entries 7 and 8 are taken from the text itself and so match whatever it says; they hold the
    // places of two lines that are checked by key words further down. The last entry shows that
    // the address given to the constructor ends up in the page.
    const QStringList expected{
        "If you have trouble...",
        "",
        "+ Connecting/Logging in",
        "",
        "Make sure your computer is connected to the internet, either by a direct ",
        "connection or via a modem.",
        "",
        lines.at(7),
        lines.at(8),
        "",
        "+ Sending files",
        "",
        "You cannot send a folder's contents by dragging the folder's icon onto the ",
        "Parvel program -- drag the icons for the files inside the folder instead.",
        "",
        "Check your file sizes; the Parvel program will not send large files (>100K), ",
        "since you probably didn't mean to anyway.  ;)",
        "",
        "+ Other",
        "",
        "If your computer can access the Internet but cannot submit assignments ",
        "with this program, or you're having problems not listed here, send mail to ",
        QString("<%1>. ").arg(SupportAddress),
    };
    QCOMPARE(lines, expected);
    // Lines 8 and 9: the computer lab's login, not the department's UNIX one.
    const QString login = lines.at(7) + lines.at(8);
    QVERIFY2(login.contains("computer lab") && login.contains("UNIX login"), qPrintable(login));
}

void TestHelp::aboutText()
{
    const QStringList lines = memo("aboutmemo")->toPlainText().split(u'\n');
    QCOMPARE(lines.size(), 6);
    const QString address = QString("<%1>").arg(SupportAddress);
    QVERIFY2(lines.at(0).contains("the Parvel developers", Qt::CaseInsensitive)
                 && lines.at(0).contains(address)
                 && lines.at(0).contains("2026"),
             qPrintable(lines.at(0)));
    QVERIFY(lines.at(1).isEmpty());
    const QString madeFor = lines.at(2) + lines.at(3);
    QVERIFY2(madeFor.contains("department") && madeFor.contains("institution"),
             qPrintable(madeFor));
    QVERIFY(lines.at(4).isEmpty());
    QVERIFY2(lines.at(5).contains("Qt") && lines.at(5).contains("C++"), qPrintable(lines.at(5)));
}

void TestHelp::centredOnTheScreen()
{
    // Two openings of the same form: centring done once, when the form is made, would pass the
    // first and fail the second.
    for (int opening = 0; opening < 2; ++opening) {
        openModal(*m_form, [this] {
            const QPoint screenCentre = m_form->screen()->availableGeometry().center();
            const QPoint centre = m_form->frameGeometry().center();
            // The frame is measured, title bar included. The sum of both offsets may be 2, which
            // leaves room for rounding when sizes are odd or even: one pixel off each way passes,
            // three in one direction fail.
            QVERIFY2((centre - screenCentre).manhattanLength() <= 2,
                     qPrintable(QString("centre %1,%2, screen centre %3,%4")
                                    .arg(centre.x()).arg(centre.y())
                                    .arg(screenCentre.x()).arg(screenCentre.y())));
            // Moved by the user: the next opening is centred again.
            m_form->move(0, 0);
            m_form->close();
        });
    }
}

void TestHelp::accessibleControls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QAccessible::Role>("role");
    QTest::newRow("ComboBox1") << "ComboBox1" << QAccessible::ComboBox;
    // The pages are expected in the role of an editable text although they are read-only.
    for (const QString &memo : MemoNames)
        QTest::newRow(qPrintable(memo)) << memo << QAccessible::EditableText;
    QTest::newRow("Button1") << "Button1" << QAccessible::PushButton;
}

void TestHelp::accessibleControls()
{
    QFETCH(QString, name);
    QFETCH(QAccessible::Role, role);
    // An empty string means that nothing was found; otherwise it is the text printed with the
    // failure.
    const QString fault = accessibilityFault(control(name), role);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

// Supplies a main() with a QApplication, which widgets need. The moc output is included after it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestHelp)
#include "tst_help.moc"
