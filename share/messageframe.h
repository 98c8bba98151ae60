#ifndef MESSAGEFRAME_H
#define MESSAGEFRAME_H

// The share protocol's wire format, in one place. Every message starts with
// an 18-byte head: a little-endian u32 `length`, the magic "VELMARKWT", one
// 0x00 byte and a 4-letter command. Everything here is pure: it builds byte
// arrays and takes them apart, never touches a socket or a widget, and never
// reads past the bytes it is given.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <limits>

namespace Protocol {

constexpr quint16 SharePort = 11310;
constexpr qint64 SegmentSize = 1048576;  // 2^20 bytes
constexpr int SegmentShift = 20;

constexpr qsizetype HeadSize = 18;
constexpr qsizetype DigestSize = 20;

// The two requests carry fixed `length` values smaller than their sizes.
constexpr quint32 ListRequestLength = 17;
constexpr quint32 FileRequestLength = 18;
constexpr qsizetype ListRequestSize = 18;
constexpr qsizetype FileRequestSize = 22;

constexpr qsizetype ListEntryFixedSize = 16;    // before the name
constexpr qsizetype FilePacketFixedSize = 54;   // plus nameLength, before the segment
constexpr qsizetype HashPacketFixedSize = 42;   // before the segment

// Bounds of what a receiver accepts. Genuine requests say 17 or 18; a
// FilePacket's name is a file name, far below 64 KiB.
constexpr quint32 MaxRequestLength = 1024;
constexpr quint32 MaxNameLength = 65536;
constexpr quint32 MaxPacketLength =
    quint32(FilePacketFixedSize) + MaxNameLength + quint32(SegmentSize);
constexpr quint32 MaxHashPacketLength = quint32(HashPacketFixedSize) + quint32(SegmentSize);

inline constexpr QByteArrayView MagicFirstPiece{"VELMAR"};
inline constexpr QByteArrayView MagicSecondPiece{"KWT"};
inline constexpr QByteArrayView CommandList{"LIST"};
inline constexpr QByteArrayView CommandFile{"FILE"};
inline constexpr QByteArrayView CommandHash{"HASH"};

// ---- values -------------------------------------------------------------

// Number of segments of a file of `fileSize` bytes: rounded up, 0 for an
// empty file. In 64 bits, so that an absurd announced size cannot wrap into
// a plausible count; the wire carries the count as a u32.
quint64 segmentCountFor(quint64 fileSize);

// Bytes of segment `index` of a file of `fileSize` bytes: SegmentSize for
// every segment but the last, the rest of the file for the last, 0 past the
// end of the file.
qint64 segmentSizeAt(quint32 index, quint64 fileSize);

// A file name as it travels: Latin-1 bytes, "?" for every character that
// Latin-1 cannot hold.
QByteArray encodeName(const QString &name);

// A received name as text: Latin-1, up to the first zero byte.
QString decodeName(QByteArrayView bytes);

// ---- building -----------------------------------------------------------

struct ListEntry
{
    quint32 fileId = 0;
    quint64 size = 0;
    QByteArray name;  // already encoded
};

QByteArray listRequest();
QByteArray fileRequest(quint32 fileId);
QByteArray listReply(const QList<ListEntry> &entries);
QByteArray filePacket(quint64 fileSize, QByteArrayView name, quint32 segmentCount,
                      QByteArrayView digest, QByteArrayView segment);
QByteArray hashPacket(quint32 segmentIndex, QByteArrayView digest, QByteArrayView segment);

// The fixed parts of the two packets, written in place in front of a segment
// that already sits in a reused buffer (the upload's hot path). `out` must
// hold FilePacketFixedSize + name.size() resp. HashPacketFixedSize bytes;
// `digest` is DigestSize bytes.
void writeFilePacketHead(char *out, quint32 length, quint64 fileSize, QByteArrayView name,
                         quint32 segmentCount, const char *digest);
void writeHashPacketHead(char *out, quint32 length, quint32 segmentIndex, const char *digest);

// ---- reading ------------------------------------------------------------

// A view over received bytes that advances as fields are taken. Every take
// checks the bytes left first; a failed take leaves the position unchanged.
class ByteReader
{
public:
    explicit ByteReader(QByteArrayView bytes, qsizetype position = 0)
        : m_bytes(bytes), m_pos(qBound(qsizetype(0), position, bytes.size())) {}

    qsizetype position() const { return m_pos; }
    qsizetype remaining() const { return m_pos < m_bytes.size() ? m_bytes.size() - m_pos : 0; }

    bool takeU32(quint32 &value);
    bool takeU64(quint64 &value);
    bool takeBytes(qsizetype count, QByteArrayView &bytes);
    bool skip(qsizetype count);

private:
    QByteArrayView m_bytes;
    qsizetype m_pos;
};

// `length` from the first 4 bytes; false when fewer than 4 are held.
bool readLength(QByteArrayView bytes, quint32 &length);

// Bytes 4..9 against "VELMAR" and 10..12 against "KWT", each piece on its
// own. Byte 13 is never examined. Too few bytes fail the comparison.
bool hasMagic(QByteArrayView bytes);

// Bytes 14..17 against `command`, byte for byte (so "list" is not "LIST").
// Too few bytes fail the comparison.
bool hasCommand(QByteArrayView bytes, QByteArrayView command);

// What the head of a received message says it is, judged once: the magic
// as hasMagic() checks it, then the command as hasCommand() does, so that a
// command in lower case is another command.
enum class HeadKind { WrongMagic, List, File, Hash, OtherCommand };
HeadKind classifyHead(QByteArrayView bytes);

enum class ParseResult {
    Complete,   // the message is whole and well formed
    NeedMore,   // nothing wrong so far, but more bytes are needed
    Malformed,  // no amount of further bytes makes this a valid message
};

// A request as the serving side sees it. The request's own `length` never
// says where it ends: a ListRequest is 18 bytes and a FileRequest 22.
struct Request
{
    enum Kind { List, File } kind = List;
    quint32 fileId = 0;
    qsizetype size = 0;  // bytes the request occupies
};
// The number of bytes to gather before the head can be judged: `length` or
// the head size, whichever is larger.
qsizetype requestTarget(quint32 length);
ParseResult parseRequest(QByteArrayView bytes, Request &request);

// One entry of a ListReply as the listing client walks it. The walk covers
// the reply's own bytes from offset 18 on: its `length` bytes, or all the
// bytes given when fewer. Bytes behind `length` are the next message on the
// connection (a second reply, when "Refresh" asked again), never entries;
// a `length` below the head leaves no room for any. An entry needs its 16
// fixed bytes; a name that runs past the end is cut there and ends the walk.
// It also ends once it holds `maxEntries` entries, so that a caller that
// accepts n asks for n + 1 and never pays for the rest of a hostile reply.
struct ListEntryView
{
    qsizetype offset = 0;     // of the entry's first byte
    quint32 fileId = 0;
    quint64 size = 0;
    quint32 nameLength = 0;
    QString name;
    bool nameCut = false;     // the name ran past the reply's end
};
QList<ListEntryView> walkListEntries(QByteArrayView reply,
                                     qsizetype maxEntries = std::numeric_limits<qsizetype>::max());

// The two packets of a download. `bytes` starts at the packet's first byte
// and may hold more (the packets behind it). On Complete, the views point
// into `bytes` and `length` is the packet's size. A `length` outside what a
// writer produces for that packet (a segment above SegmentSize included), or
// a name that leaves no room for the fields behind it, is Malformed; no
// field is read past `length`.
struct FilePacketView
{
    quint32 length = 0;
    quint64 fileSize = 0;
    quint32 nameLength = 0;
    QByteArrayView name;  // as sent: not decoded
    quint32 segmentCount = 0;
    QByteArrayView digest;
    QByteArrayView segment;
};
ParseResult parseFilePacket(QByteArrayView bytes, FilePacketView &packet);

struct HashPacketView
{
    quint32 length = 0;
    quint32 segmentIndex = 0;
    QByteArrayView digest;
    QByteArrayView segment;
};
ParseResult parseHashPacket(QByteArrayView bytes, HashPacketView &packet);

} // namespace Protocol

#endif
