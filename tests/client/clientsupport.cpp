/*
 * Builds the client tests' inputs: contents that a seed reproduces byte for byte, the FILE and
 * HASH packets that carry such content one segment to a packet, and a way to overwrite a 32-bit
 * field so that a packet can be broken on purpose.
 */
#include "client/clientsupport.h"

#include <QRandomGenerator>
#include <QtEndian>

#include "share/messageframe.h"
#include "share/segmentdigest.h"

QByteArray fileContent(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, '\0');
    QRandomGenerator generator(seed);
    // Keeps the low byte of each 32-bit draw; size 0 gives an empty array.
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(generator.generate() & 0xFF);
    return bytes;
}

QList<QByteArray> packetsFor(const QByteArray &content, const QByteArray &name)
{
    const quint32 count = quint32(Protocol::segmentCountFor(quint64(content.size())));
    QList<QByteArray> packets;
    // With SegmentSize + 1 bytes, the FILE packet gets a full segment and the loop adds one HASH
    // packet, index 1, holding a single byte.
    const QByteArray first = content.first(qMin<qsizetype>(content.size(), Protocol::SegmentSize));
    packets.append(Protocol::filePacket(quint64(content.size()), name, count, segmentDigest(first), first));
    for (quint32 i = 1; i < count; ++i) {
        const QByteArray segment = content.mid(qsizetype(i) * Protocol::SegmentSize, Protocol::SegmentSize);
        packets.append(Protocol::hashPacket(i, segmentDigest(segment), segment));
    }
    return packets;
}

void patchU32(QByteArray &message, qsizetype offset, quint32 value)
{
    qToLittleEndian(value, message.data() + offset);
}

