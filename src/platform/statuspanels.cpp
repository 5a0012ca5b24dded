#include "platform/statuspanels.h"

#include <QHBoxLayout>
#include <QLabel>

namespace platform {

StatusPanels::StatusPanels(QWidget *parent)
    : QFrame(parent)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 2, 0, 0);
    layout->setSpacing(2);
    layout->addStretch();
}

void StatusPanels::setPanelWidths(const QList<int> &widths)
{
    auto *row = static_cast<QHBoxLayout *>(layout());
    qDeleteAll(m_panels);
    m_panels.clear();
    for (int width : widths) {
        auto *panel = new QLabel(this);
        panel->setFrameShape(QFrame::Panel);
        panel->setFrameShadow(QFrame::Sunken);
        panel->setFixedWidth(width);
        panel->setTextFormat(Qt::PlainText);
        row->insertWidget(int(m_panels.size()), panel);
        m_panels.append(panel);
    }
}

void StatusPanels::setPanelText(int panel, const QString &text)
{
    m_panels.at(panel)->setText(text);
}

QString StatusPanels::panelText(int panel) const
{
    return m_panels.at(panel)->text();
}

} // namespace platform
