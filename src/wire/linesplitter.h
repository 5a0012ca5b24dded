// Cuts a received byte stream into lines.
//
// A line is the text before a carriage return; the carriage return and the one character
// after it (the line feed) are consumed with it. A carriage return that ends the data seen
// so far is kept until the character after it has arrived, so that a line feed split off
// into a later read never becomes the first character of the next line.
//
// The buffer keeps a read position instead of erasing each line from its front, and the
// search for the next carriage return resumes where the last one stopped, so splitting is
// linear in the data however it is cut into reads. Taking a line is safe while another
// caller (a nested read) appends to or takes from the same splitter.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace wire {

class LineSplitter
{
public:
    void append(QByteArrayView data);
    // Takes the next complete line (without its terminator); false when none. The view
    // points into the splitter's own buffer and holds until the next append() or clear(),
    // so a caller that may let a nested read in while it uses the line takes a copy.
    bool takeLine(QByteArrayView &line);
    bool takeLine(QByteArray &line);
    // Whether takeLine would give a line now.
    bool hasLine() const;
    void clear();
    // Overwrites the lines taken so far that are still in the buffer (a password).
    void wipeTaken();
    // Bytes received that do not yet form a complete line.
    qsizetype pendingSize() const { return m_buffer.size() - m_readPos; }
    // What the buffer takes in memory.
    qsizetype capacity() const { return m_buffer.capacity(); }

private:
    void compact();

    QByteArray m_buffer;
    qsizetype m_readPos = 0; // start of the first line not yet taken
    qsizetype m_scanPos = 0; // no carriage return lies in [m_readPos, m_scanPos)
};

} // namespace wire
