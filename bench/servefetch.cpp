// A raw loopback client for the serving benchmark: asks for one file, takes
// every packet apart, checks each segment's index and SHA-1 and the total
// size, and prints the throughput. Keeps nothing but the packet at hand.
//   bench_servefetch PORT FILE_ID
// Or, with "hold", it stands for peers that ask for the file and then read
// nothing: N connections, 16 from each of the addresses 127.0.0.2, .3, ...,
// each sends its request and is kept open, unread, for SECONDS.
//   bench_servefetch PORT FILE_ID hold N SECONDS

#include <QByteArray>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "share/messageframe.h"
#include "share/segmentdigest.h"

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fetch failed: %s\n", what);
    std::exit(1);
}

bool digestMatches(QByteArrayView segment, QByteArrayView digest)
{
    char computed[Protocol::DigestSize];
    segmentDigest(segment, computed);
    return std::memcmp(computed, digest.data(), Protocol::DigestSize) == 0;
}

// A connection to the server on loopback, from `from` (host order; 0: any).
int connectFrom(quint16 port, quint32 from)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from != 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(from);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
            fail("bind");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        fail("connect");
    return fd;
}

// Peers that ask for the file and read none of it.
int holdUnread(quint16 port, quint32 fileId, int count, int seconds)
{
    const QByteArray request = Protocol::fileRequest(fileId);
    std::vector<int> held;
    for (int i = 0; i < count; ++i) {
        const int fd = connectFrom(port, INADDR_LOOPBACK + 1 + quint32(i / 16));
        if (::send(fd, request.constData(), size_t(request.size()), 0) != request.size())
            fail("send");
        held.push_back(fd);
    }
    ::sleep(unsigned(seconds));
    for (const int fd : held)
        ::close(fd);
    std::printf("held %d unread uploads for %d s\n", count, seconds);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 6 && std::strcmp(argv[3], "hold") == 0)
        return holdUnread(quint16(std::atoi(argv[1])), quint32(std::atoi(argv[2])),
                          std::atoi(argv[4]), std::atoi(argv[5]));
    if (argc != 3)
        fail("usage: bench_servefetch PORT FILE_ID [hold N SECONDS]");
    const int fd = connectFrom(quint16(std::atoi(argv[1])), 0);

    QElapsedTimer timer;
    timer.start();
    const QByteArray request = Protocol::fileRequest(quint32(std::atoi(argv[2])));
    if (::send(fd, request.constData(), size_t(request.size()), 0) != request.size())
        fail("send");

    std::vector<char> buffer(4 * Protocol::SegmentSize);
    size_t held = 0;
    quint64 fileSize = 0, received = 0;
    quint32 segmentCount = 0, nextIndex = 0;
    bool haveFilePacket = false;

    while (!haveFilePacket || nextIndex < segmentCount) {
        const ssize_t n = ::recv(fd, buffer.data() + held, buffer.size() - held, 0);
        if (n <= 0)
            fail("connection ended early");
        held += size_t(n);

        size_t at = 0;
        for (;;) {
            const QByteArrayView bytes(buffer.data() + at, qsizetype(held - at));
            quint32 length = 0;
            if (!haveFilePacket) {
                Protocol::FilePacketView packet;
                const auto result = Protocol::parseFilePacket(bytes, packet);
                if (result == Protocol::ParseResult::NeedMore)
                    break;
                if (result == Protocol::ParseResult::Malformed
                    || !digestMatches(packet.segment, packet.digest))
                    fail("bad FILE packet");
                fileSize = packet.fileSize;
                segmentCount = packet.segmentCount;
                received += quint64(packet.segment.size());
                length = packet.length;
                haveFilePacket = true;
                nextIndex = 1;
            } else {
                if (nextIndex >= segmentCount)
                    break;
                Protocol::HashPacketView packet;
                const auto result = Protocol::parseHashPacket(bytes, packet);
                if (result == Protocol::ParseResult::NeedMore)
                    break;
                if (result == Protocol::ParseResult::Malformed || packet.segmentIndex != nextIndex
                    || !digestMatches(packet.segment, packet.digest))
                    fail("bad HASH packet");
                received += quint64(packet.segment.size());
                length = packet.length;
                ++nextIndex;
            }
            at += length;
        }
        std::memmove(buffer.data(), buffer.data() + at, held - at);
        held -= at;
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    ::close(fd);
    if (received != fileSize || held != 0)
        fail("size mismatch");
    std::printf("%llu bytes in %.3f s: %.0f MB/s\n", static_cast<unsigned long long>(received),
                seconds, double(received) / seconds / 1e6);
    return 0;
}
