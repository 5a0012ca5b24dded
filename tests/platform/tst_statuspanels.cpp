#include "platform/statuspanels.h"

#include <QTest>

class TestStatusPanels final : public QObject
{
    Q_OBJECT

private slots:
    void eachPanelKeepsItsText();
};

void TestStatusPanels::eachPanelKeepsItsText()
{
    platform::StatusPanels panels;
    panels.setPanelWidths({100, 200, 50});
    QCOMPARE(panels.panelCount(), 3);
    panels.setPanelText(1, QStringLiteral("<b>x</b>"));
    QCOMPARE(panels.panelText(1), QStringLiteral("<b>x</b>"));
    QCOMPARE(panels.panelText(0), QString());
}

QTEST_MAIN(TestStatusPanels)
#include "tst_statuspanels.moc"
