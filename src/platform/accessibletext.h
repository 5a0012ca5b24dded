// What a screen reader says of the controls of a form: a name and a description each.
#pragma once

#include <QWidget>

#include <initializer_list>

namespace platform {

struct AccessibleText
{
    QWidget *control = nullptr;
    const char *name = nullptr; // none: the control's own text names it, as a button's does
    const char *description = nullptr;
};

inline void setAccessibleTexts(std::initializer_list<AccessibleText> texts)
{
    for (const AccessibleText &text : texts) {
        if (text.name)
            text.control->setAccessibleName(QString::fromUtf8(text.name));
        text.control->setAccessibleDescription(QString::fromUtf8(text.description));
    }
}

} // namespace platform
