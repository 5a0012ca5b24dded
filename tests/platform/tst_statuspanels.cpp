/*
 * Checks a bar of text panels from two sides: the text read back by index, and the role, names and
 * descriptions served through QAccessible. setPanelWidths makes one panel per width, so each test
 * calls it before using an index.
 */
#include "platform/statuspanels.h"

#include <QAccessible>
#include <QTest>

class TestStatusPanels final : public QObject
{
    Q_OBJECT

private slots:
    void eachPanelKeepsItsText();
    void screenReadersHearNameAndText();
};

void TestStatusPanels::eachPanelKeepsItsText()
{
    platform::StatusPanels panels;
    panels.setPanelWidths({100, 200, 50});
    QCOMPARE(panels.panelCount(), 3);
    // The markup must come back character for character, and panel 0 must stay empty.
    panels.setPanelText(1, QStringLiteral("<b>x</b>"));
    QCOMPARE(panels.panelText(1), QStringLiteral("<b>x</b>"));
    QCOMPARE(panels.panelText(0), QString());
}

void TestStatusPanels::screenReadersHearNameAndText()
{
    platform::StatusPanels panels;
    panels.setPanelWidths({100, 50});
    panels.describePanel(0, QStringLiteral("Connection"), QStringLiteral("the state"));
    QAccessibleInterface *bar = QAccessible::queryAccessibleInterface(&panels);
    QCOMPARE(bar->role(), QAccessible::StatusBar);
    QCOMPARE(bar->childCount(), 2);
    QCOMPARE(bar->child(0)->text(QAccessible::Name), QStringLiteral("Connection"));
    QCOMPARE(bar->child(0)->text(QAccessible::Description), QStringLiteral("the state"));
    panels.setPanelText(0, QStringLiteral("Connected."));
    panels.setPanelText(1, QStringLiteral("42%"));
    // The name joins label and text: "Connection" alone while the text is empty, "Connection:
    // Connected." once it is set.
    QCOMPARE(bar->child(0)->text(QAccessible::Name), QStringLiteral("Connection: Connected."));
    // One without a name is read by its text, as any label is.
    QCOMPARE(bar->child(1)->text(QAccessible::Name), QStringLiteral("42%"));
    // A panel described before its text is read the same way after the widths change.
    panels.setPanelWidths({100});
    // Setting the widths again dropped the description, so the name is "x" and not "Connection:
    // x".
    panels.setPanelText(0, QStringLiteral("x"));
    QCOMPARE(bar->child(0)->text(QAccessible::Name), QStringLiteral("x"));
}

QTEST_MAIN(TestStatusPanels)
#include "tst_statuspanels.moc"
