// The share protocol's messages, byte for byte, and the parsers' answers to
// whole, partial and malformed input.

#include <QCryptographicHash>
#include <QTest>
#include <QtEndian>

#include "share/messageframe.h"

#include "serving/patternbytes.h"
#include "share/segmentdigest.h"

using namespace Protocol;

namespace {

// Strips the spaces first, so the expected bytes can be written in readable groups of two hex
// digits.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// The reference digest from Qt's own SHA-1, against which the builders and segmentDigest are
// checked.
QByteArray sha1(QByteArrayView bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1);
}

} // namespace

class MessageFrameTest : public QObject
{
    Q_OBJECT

private slots:
    void requestsAreExact();
    void listReplyIsExact_data();
    void listReplyIsExact();
    void filePacketOfTwoSegmentFile();
    void emptyFilePacket();
    void namesOutsideLatin1();
    void segmentCounts_data();
    void segmentCounts();
    void digestIsSha1OfSegment_data();
    void digestIsSha1OfSegment();
    void inPlaceHeadsMatchBuilders();
    void requestParsing_data();
    void requestParsing();
    void packetParsing_data();
    void packetParsing();
    void listEntriesWalk();
};

void MessageFrameTest::requestsAreExact()
{
    // Comparing spaced hex makes a mismatch print byte by byte. The first four bytes are a
    // little-endian length: an 18-byte list request carries 0x11 there, and a 22-byte file request
    // carries 0x12.
    QCOMPARE(listRequest().toHex(' '),
             hex("11 00 00 00 56 45 4C 4D 41 52 4B 57 54 00 4C 49 53 54").toHex(' '));
    QCOMPARE(fileRequest(2).toHex(' '),
             hex("12 00 00 00 56 45 4C 4D 41 52 4B 57 54 00 46 49 4C 45 02 00 00 00").toHex(' '));
    // The file id is appended as the last four bytes, little-endian, so 0x01020304 comes out as 04
    // 03 02 01.
    QCOMPARE(fileRequest(0x01020304).right(4), hex("04 03 02 01"));
}

void MessageFrameTest::listReplyIsExact_data()
{
    QTest::addColumn<QList<ListEntry>>("entries");
    QTest::addColumn<QByteArray>("expected");

    // An empty reply is the bare 18-byte head, with its own full size, 0x12, as its length.
    QTest::newRow("empty list") << QList<ListEntry>{}
        << hex("12 00 00 00 56 45 4C 4D 41 52 4B 57 54 00 4C 49 53 54");
    // Each entry is a 4-byte file id, an 8-byte size, a 4-byte name length and then the name, all
    // little-endian: here 18 + 4 + 8 + 4 + 5 = 39 = 0x27.
    QTest::newRow("one entry a.txt") << QList<ListEntry>{{0, 5, "a.txt"}}
        << hex("27 00 00 00 56 45 4C 4D 41 52 4B 57 54 00 4C 49 53 54"
               "00 00 00 00 05 00 00 00 00 00 00 00 05 00 00 00 61 2E 74 78 74");
    // The two entries take 17 and 16 bytes, so the reply is 18 + 33 = 51 = 0x33. The size
    // 0x0102030405 shows that all eight size bytes are written, and the empty name adds only its
    // zero length.
    QTest::newRow("two entries, large size") << QList<ListEntry>{{0, 0, "x"}, {1, 0x0102030405ull, ""}}
        << hex("33 00 00 00 56 45 4C 4D 41 52 4B 57 54 00 4C 49 53 54"
               "00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 78"
               "01 00 00 00 05 04 03 02 01 00 00 00 00 00 00 00");
}

void MessageFrameTest::listReplyIsExact()
{
    QFETCH(QList<ListEntry>, entries);
    QFETCH(QByteArray, expected);
    QCOMPARE(listReply(entries).toHex(' '), expected.toHex(' '));
}

void MessageFrameTest::filePacketOfTwoSegmentFile()
{
    // The file is one byte past a segment, so it has two segments; the packet carries only the
    // first, full one.
    const QByteArray file = patternBytes(1048577);
    const QByteArray first = file.first(SegmentSize);
    const QByteArray packet =
        filePacket(quint64(file.size()), "b", segmentCountFor(quint64(file.size())),
                   sha1(first), first);

    // 54 bytes of head, 1 of name and 1048576 of segment.
    QCOMPARE(packet.size(), 1048631);
    // The length 0x00100037 = 1048631 comes first, then the file size 1048577 as eight bytes from
    // offset 18, then the name length 1 from offset 26.
    QCOMPARE(packet.first(30).toHex(' '),
             hex("37 00 10 00 56 45 4C 4D 41 52 4B 57 54 00 46 49 4C 45"
                 "01 00 10 00 00 00 00 00 01 00 00 00").toHex(' '));
    // The segment count 2 sits right behind the name, so every later field moves with the name's
    // length: here the digest is at 35 and the segment at 55.
    QCOMPARE(packet.mid(30, 5), hex("62 02 00 00 00"));
    QCOMPARE(packet.mid(35, 20), sha1(first));
    QCOMPARE(packet.mid(55), first);

    const QByteArray last = file.last(1);
    // A hash packet has a 22-byte head (length, fixed part, command, segment index) followed by
    // the 20-byte digest, so one byte of segment makes 43 = 0x2B.
    const QByteArray hashed = hashPacket(1, sha1(last), last);
    QCOMPARE(hashed.size(), 43);
    QCOMPARE(hashed.first(22).toHex(' '),
             hex("2B 00 00 00 56 45 4C 4D 41 52 4B 57 54 00 48 41 53 48 01 00 00 00").toHex(' '));
    QCOMPARE(hashed.mid(22, 20), sha1(last));
    QCOMPARE(hashed.mid(42), last);
}

void MessageFrameTest::emptyFilePacket()
{
    // An empty file has zero segments, yet its packet still carries a digest and an empty segment.
    const QByteArray packet = filePacket(0, "e.bin", segmentCountFor(0), sha1({}), {});
    QCOMPARE(packet.size(), 54 + 5);
    QCOMPARE(packet.first(4), hex("3B 00 00 00"));
    // The count sits at offset 35 because the five-byte name ends there: 30 + 5.
    QCOMPARE(packet.mid(35, 4), hex("00 00 00 00"));  // segmentCount 0
    QCOMPARE(packet.mid(39, 20), hex("da39a3ee5e6b4b0d3255bfef95601890afd80709"));

    // Empty and null name and segment build the same bytes.
    const QByteArray nameless = filePacket(0, "", 0, sha1({}), "");
    // With no name either, the packet is only the 54-byte head.
    QCOMPARE(nameless.size(), 54);
    QCOMPARE(filePacket(0, QByteArrayView(), 0, sha1({}), QByteArrayView()), nameless);
    QCOMPARE(filePacket(0, QByteArray(), 0, sha1({}), QByteArray()), nameless);
    QCOMPARE(listReply({{0, 0, QByteArray()}}), listReply({{0, 0, ""}}));
}

void MessageFrameTest::namesOutsideLatin1()
{
    // Characters outside Latin-1 each become a single '?', here the omega and the euro sign, while
    // é keeps its one Latin-1 byte, 0xE9.
    QCOMPARE(encodeName(QStringLiteral("caf\u00e9 \u03a9\u20ac.txt")),
             QByteArray("caf\xe9 ??.txt"));
    QCOMPARE(encodeName(QStringLiteral("\u00ff")), QByteArray("\xff"));
    QCOMPARE(decodeName("caf\xe9"), QStringLiteral("caf\u00e9"));
    // Decoding ends at the first zero byte, even inside an explicit five-byte view.
    QCOMPARE(decodeName(QByteArrayView("ab\0cd", 5)), QStringLiteral("ab"));
}

void MessageFrameTest::segmentCounts_data()
{
    QTest::addColumn<quint64>("size");
    QTest::addColumn<quint64>("count");
    // Sizes of the segments at a few indexes: first, second, last, past the end.
    QTest::addColumn<QList<quint32>>("indexes");
    QTest::addColumn<QList<qint64>>("sizes");

    // Counts round up to whole segments of 1048576 bytes, and asking for a segment past the last
    // one gives 0.
    QTest::newRow("empty") << quint64(0) << quint64(0) << QList<quint32>{0} << QList<qint64>{0};
    QTest::newRow("one byte") << quint64(1) << quint64(1) << QList<quint32>{0, 1}
                              << QList<qint64>{1, 0};
    QTest::newRow("one segment exactly") << quint64(1048576) << quint64(1)
                                         << QList<quint32>{0, 1} << QList<qint64>{1048576, 0};
    QTest::newRow("one byte over") << quint64(1048577) << quint64(2) << QList<quint32>{0, 1, 2}
                                   << QList<qint64>{1048576, 1, 0};
    // 3145729 = 3 × 1048576 + 1, so there are four segments and the last holds one byte.
    QTest::newRow("three segments and one byte")
        << quint64(3145729) << quint64(4) << QList<quint32>{0, 2, 3, 4}
        << QList<qint64>{1048576, 1048576, 1, 0};
    // 5 GiB is exactly 5120 segments, so index 5119 is full and index 5120 is past the end.
    QTest::newRow("5 GiB") << (quint64(5) << 30) << quint64(5120) << QList<quint32>{0, 5119, 5120}
                           << QList<qint64>{1048576, 1048576, 0};
    // Announced sizes no writer sends: the count must not wrap into a small
    // one, and no segment size may pass SegmentSize.
    QTest::newRow("4 PiB, a count past 32 bits") << (quint64(1) << 52) << (quint64(1) << 32)
        << QList<quint32>{0, 0xffffffffu} << QList<qint64>{1048576, 1048576};
    // (2^64 − 1) / 2^20 rounded up is 2^44, so rounding up must not overflow. Index 0xffffffff
    // lies far below that count, so its segment is full.
    QTest::newRow("largest size") << ~quint64(0) << (quint64(1) << 44)
        << QList<quint32>{0, 0xffffffffu} << QList<qint64>{1048576, 1048576};
}

void MessageFrameTest::segmentCounts()
{
    QFETCH(quint64, size);
    QFETCH(quint64, count);
    QFETCH(QList<quint32>, indexes);
    QFETCH(QList<qint64>, sizes);
    // Each listed index is paired by position with its expected segment size.
    QCOMPARE(segmentCountFor(size), count);
    for (qsizetype i = 0; i < indexes.size(); ++i)
        QCOMPARE(segmentSizeAt(indexes.at(i), size), sizes.at(i));
}

void MessageFrameTest::digestIsSha1OfSegment_data()
{
    QTest::addColumn<QByteArray>("segment");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("abc") << QByteArray("abc");
    // A full segment, the largest a packet may carry.
    QTest::newRow("whole segment") << patternBytes(SegmentSize);
}

void MessageFrameTest::digestIsSha1OfSegment()
{
    QFETCH(QByteArray, segment);
    QCOMPARE(segmentDigest(segment), sha1(segment));
    // The second overload writes DigestSize raw bytes into the caller's buffer instead of
    // returning them.
    char raw[DigestSize];
    segmentDigest(segment, raw);
    QCOMPARE(QByteArray(raw, DigestSize), sha1(segment));
}

void MessageFrameTest::inPlaceHeadsMatchBuilders()
{
    const QByteArray segment = patternBytes(1000);
    const QByteArray digest = sha1(segment);

    // The buffer has room for the 54-byte head, a three-byte name and the segment. The segment is
    // placed first at 54 + 3 = 57, and the head is written in front of it afterwards. The 'x'
    // filler makes any byte the head writer skips break the comparison.
    QByteArray room(54 + 3 + segment.size(), 'x');
    std::memcpy(room.data() + 57, segment.constData(), size_t(segment.size()));
    writeFilePacketHead(room.data(), quint32(room.size()), 7777, "abc", 9, digest.constData());
    QCOMPARE(room, filePacket(7777, "abc", 9, digest, segment));

    // A hash packet's head is always 42 bytes, so the segment starts at 42 whatever the index.
    QByteArray hashRoom(42 + segment.size(), 'x');
    std::memcpy(hashRoom.data() + 42, segment.constData(), size_t(segment.size()));
    writeHashPacketHead(hashRoom.data(), quint32(hashRoom.size()), 5, digest.constData());
    QCOMPARE(hashRoom, hashPacket(5, digest, segment));
}

void MessageFrameTest::requestParsing_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<ParseResult>("result");
    QTest::addColumn<int>("kind");
    QTest::addColumn<quint32>("fileId");

    const QByteArray list = listRequest();
    const QByteArray file = fileRequest(7);
    // `with` overwrites one byte and `lengthOf` overwrites the leading little-endian length, each
    // on its own copy.
    auto with = [](QByteArray bytes, int at, char value) { bytes[at] = value; return bytes; };
    auto lengthOf = [](QByteArray bytes, quint32 length) {
        qToLittleEndian(length, bytes.data());
        return bytes;
    };

    QTest::newRow("list") << list << ParseResult::Complete << int(Request::List) << 0u;
    QTest::newRow("file") << file << ParseResult::Complete << int(Request::File) << 7u;
    // Bytes behind a whole request are left alone; only the first request is read.
    QTest::newRow("list with bytes behind") << list + file << ParseResult::Complete << int(Request::List) << 0u;
    // Fewer bytes than the command needs give NeedMore, never Malformed.
    QTest::newRow("three bytes") << list.first(3) << ParseResult::NeedMore << 0 << 0u;
    QTest::newRow("17 of 18") << list.first(17) << ParseResult::NeedMore << 0 << 0u;
    QTest::newRow("file without id") << file.first(18) << ParseResult::NeedMore << 0 << 0u;
    QTest::newRow("file, id cut") << file.first(21) << ParseResult::NeedMore << 0 << 0u;
    // A length of 0 still yields a whole list request of its fixed 18 bytes.
    QTest::newRow("length 0") << lengthOf(list, 0) << ParseResult::Complete << int(Request::List) << 0u;
    // Byte 13 is not checked, while bytes 4 to 12 and the command are, the command including its
    // case.
    QTest::newRow("any byte 13") << with(list, 13, '\xff') << ParseResult::Complete << int(Request::List) << 0u;
    QTest::newRow("wrong first piece") << with(list, 4, 'v') << ParseResult::Malformed << 0 << 0u;
    QTest::newRow("wrong first piece end") << with(list, 9, 'X') << ParseResult::Malformed << 0 << 0u;
    QTest::newRow("wrong second piece") << with(list, 10, 'k') << ParseResult::Malformed << 0 << 0u;
    QTest::newRow("wrong second piece end") << with(list, 12, 'X') << ParseResult::Malformed << 0 << 0u;
    QTest::newRow("lower-case command") << with(list, 15, 'i') << ParseResult::Malformed << 0 << 0u;
    QTest::newRow("HASH") << QByteArray(list).replace(14, 4, "HASH")
                          << ParseResult::Malformed << 0 << 0u;
    // A length beyond the bytes held makes the parser wait for that many bytes, even though the
    // command itself is whole.
    QTest::newRow("length names 100, 18 held") << lengthOf(list, 100) << ParseResult::NeedMore << 0 << 0u;
    // 1024 is the largest length accepted. With all of it held, the request still reports size 18.
    QTest::newRow("length 1024, all held") << lengthOf(list, 1024) + QByteArray(1006, '\0')
                                           << ParseResult::Complete << int(Request::List) << 0u;
    QTest::newRow("length above bound") << lengthOf(list, 1025) << ParseResult::Malformed << 0 << 0u;
    // The bound is checked as soon as the four length bytes are in, without waiting for the rest.
    QTest::newRow("length above bound, 4 bytes") << lengthOf(list, 0xffffffff).first(4)
                                                 << ParseResult::Malformed << 0 << 0u;
}

void MessageFrameTest::requestParsing()
{
    QFETCH(QByteArray, bytes);
    QFETCH(ParseResult, result);
    Request request;
    QCOMPARE(parseRequest(bytes, request), result);
    if (result == ParseResult::Complete) {
        QFETCH(int, kind);
        QFETCH(quint32, fileId);
        QCOMPARE(int(request.kind), kind);
        QCOMPARE(request.fileId, fileId);
        // size is the request's own fixed size, 18 for a list and 22 for a file, not its length
        // field.
        QCOMPARE(request.size, kind == Request::List ? 18 : 22);
    }
}

void MessageFrameTest::packetParsing_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("isFilePacket");
    QTest::addColumn<ParseResult>("result");

    const QByteArray segment = patternBytes(3000);
    // One 3000-byte segment under a four-byte name: 54 + 4 + 3000 = 3058 bytes.
    const QByteArray file = filePacket(3000, "name", 1, sha1(segment), segment);
    const QByteArray hash = hashPacket(3, sha1(segment), segment);
    auto lengthOf = [](QByteArray bytes, quint32 length) {
        qToLittleEndian(length, bytes.data());
        return bytes;
    };
    auto nameLengthOf = [](QByteArray bytes, quint32 nameLength) {
        // The name length sits at offset 26, behind the length, the fixed part, the command and
        // the eight-byte file size.
        qToLittleEndian(nameLength, bytes.data() + 26);
        return bytes;
    };

    QTest::newRow("file packet") << file << true << ParseResult::Complete;
    QTest::newRow("file packet, next behind") << file + hash << true << ParseResult::Complete;
    QTest::newRow("file packet cut") << file.chopped(1) << true << ParseResult::NeedMore;
    QTest::newRow("file packet, 3 bytes") << file.first(3) << true << ParseResult::NeedMore;
    QTest::newRow("file packet, HASH command") << hash << true << ParseResult::Malformed;
    // 53 is one short of the fixed 54-byte head.
    QTest::newRow("file packet, length below fixed part")
        << lengthOf(file, 53) << true << ParseResult::Malformed;
    // 3058 − 54 leaves 3004 bytes for name and segment, so a name length of 3005 runs past the
    // packet.
    QTest::newRow("file packet, name past length")
        << nameLengthOf(file, 3005) << true << ParseResult::Malformed;
    QTest::newRow("file packet, huge name length")
        << nameLengthOf(file, 0xffffffff) << true << ParseResult::Malformed;
    // A segment one byte past SegmentSize is refused, even though the rest of the packet agrees
    // with it.
    QTest::newRow("file packet, segment above segment size")
        << filePacket(1, "", 1, sha1({}), patternBytes(SegmentSize + 1)) << true
        << ParseResult::Malformed;
    // With a four-byte name, a length of 0xffffffff implies a segment far past SegmentSize, so it
    // is refused instead of waited for.
    QTest::newRow("file packet, length 4 GiB") << lengthOf(file, 0xffffffff) << true
                                               << ParseResult::Malformed;
    QTest::newRow("hash packet") << hash << false << ParseResult::Complete;
    QTest::newRow("hash packet, wrong magic") << QByteArray(hash).replace(5, 1, "x") << false
                                              << ParseResult::Malformed;
    QTest::newRow("hash packet, lower case") << QByteArray(hash).replace(14, 4, "hash") << false
                                             << ParseResult::Malformed;
    // 41 is below the 42-byte hash head.
    QTest::newRow("hash packet, length 41") << lengthOf(hash, 41) << false << ParseResult::Malformed;
    QTest::newRow("hash packet, empty segment") << hashPacket(1, sha1({}), {}) << false
                                                << ParseResult::Complete;
    // A null view builds the same empty segment as an empty one.
    QTest::newRow("hash packet, empty segment from a null view")
        << hashPacket(1, sha1({}), QByteArrayView()) << false << ParseResult::Complete;
    QTest::newRow("hash packet, segment above segment size")
        << hashPacket(1, sha1({}), patternBytes(SegmentSize + 1)) << false << ParseResult::Malformed;
    // One byte short of the 42-byte head.
    QTest::newRow("hash packet, cut") << hash.first(41) << false << ParseResult::NeedMore;
}

void MessageFrameTest::packetParsing()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, isFilePacket);
    QFETCH(ParseResult, result);

    if (isFilePacket) {
        FilePacketView view;
        QCOMPARE(parseFilePacket(bytes, view), result);
        if (result == ParseResult::Complete) {
            // Every file row that completes parses the same 3058-byte packet, including the row
            // where a hash packet follows it.
            QCOMPARE(view.length, 54u + 4u + 3000u);
            QCOMPARE(view.fileSize, 3000u);
            QCOMPARE(view.nameLength, 4u);
            QCOMPARE(view.name, QByteArrayView("name"));
            QCOMPARE(view.segmentCount, 1u);
            QCOMPARE(view.digest.toByteArray(), sha1(view.segment));
            QCOMPARE(view.segment.toByteArray(), patternBytes(3000));
        }
    } else {
        HashPacketView view;
        QCOMPARE(parseHashPacket(bytes, view), result);
        if (result == ParseResult::Complete) {
            // Hash rows vary their segment, so only the length against the segment size and the
            // digest are checked.
            QCOMPARE(qsizetype(view.length), 42 + view.segment.size());
            QCOMPARE(view.digest.toByteArray(), sha1(view.segment));
        }
    }
}

void MessageFrameTest::listEntriesWalk()
{
    // A name holding a zero byte is shown up to it; the entry behind it is
    // still found through nameLength.
    const QByteArray reply = listReply({{0, 5, QByteArray("ab\0cd", 5)}, {1, 9, "next"}});
    // The reply is 18 + (16 + 5) + (16 + 4) = 59 bytes.
    const QList<ListEntryView> entries = walkListEntries(reply);
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries.at(0).name, QStringLiteral("ab"));
    QCOMPARE(entries.at(0).nameLength, 5u);
    QCOMPARE(entries.at(1).fileId, 1u);
    QCOMPARE(entries.at(1).size, 9u);
    QCOMPARE(entries.at(1).name, QStringLiteral("next"));

    // A name that runs past the collected bytes is cut there and ends the walk.
    const QList<ListEntryView> cut = walkListEntries(reply.chopped(2));
    // Dropping two bytes leaves 57. The second name starts at 55, so two of its four letters are
    // held.
    QCOMPARE(cut.size(), 2);
    QVERIFY(cut.at(1).nameCut);
    QCOMPARE(cut.at(1).name, QStringLiteral("ne"));
    // 20 bytes hold only two of the first entry's 16 fixed bytes, so no entry is reported; 5 bytes
    // do not even reach the end of the head.
    QCOMPARE(walkListEntries(reply.first(20)).size(), 0);
    QCOMPARE(walkListEntries(reply.first(5)).size(), 0);

    // The walk ends at `length`: what follows is the next message on the
    // connection, not entries. A name that `length` cuts is cut there.
    const QByteArray second = listReply({{0, 1, "second"}});
    QCOMPARE(walkListEntries(reply + second).size(), 2);
    QByteArray cutByLength = reply + second;
    // Setting the length to 57 stops the walk inside the second name, exactly where the chopped
    // reply did, even though the bytes go on.
    qToLittleEndian(quint32(reply.size() - 2), cutByLength.data());
    const QList<ListEntryView> lengthCut = walkListEntries(cutByLength);
    QCOMPARE(lengthCut.size(), 2);
    QVERIFY(lengthCut.at(1).nameCut);
    QCOMPARE(lengthCut.at(1).name, QStringLiteral("ne"));
    // A `length` below the head leaves no room for entries.
    for (quint32 small : {0u, 4u, 17u}) {
        QByteArray tiny = reply;
        qToLittleEndian(small, tiny.data());
        QCOMPARE(walkListEntries(tiny).size(), 0);
    }

    // A bounded walk stops once it holds that many entries.
    QCOMPARE(walkListEntries(reply, 0).size(), 0);
    // A limit of 1 stops after the first entry, and limits of 2 and 3 both give the two entries
    // there are.
    const QList<ListEntryView> first = walkListEntries(reply, 1);
    QCOMPARE(first.size(), 1);
    QCOMPARE(first.at(0).name, QStringLiteral("ab"));
    QCOMPARE(walkListEntries(reply, 2).size(), 2);
    QCOMPARE(walkListEntries(reply, 3).size(), 2);
}

// No application object is made, because none of these cases needs an event loop.
QTEST_APPLESS_MAIN(MessageFrameTest)
#include "tst_messageframe.moc"
