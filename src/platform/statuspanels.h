// A status bar of fixed text panels side by side, each as wide as given, without a size
// grip. Panels are numbered from 0, left to right. To a screen reader it is a status bar,
// and a panel given a name is read as that name followed by the panel's text: a change of
// the text is a change of that name, which is what a screen reader announces (Qt 6.4 has no
// announcement of its own). A panel that shows a percentage is a progress bar with that
// value.
#pragma once

#include <QFrame>
#include <QList>
#include <QStringList>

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
    // Shows `text`, a shorter form of `whole` that fits, and tells all of `whole` on hovering
    // and to a screen reader.
    void setPanelText(int panel, const QString &text, const QString &whole);
    // Whether `text` fits the panel without being cut off.
    bool fits(int panel, const QString &text) const;
    QString panelText(int panel) const;
    void describePanel(int panel, const QString &name, const QString &description);
    // Makes `panel` one that shows a percentage, from 0 (shown empty) to 100: a progress bar
    // with that value to a screen reader. Call before describePanel() or any text: a screen
    // reader's view of a panel is made the first time it is told of it.
    void makePercentPanel(int panel);
    void setPanelPercent(int panel, int percent);

private:
    void updateAccessibleName(int panel);

    QList<QLabel *> m_panels;
    QStringList m_names;
    QStringList m_wholeTexts; // what a panel's text stands for, when it is a shorter form
};

} // namespace platform
