#include "platform/statuspanels.h"

#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QLabel>

namespace platform {

namespace {

// The property that holds a percent panel's value.
constexpr char PercentProperty[] = "parvelPercent";

// A label that shows how far a transfer is: a progress bar with its value.
class PercentPanelInterface final : public QAccessibleWidget, public QAccessibleValueInterface
{
public:
    explicit PercentPanelInterface(QWidget *panel) : QAccessibleWidget(panel, QAccessible::ProgressBar) { }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QVariant currentValue() const override { return widget()->property(PercentProperty); }
    void setCurrentValue(const QVariant &) override { } // shown, not set
    QVariant maximumValue() const override { return 100; }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 1; }
};

// Qt would tell of a plain frame as a border, and of a percent panel as a label.
QAccessibleInterface *statusBarInterface(const QString &className, QObject *object)
{
    if (!object->isWidgetType())
        return nullptr;
    if (className == QLatin1StringView(StatusPanels::staticMetaObject.className()))
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::StatusBar);
    if (className == QLatin1StringView("QLabel") && object->property(PercentProperty).isValid())
        return new PercentPanelInterface(static_cast<QWidget *>(object));
    return nullptr;
}

} // namespace

StatusPanels::StatusPanels(QWidget *parent)
    : QFrame(parent)
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(statusBarInterface);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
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
    m_names.clear();
    for (int width : widths) {
        auto *panel = new QLabel(this);
        panel->setFrameShape(QFrame::Panel);
        panel->setFrameShadow(QFrame::Sunken);
        panel->setFixedWidth(width);
        panel->setTextFormat(Qt::PlainText);
        row->insertWidget(int(m_panels.size()), panel);
        m_panels.append(panel);
        m_names.append(QString());
        m_wholeTexts.append(QString());
    }
}

void StatusPanels::setPanelText(int panel, const QString &text)
{
    setPanelText(panel, text, text);
}

void StatusPanels::setPanelText(int panel, const QString &text, const QString &whole)
{
    QLabel *label = m_panels.at(panel);
    label->setText(text);
    m_wholeTexts[panel] = whole;
    // A text wider than its panel is cut off at the edge, and a shorter form stands for a
    // longer one; hovering shows all of it.
    label->setToolTip(whole != text || !fits(panel, text) ? whole : QString());
    updateAccessibleName(panel);
}

bool StatusPanels::fits(int panel, const QString &text) const
{
    const QLabel *label = m_panels.at(panel);
    return label->fontMetrics().horizontalAdvance(text) <= label->contentsRect().width() - 2 * label->margin();
}

QString StatusPanels::panelText(int panel) const
{
    return m_panels.at(panel)->text();
}

void StatusPanels::describePanel(int panel, const QString &name, const QString &description)
{
    m_names[panel] = name;
    m_panels.at(panel)->setAccessibleDescription(description);
    updateAccessibleName(panel);
}

void StatusPanels::makePercentPanel(int panel)
{
    m_panels.at(panel)->setProperty(PercentProperty, 0);
}

void StatusPanels::setPanelPercent(int panel, int percent)
{
    QLabel *label = m_panels.at(panel);
    label->setProperty(PercentProperty, percent);
    setPanelText(panel, percent == 0 ? QString() : QString::number(percent) + QLatin1Char('%'));
    QAccessibleValueChangeEvent event(label, percent);
    QAccessible::updateAccessibility(&event);
}

// A screen reader reads a label's accessible name in place of its text, so the name carries
// both; a panel without a name is read by its text, as any label.
void StatusPanels::updateAccessibleName(int panel)
{
    const QString &name = m_names.at(panel);
    const QString text = m_wholeTexts.at(panel);
    m_panels.at(panel)->setAccessibleName(name.isEmpty() || text.isEmpty() ? name : name + QStringLiteral(": ") + text);
}

} // namespace platform
