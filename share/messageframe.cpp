/*
 * Builds the share protocol's messages and takes received ones apart, with no state of its own.
 * Each builder sizes a zero-filled array, writes the 18-byte head through writeHead, then puts its
 * fields at fixed little-endian offsets. Each reader goes through ByteReader, whose takes refuse
 * to pass the end, and keeps one order: read `length`, bound it, wait until the bytes it names are
 * held, classify the head, and only then read fields. The views handed back point into the
 * caller's bytes, so they stay usable only while those bytes live.
 */
#include "share/messageframe.h"

#include <QtEndian>

#include <cstring>

namespace Protocol {

namespace {

void putU32(char *out, quint32 value) { qToLittleEndian(value, out); }
void putU64(char *out, quint64 value) { qToLittleEndian(value, out); }

// Writes the 18-byte head: length, magic, the 0x00 separator, command.
void writeHead(char *out, quint32 length, QByteArrayView command)
{
    // Offsets 0..3 length, 4..9 and 10..12 the two magic pieces, 13 the separator, 14..17 the
    // command, so every field behind the head starts at HeadSize = 18.
    putU32(out, length);
    std::memcpy(out + 4, MagicFirstPiece.data(), 6);
    std::memcpy(out + 10, MagicSecondPiece.data(), 3);
    out[13] = 0;
    std::memcpy(out + 14, command.data(), 4);
}

QByteArray headOnly(quint32 length, QByteArrayView command, qsizetype size)
{
    // Zero-filled, so bytes past the head stay 0: a ListRequest is 18 bytes with `length` 17, and
    // a FileRequest is 22 bytes whose fileId is then written over bytes 18..21.
    QByteArray message(size, '\0');
    writeHead(message.data(), length, command);
    return message;
}

// memcpy with a null source is undefined even for 0 bytes, and an empty
// QByteArray or view may well hold a null pointer.
void copyBytes(char *out, const char *from, qsizetype size)
{
    if (size > 0)
        std::memcpy(out, from, size_t(size));
}

bool equalAt(QByteArrayView bytes, qsizetype offset, QByteArrayView expected)
{
    return bytes.size() >= offset + expected.size()
        && bytes.sliced(offset, expected.size()) == expected;
}

} // namespace

quint64 segmentCountFor(quint64 fileSize)
{
    // Whole segments by shift, plus one for any remainder: 1048577 bytes gives 1 + 1 = 2, 1048576
    // gives exactly 1, and 0 gives 0.
    quint64 count = fileSize >> SegmentShift;
    if (fileSize & quint64(SegmentSize - 1))
        ++count;
    return count;
}

qint64 segmentSizeAt(quint32 index, quint64 fileSize)
{
    // Multiplied in 64 bits so a large index cannot wrap. For a 2621440-byte file, index 2 starts
    // at 2097152 and gets the 524288 left, while index 3 starts at 3145728 and gets 0.
    const quint64 start = quint64(index) * quint64(SegmentSize);
    if (start >= fileSize)
        return 0;
    return qint64(qMin(fileSize - start, quint64(SegmentSize)));
}

QByteArray encodeName(const QString &name)
{
    // Qt 4's toAscii with no codec set: every UTF-16 unit up to U+00FF is
    // its own byte, any other becomes "?". Qt 6 leaves toLatin1's result for
    // such characters unspecified, so it is spelled out here.
    QByteArray bytes(name.size(), '?');
    // One byte per UTF-16 unit, so the result always has name.size() bytes, and a character stored
    // as a surrogate pair becomes two "?".
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t unit = name.at(i).unicode();
        if (unit <= 0xFF)
            bytes[i] = char(unit);
    }
    return bytes;
}

QString decodeName(QByteArrayView bytes)
{
    // Everything from the first zero byte on is dropped, so "ab", a zero byte and "cd" read as
    // "ab".
    const qsizetype zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes = bytes.first(zero);
    // Qt 4's fromAscii with no codec set is Latin-1.
    return QString::fromLatin1(bytes);
}

QByteArray listRequest()
{
    return headOnly(ListRequestLength, CommandList, ListRequestSize);
}

QByteArray fileRequest(quint32 fileId)
{
    QByteArray message = headOnly(FileRequestLength, CommandFile, FileRequestSize);
    putU32(message.data() + HeadSize, fileId);
    return message;
}

QByteArray listReply(const QList<ListEntry> &entries)
{
    // Here `length` is the whole message, head included, unlike the two requests: one entry with a
    // 5-byte name gives 18 + 16 + 5 = 39.
    qsizetype size = HeadSize;
    for (const ListEntry &entry : entries)
        size += ListEntryFixedSize + entry.name.size();

    QByteArray message(size, '\0');
    writeHead(message.data(), quint32(size), CommandList);
    char *out = message.data() + HeadSize;
    for (const ListEntry &entry : entries) {
        // Entry layout: fileId at 0, size at 4, name length at 12, name at 16; the pointer then
        // moves past this entry's 16 + name bytes.
        putU32(out, entry.fileId);
        putU64(out + 4, entry.size);
        putU32(out + 12, quint32(entry.name.size()));
        copyBytes(out + 16, entry.name.constData(), entry.name.size());
        out += ListEntryFixedSize + entry.name.size();
    }
    return message;
}

void writeFilePacketHead(char *out, quint32 length, quint64 fileSize, QByteArrayView name,
                         quint32 segmentCount, const char *digest)
{
    writeHead(out, length, CommandFile);
    // Fields follow the head at 18, 26 and 30; the name shifts the segment count and digest, which
    // end at 54 + name size, where the segment begins.
    putU64(out + 18, fileSize);
    putU32(out + 26, quint32(name.size()));
    copyBytes(out + 30, name.data(), name.size());
    putU32(out + 30 + name.size(), segmentCount);
    std::memcpy(out + 34 + name.size(), digest, DigestSize);
}

void writeHashPacketHead(char *out, quint32 length, quint32 segmentIndex, const char *digest)
{
    writeHead(out, length, CommandHash);
    // Index at 18, digest at 22..41, so the segment starts at HashPacketFixedSize = 42.
    putU32(out + 18, segmentIndex);
    std::memcpy(out + 22, digest, DigestSize);
}

QByteArray filePacket(quint64 fileSize, QByteArrayView name, quint32 segmentCount,
                      QByteArrayView digest, QByteArrayView segment)
{
    Q_ASSERT(digest.size() == DigestSize);
    const qsizetype fixed = FilePacketFixedSize + name.size();
    QByteArray message(fixed + segment.size(), '\0');
    // The written `length` is the full message, fixed part plus segment, which is what
    // parseFilePacket bounds and waits for.
    writeFilePacketHead(message.data(), quint32(message.size()), fileSize, name, segmentCount,
                        digest.data());
    copyBytes(message.data() + fixed, segment.data(), segment.size());
    return message;
}

QByteArray hashPacket(quint32 segmentIndex, QByteArrayView digest, QByteArrayView segment)
{
    Q_ASSERT(digest.size() == DigestSize);
    QByteArray message(HashPacketFixedSize + segment.size(), '\0');
    writeHashPacketHead(message.data(), quint32(message.size()), segmentIndex, digest.data());
    copyBytes(message.data() + HashPacketFixedSize, segment.data(), segment.size());
    return message;
}

// ---- reading ------------------------------------------------------------

bool ByteReader::takeU32(quint32 &value)
{
    if (remaining() < 4)
        return false;
    value = qFromLittleEndian<quint32>(m_bytes.data() + m_pos);
    m_pos += 4;
    return true;
}

bool ByteReader::takeU64(quint64 &value)
{
    if (remaining() < 8)
        return false;
    value = qFromLittleEndian<quint64>(m_bytes.data() + m_pos);
    m_pos += 8;
    return true;
}

bool ByteReader::takeBytes(qsizetype count, QByteArrayView &bytes)
{
    // A negative count is refused rather than moving the position backwards.
    if (count < 0 || remaining() < count)
        return false;
    bytes = m_bytes.sliced(m_pos, count);
    m_pos += count;
    return true;
}

bool ByteReader::skip(qsizetype count)
{
    if (count < 0 || remaining() < count)
        return false;
    m_pos += count;
    return true;
}

bool readLength(QByteArrayView bytes, quint32 &length)
{
    ByteReader reader(bytes);
    return reader.takeU32(length);
}

bool hasMagic(QByteArrayView bytes)
{
    return equalAt(bytes, 4, MagicFirstPiece) && equalAt(bytes, 10, MagicSecondPiece);
}

bool hasCommand(QByteArrayView bytes, QByteArrayView command)
{
    return equalAt(bytes, 14, command);
}

HeadKind classifyHead(QByteArrayView bytes)
{
    if (!hasMagic(bytes))
        return HeadKind::WrongMagic;
    if (hasCommand(bytes, CommandList))
        return HeadKind::List;
    if (hasCommand(bytes, CommandFile))
        return HeadKind::File;
    if (hasCommand(bytes, CommandHash))
        return HeadKind::Hash;
    return HeadKind::OtherCommand;
}

qsizetype requestTarget(quint32 length)
{
    return qMax(qsizetype(length), HeadSize);
}

ParseResult parseRequest(QByteArrayView bytes, Request &request)
{
    quint32 length = 0;
    if (!readLength(bytes, length))
        return ParseResult::NeedMore;
    // Refused at once: no genuine request names more, and waiting for the
    // bytes would hold the window for nothing.
    if (length > MaxRequestLength)
        return ParseResult::Malformed;
    // A List request is judged once 18 bytes are held even when `length` says 17; a `length` of
    // 500 waits for 500 bytes although the request itself is only 18 or 22.
    if (bytes.size() < requestTarget(length))
        return ParseResult::NeedMore;
    switch (classifyHead(bytes)) {
    case HeadKind::List:
        // The reported size is fixed rather than `length`, so the caller drops exactly 18 or 22
        // bytes.
        request = Request{Request::List, 0, ListRequestSize};
        return ParseResult::Complete;
    case HeadKind::File: {
        ByteReader reader(bytes, HeadSize);
        quint32 fileId = 0;
        // A FileRequest with `length` below 22 passes the wait above with only 18 bytes held, so
        // the fileId take is what asks for more.
        if (!reader.takeU32(fileId))
            return ParseResult::NeedMore;
        request = Request{Request::File, fileId, FileRequestSize};
        return ParseResult::Complete;
    }
    case HeadKind::WrongMagic:
    case HeadKind::Hash:
    case HeadKind::OtherCommand:
        break;
    }
    return ParseResult::Malformed;
}

QList<ListEntryView> walkListEntries(QByteArrayView reply, qsizetype maxEntries)
{
    QList<ListEntryView> entries;
    quint32 length = 0;
    if (!readLength(reply, length))
        return entries;
    // Bytes behind `length` are cut away; a `length` under 18 leaves the reader, whose start is
    // clamped to the end, nothing to walk.
    if (quint64(length) < quint64(reply.size()))
        reply = reply.first(qsizetype(length));
    ByteReader reader(reply, HeadSize);
    while (reader.remaining() > 0 && entries.size() < maxEntries) {
        if (reader.remaining() < ListEntryFixedSize)
            break;
        ListEntryView entry;
        entry.offset = reader.position();
        // These three takes cannot fail, since at least 16 bytes were found to remain.
        reader.takeU32(entry.fileId);
        reader.takeU64(entry.size);
        reader.takeU32(entry.nameLength);

        QByteArrayView name;
        if (qsizetype(entry.nameLength) > reader.remaining()) {
            // The name runs past what was collected: take what is there and
            // stop after this entry.
            reader.takeBytes(reader.remaining(), name);
            entry.nameCut = true;
        } else {
            reader.takeBytes(qsizetype(entry.nameLength), name);
        }
        // nameLength keeps the announced count even when decodeName stops at a zero byte or the
        // name was cut.
        entry.name = decodeName(name);
        entries.append(entry);
        if (entry.nameCut)
            break;
    }
    return entries;
}

namespace {

// The part common to both packets: the length bounds, the whole packet held,
// the magic and the command.
ParseResult checkPacketFrame(QByteArrayView bytes, HeadKind kind, qsizetype minimumLength,
                             quint32 maximumLength, quint32 &length)
{
    if (!readLength(bytes, length))
        return ParseResult::NeedMore;
    // The bounds are checked before the wait below, so an oversized `length` is never waited for.
    if (length < minimumLength || length > maximumLength)
        return ParseResult::Malformed;
    if (bytes.size() < qsizetype(length))
        return ParseResult::NeedMore;
    // The command is checked only once the whole packet is held, so a packet of another kind still
    // waits for its `length` bytes.
    if (classifyHead(bytes) != kind)
        return ParseResult::Malformed;
    return ParseResult::Complete;
}

} // namespace

ParseResult parseFilePacket(QByteArrayView bytes, FilePacketView &packet)
{
    quint32 length = 0;
    const ParseResult frame = checkPacketFrame(bytes, HeadKind::File, FilePacketFixedSize,
                                                  MaxPacketLength, length);
    if (frame != ParseResult::Complete)
        return frame;

    // Reading within bytes.first(length) keeps every field inside this packet, not the one behind
    // it; `length` of at least 54 guarantees the fileSize and nameLength takes.
    ByteReader reader(bytes.first(length), HeadSize);
    FilePacketView view;
    view.length = length;
    reader.takeU64(view.fileSize);
    reader.takeU32(view.nameLength);
    // Example: nameLength 10 needs 10 name bytes, 4 for the count and 20 for the digest, leaving
    // length - 64 for the segment, which must not exceed SegmentSize; the segment may be empty.
    if (view.nameLength > MaxNameLength || !reader.takeBytes(qsizetype(view.nameLength), view.name)
        || !reader.takeU32(view.segmentCount) || !reader.takeBytes(DigestSize, view.digest)
        || reader.remaining() > SegmentSize)
        return ParseResult::Malformed;
    reader.takeBytes(reader.remaining(), view.segment);
    packet = view;
    return ParseResult::Complete;
}

ParseResult parseHashPacket(QByteArrayView bytes, HashPacketView &packet)
{
    quint32 length = 0;
    const ParseResult frame = checkPacketFrame(bytes, HeadKind::Hash, HashPacketFixedSize,
                                                  MaxHashPacketLength, length);
    if (frame != ParseResult::Complete)
        return frame;

    ByteReader reader(bytes.first(length), HeadSize);
    HashPacketView view;
    view.length = length;
    // `length` of at least 42 makes the index and digest takes succeed, and MaxHashPacketLength
    // keeps the remaining segment at most SegmentSize.
    reader.takeU32(view.segmentIndex);
    reader.takeBytes(DigestSize, view.digest);
    reader.takeBytes(reader.remaining(), view.segment);
    packet = view;
    return ParseResult::Complete;
}

} // namespace Protocol
