#ifndef PATTERNBYTES_H
#define PATTERNBYTES_H

#include <QByteArray>

// Deterministic file content that no two offsets share by accident, so a
// segment sent from the wrong place never passes for the right one.
inline QByteArray patternBytes(qint64 size, quint32 seed = 0x9e3779b9)
{
    QByteArray bytes(size, '\0');
    quint32 state = seed;
    for (qint64 i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

#endif
