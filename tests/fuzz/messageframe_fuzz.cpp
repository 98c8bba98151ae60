// Feeds arbitrary bytes to every parser of the message frame and checks
// what they promise: nothing read outside the bytes given, views inside the
// packet, and a packet accepted as whole rebuilds to the same bytes.
//
// Built with clang and -fsanitize=fuzzer this is a libFuzzer target; built
// without it, main() below replays a corpus, every prefix of every input.

#include <QByteArray>
#include <QByteArrayView>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "share/messageframe.h"

namespace {

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "broken promise: %s\n", what);
        std::abort();
    }
}

bool inside(QByteArrayView part, QByteArrayView whole)
{
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// The same bytes, apart from the separator at 13 that no reader examines.
bool sameFrame(QByteArrayView built, QByteArrayView received)
{
    return built.size() == received.size() && built.first(13) == received.first(13)
           && built.sliced(14) == received.sliced(14);
}

void fuzzRequest(QByteArrayView bytes)
{
    Protocol::Request request;
    const Protocol::ParseResult result = Protocol::parseRequest(bytes, request);
    if (result != Protocol::ParseResult::Complete)
        return;
    check(request.size <= bytes.size(), "request larger than its bytes");
    check(Protocol::hasMagic(bytes), "request accepted without the magic");
    const QByteArray rebuilt = request.kind == Protocol::Request::List
                                   ? Protocol::listRequest()
                                   : Protocol::fileRequest(request.fileId);
    // Only the length field may differ: requests are judged by their command.
    check(rebuilt.sliced(4) == bytes.sliced(4, request.size - 4).toByteArray().replace(9, 1, "\0", 1),
          "request fields differ from its bytes");
}

// The segments of an announced size add up to it: all full but the last,
// nothing past the last.
void fuzzSegments(quint64 fileSize)
{
    const quint64 count = Protocol::segmentCountFor(fileSize);
    check((count == 0) == (fileSize == 0), "segment count of an empty file");
    if (count == 0 || count > quint64(0xffffffffu))
        return;
    const quint32 last = quint32(count - 1);
    const qint64 lastSize = Protocol::segmentSizeAt(last, fileSize);
    check(lastSize > 0 && lastSize <= Protocol::SegmentSize, "last segment size");
    check(quint64(last) * quint64(Protocol::SegmentSize) + quint64(lastSize) == fileSize,
          "segments do not add up to the size");
    if (last > 0)
        check(Protocol::segmentSizeAt(last - 1, fileSize) == Protocol::SegmentSize,
              "segment before the last not full");
    if (count < quint64(0xffffffffu))
        check(Protocol::segmentSizeAt(quint32(count), fileSize) == 0, "segment past the end");
}

void fuzzFilePacket(QByteArrayView bytes)
{
    Protocol::FilePacketView packet;
    if (Protocol::parseFilePacket(bytes, packet) != Protocol::ParseResult::Complete)
        return;
    check(packet.length <= bytes.size(), "file packet larger than its bytes");
    const QByteArrayView whole = bytes.first(packet.length);
    check(packet.digest.size() == Protocol::DigestSize && inside(packet.digest, whole),
          "file packet digest outside the packet");
    check(inside(packet.segment, whole) && packet.segment.size() <= Protocol::SegmentSize,
          "file packet segment outside the packet");
    check(inside(packet.name, whole) && packet.name.size() == qsizetype(packet.nameLength)
              && packet.name.data() == whole.data() + 30,
          "file packet name outside its place");
    fuzzSegments(packet.fileSize);
    check(sameFrame(Protocol::filePacket(packet.fileSize, packet.name, packet.segmentCount,
                                         packet.digest, packet.segment),
                    whole),
          "file packet does not rebuild to its bytes");
}

void fuzzHashPacket(QByteArrayView bytes)
{
    Protocol::HashPacketView packet;
    if (Protocol::parseHashPacket(bytes, packet) != Protocol::ParseResult::Complete)
        return;
    check(packet.length <= bytes.size(), "hash packet larger than its bytes");
    const QByteArrayView whole = bytes.first(packet.length);
    check(packet.digest.size() == Protocol::DigestSize && inside(packet.digest, whole),
          "hash packet digest outside the packet");
    check(inside(packet.segment, whole) && packet.segment.size() <= Protocol::SegmentSize,
          "hash packet segment outside the packet");
    check(sameFrame(Protocol::hashPacket(packet.segmentIndex, packet.digest, packet.segment),
                    whole),
          "hash packet does not rebuild to its bytes");
}

void fuzzListEntries(QByteArrayView bytes)
{
    // The reply's own bytes: its `length`, or all that is given when fewer.
    quint32 length = 0;
    const qsizetype reply = Protocol::readLength(bytes, length)
        ? qsizetype(qMin(quint64(length), quint64(bytes.size())))
        : 0;
    qsizetype end = Protocol::HeadSize;
    for (const Protocol::ListEntryView &entry : Protocol::walkListEntries(bytes)) {
        check(entry.offset == end, "list entries not back to back");
        check(entry.offset + Protocol::ListEntryFixedSize <= reply,
              "list entry's fixed part outside the reply");
        check(entry.name.size() <= qsizetype(entry.nameLength), "list entry name too long");
        end = entry.offset + Protocol::ListEntryFixedSize + entry.nameLength;
        check(entry.nameCut == (end > reply), "list entry cut flag wrong");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly `size` bytes, so that a read past the end is caught.
    const QByteArray owned(reinterpret_cast<const char *>(data), qsizetype(size));
    const QByteArrayView bytes(owned);

    quint32 length = 0;
    check(Protocol::readLength(bytes, length) == (bytes.size() >= 4), "readLength");
    Protocol::hasMagic(bytes);
    Protocol::hasCommand(bytes, Protocol::CommandList);
    Protocol::classifyHead(bytes);
    Protocol::decodeName(bytes);
    fuzzRequest(bytes);
    fuzzFilePacket(bytes);
    fuzzHashPacket(bytes);
    fuzzListEntries(bytes);
    return 0;
}

#ifndef QUILLMERE_LIBFUZZER
// Replays the corpus directory (or the files) given on the command line, or
// the committed corpus when none is given.
int main(int argc, char **argv)
{
    QStringList paths;
    for (int i = 1; i < argc; ++i)
        paths << QString::fromLocal8Bit(argv[i]);
    if (paths.isEmpty())
        paths << QStringLiteral(QUILLMERE_FUZZ_CORPUS);

    int inputs = 0;
    for (const QString &path : paths) {
        QStringList files{path};
        if (QFileInfo(path).isDir()) {
            files.clear();
            const QDir dir(path);
            for (const QString &name : dir.entryList(QDir::Files, QDir::Name))
                files << dir.filePath(name);
        }
        for (const QString &file : files) {
            QFile input(file);
            if (!input.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "cannot read %s\n", qPrintable(file));
                return 1;
            }
            const QByteArray bytes = input.readAll();
            for (qsizetype prefix = 0; prefix <= bytes.size(); ++prefix)
                LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.constData()),
                                       size_t(prefix));
            ++inputs;
        }
    }
    std::printf("replayed %d inputs\n", inputs);
    return inputs > 0 ? 0 : 1;
}
#endif
