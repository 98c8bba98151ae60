#ifndef CLIENTSUPPORT_H
#define CLIENTSUPPORT_H

// Pieces shared by the client's tests: file contents, the packets a real
// writer sends for them, and (from the support library) the record of the debug trace.

#include <QByteArray>
#include <QList>
#include <QStringList>

#include "support/tracelog.h"

// `size` bytes of a fixed pseudo-random pattern (differs with `seed`).
QByteArray fileContent(qsizetype size, quint32 seed = 1);

// The FilePacket and HashPackets that carry `content`, one per segment.
QList<QByteArray> packetsFor(const QByteArray &content, const QByteArray &name = "f");

// Writes `value` little-endian at `offset`: for crafting broken messages.
void patchU32(QByteArray &message, qsizetype offset, quint32 value);

#endif
