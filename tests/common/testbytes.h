// Test data that every area shares.
#pragma once

#include <QByteArray>

// `size` bytes that look random, every value 0..255 among them, the same for the same
// seed; different seeds give different files, so a mix-up between two shows.
inline QByteArray patternedBytes(qsizetype size, int seed = 0)
{
    QByteArray data(size, Qt::Uninitialized);
    quint32 state = quint32(seed) * 2654435761u + 1;
    for (char &c : data) {
        state = state * 1103515245u + 12345u;
        c = char(state >> 23);
    }
    return data;
}
