// Large type and scaling: the window, the help window and a box, logged in and showing
// their longest texts, with nothing cut off and no control over another, at the scale and
// the system font the run is given (ctest runs this at a scale of 2, and with a system font
// one and a half times larger). The forms keep the face and pixel layout they were drawn
// with, and scale as a whole; boxes lay themselves out in the larger type.
#include "fixture.h"

#include "help/helpf.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QTest>

namespace {

// What of `window` is cut off or covered: a control whose text is wider than the room it
// has, or a visible control over a sibling.
QStringList faults(QWidget *window)
{
    QStringList found;
    const QList<QWidget *> controls = window->findChildren<QWidget *>();
    for (QWidget *control : controls) {
        if (!control->isVisible())
            continue;
        QString text;
        int room = control->contentsRect().width();
        if (auto *label = qobject_cast<QLabel *>(control); label && !label->wordWrap()) {
            text = label->text();
            room -= 2 * label->margin();
        } else if (auto *button = qobject_cast<QAbstractButton *>(control)) {
            text = button->text().remove(u'&');
            room -= 8; // the frame and the padding of a push button
        } else if (auto *edit = qobject_cast<QLineEdit *>(control); edit && !edit->isReadOnly()) {
            continue; // an edit scrolls its text
        }
        if (!text.isEmpty() && !text.contains(u'\n') && control->fontMetrics().horizontalAdvance(text) > room)
            found << QStringLiteral("%1 \"%2\" is cut off").arg(control->objectName(), text);
        for (QWidget *other : controls) {
            if (other != control && other->isVisible() && other->parentWidget() == control->parentWidget()
                && control < other && control->geometry().intersects(other->geometry())
                && !qobject_cast<QLabel *>(control) == !qobject_cast<QLabel *>(other)
                && !control->isAncestorOf(other) && control->objectName() != QLatin1String("qt_scrollarea_viewport"))
                found << QStringLiteral("%1 overlaps %2").arg(control->objectName(), other->objectName());
        }
    }
    return found;
}

// A screenshot of `window` beside the test program, to look at: at a scale of 2 it has twice
// the window's pixels each way, the window drawn whole at that scale.
void keepScreenshot(QWidget *window, const QString &name)
{
    const QPixmap shot = window->grab();
    QCOMPARE(shot.size(), window->size() * qApp->devicePixelRatio());
    const QString scale = QString::number(qApp->devicePixelRatio());
    QVERIFY(shot.save(QCoreApplication::applicationDirPath() + QStringLiteral("/scaling-%1-at-%2.png").arg(name, scale)));
}

} // namespace

class TestScaling final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qInfo("scale %s, font %s", qgetenv("QT_SCALE_FACTOR").constData(), qPrintable(QApplication::font().toString()));
    }
    void theWindowLoggedIn()
    {
        ClientFixture f;
        f.form().show();
        QVERIFY(f.logIn({"\"a-rather-long-file-name.txt\",102400,\"2027-01-20 23:58:40\""}));
        QVERIFY(QTest::qWaitForWindowExposed(&f.form()));
        // A face of one bitmap size would stay small in a window twice as large.
        const QString family = QFontInfo(f.form().font()).family();
        QVERIFY2(qApp->devicePixelRatio() == 1.0 || QFontDatabase::isSmoothlyScalable(family), qPrintable(family));
        const QStringList found = faults(&f.form());
        QVERIFY2(found.isEmpty(), qPrintable(found.join(u'\n')));
        keepScreenshot(&f.form(), QStringLiteral("window"));
    }
    void theHelpWindow()
    {
        Thelpform help(QStringLiteral("handin-help@example.edu"));
        help.show();
        QVERIFY(QTest::qWaitForWindowExposed(&help));
        const QStringList found = faults(&help);
        QVERIFY2(found.isEmpty(), qPrintable(found.join(u'\n')));
        keepScreenshot(&help, QStringLiteral("help"));
    }
    void aBox()
    {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Error!"),
                        QStringLiteral("Error sending file!\nthe files you keep in CS101 would take 10486000 bytes, "
                                       "more than the 10485760 allowed"));
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        const QStringList found = faults(&box);
        QVERIFY2(found.isEmpty(), qPrintable(found.join(u'\n')));
    }
};

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // A system font one and a half times larger, where the run asks for it.
    if (const double larger = qEnvironmentVariable("PARVEL_TEST_FONT_SCALE").toDouble(); larger > 0) {
        QFont font = QApplication::font();
        font.setPointSizeF(font.pointSizeF() * larger);
        QApplication::setFont(font);
    }
    TestScaling test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_scaling.moc"
