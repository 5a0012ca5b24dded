// What the terminal client asks of a terminal: whether there is one, a line typed with or
// without echo, a yes-or-no question, and a progress bar that redraws one line.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <cstdio>
#include <optional>

namespace terminal {

bool inputIsTerminal();
bool errorIsTerminal();

// Writes `prompt` on standard error, when the input is a terminal, and reads one line from
// standard input, without echo when `hidden` and the input is a terminal; nothing at the
// end of the input.
std::optional<QByteArray> askLine(const QString &prompt, bool hidden);
// A question answered on the terminal: true for "y" or "yes" in any case.
bool askYes(const QString &question);

// One line of standard error redrawn as a transfer goes on, once it has taken longer than
// a moment, and only on a terminal.
class ProgressBar
{
public:
    explicit ProgressBar(QString label);
    ~ProgressBar();
    void show(qint64 done, qint64 total);
    // Clears the line, if it was drawn.
    void finish();

private:
    QString m_label;
    QElapsedTimer m_clock;
    qint64 m_lastDrawn = -1; // on m_clock
    bool m_drawn = false;
    bool m_terminal = false;
};

} // namespace terminal
