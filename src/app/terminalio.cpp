/*
 * Terminal input and output for the client: prompts, hidden input, yes-or-no questions and a
 * progress bar. Prompts and the bar go to standard error, which leaves standard output to the
 * results. askYes() builds on askLine(), and a ProgressBar draws over one line until it is
 * finished or destroyed.
 */
#include "app/terminalio.h"

#include <QTextStream>

#include <string>

#ifdef Q_OS_UNIX
#include <termios.h>
#include <unistd.h>
#endif

namespace terminal {

namespace {

// Before the bar appears, and between two drawings of it.
constexpr qint64 MomentMs = 300;
constexpr qint64 RedrawMs = 100;
constexpr int BarWidth = 30;

void writeError(const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace

bool inputIsTerminal()
{
#ifdef Q_OS_UNIX
    return ::isatty(STDIN_FILENO) == 1;
#else
    return false;
#endif
}

bool errorIsTerminal()
{
#ifdef Q_OS_UNIX
    return ::isatty(STDERR_FILENO) == 1;
#else
    return false;
#endif
}

std::optional<QByteArray> askLine(const QString &prompt, bool hidden)
{
    // Nobody reads a prompt on a pipe.
    if (inputIsTerminal())
        writeError(prompt);
#ifdef Q_OS_UNIX
    termios saved{};
    // Echo is turned off only if the present settings could be read, because they are what gets
    // restored after the line.
    const bool echoOff = hidden && inputIsTerminal() && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (echoOff) {
        termios quiet = saved;
        quiet.c_lflag &= tcflag_t(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
#endif
    std::string line;
    bool got = false;
    for (int c; (c = std::fgetc(stdin)) != EOF;) {
        got = true;
        if (c == '\n')
            break;
        line += char(c);
    }
#ifdef Q_OS_UNIX
    if (echoOff) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        writeError(QStringLiteral("\n")); // the Enter that was not echoed
    }
#endif
    // Pressing Enter alone gives an empty line; end of input before any character gives nullopt,
    // which askYes() takes as no.
    if (!got)
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    QByteArray text(line.data(), qsizetype(line.size()));
    std::fill(line.begin(), line.end(), '\0');
    return text;
}

bool askYes(const QString &question)
{
    const std::optional<QByteArray> answer = askLine(question + QStringLiteral(" [y/N] "), false);
    if (!answer)
        return false;
    const QByteArray word = answer->trimmed().toLower();
    return word == "y" || word == "yes";
}

ProgressBar::ProgressBar(QString label)
    : m_label(std::move(label)), m_terminal(errorIsTerminal())
{
    m_clock.start();
}

ProgressBar::~ProgressBar()
{
    finish();
}

void ProgressBar::show(qint64 done, qint64 total)
{
    const qint64 now = m_clock.elapsed();
    // m_lastDrawn is negative until the first drawing, which waits just for the opening moment.
    if (!m_terminal || now < MomentMs || (m_lastDrawn >= 0 && now - m_lastDrawn < RedrawMs))
        return;
    m_lastDrawn = now;
    // 50 of 200 bytes give 25 percent and 25 * 30 / 100 = 7 filled cells. A total of 0 shows as
    // 100 percent and avoids dividing by zero.
    const int percent = total > 0 ? int(std::clamp<qint64>(done * 100 / total, 0, 100)) : 100;
    const int filled = percent * BarWidth / 100;
    writeError(QStringLiteral("\r[%1%2] %3% %4")
                   .arg(QString(filled, u'#'), QString(BarWidth - filled, u' '))
                   .arg(percent, 3)
                   .arg(m_label));
    m_drawn = true;
}

void ProgressBar::finish()
{
    if (!m_drawn)
        return;
    // The 8 extra blanks cover two brackets, two spaces, three digits and the percent sign.
    m_drawn = false;
    // Blanks over the bar, and back to the line's start for what comes next.
    writeError(u'\r' + QString(BarWidth + 8 + m_label.size(), u' ') + u'\r');
}

} // namespace terminal
