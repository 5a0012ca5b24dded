// A status bar of fixed text panels side by side, each as wide as given, without a size
// grip. Panels are numbered from 0, left to right.
#pragma once

#include <QFrame>
#include <QList>

class QLabel;

namespace platform {

class StatusPanels final : public QFrame
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StatusPanels)

public:
    explicit StatusPanels(QWidget *parent = nullptr);

    void setPanelWidths(const QList<int> &widths);
    int panelCount() const { return int(m_panels.size()); }
    void setPanelText(int panel, const QString &text);
    QString panelText(int panel) const;

private:
    QList<QLabel *> m_panels;
};

} // namespace platform
