// The hostile peers of the floods benchmark (bench/floods.sh runs it), and
// the good peer beside them, against the real window serving on the share
// port of loopback (bench_servewindow, whose process id it is given). The
// flood comes from 127.0.0.2 and up, the good peer from 127.0.0.9: other
// computers, to the window. Meanwhile it reads the window's resident memory
// and thread count from /proc every 100 ms.
//   bench_floodpeer list WINDOW_PID     8 connections each sending a
//                                       ListRequest every 2 ms, reading
//                                       nothing, for 20 s
//   bench_floodpeer upload WINDOW_PID   600 FileRequests for the largest
//                                       shared file from three addresses,
//                                       never read, held 15 s
//   bench_floodpeer idle WINDOW_PID     1,100 connections from one address
//                                       that send nothing, each reopened as
//                                       soon as it is closed, for 45 s
// Prints one line of figures; a line starting "failed:" if the good peer
// could not even start.

#include <QByteArray>
#include <QFile>
#include <QList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "share/messageframe.h"
#include "share/segmentdigest.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char GoodAddress[] = "127.0.0.9";

// Stops reading the window's figures, and the flood, once the window holds
// this much: the machine is shared.
constexpr long MemoryCeilingKib = 6L * 1024 * 1024;

double msSince(Clock::time_point from)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// A socket from `from` to the share port on 127.0.0.1, its connection under
// way (or made); -1 when no socket could be made.
int startConnection(const char *from)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const int late = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late, sizeof late);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(Protocol::SharePort);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0
        || (::connect(fd, reinterpret_cast<sockaddr *>(&target), sizeof target) != 0
            && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits until `fd` is ready for `events` or `deadline` passes.
bool waitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        const double left = std::chrono::duration<double, std::milli>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd ready{fd, events, 0};
        const int n = ::poll(&ready, 1, int(std::min(left, 100.0)) + 1);
        if (n > 0)
            return true;
    }
}

bool sendAll(int fd, const QByteArray &bytes, Clock::time_point deadline)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent),
                                 MSG_NOSIGNAL);
        if (n > 0)
            sent += n;
        else if (n < 0 && errno == EAGAIN && waitFor(fd, POLLOUT, deadline))
            continue;
        else
            return false;
    }
    return true;
}

// Connects from the good peer's address within `deadline`; -1 on failure.
int connectGood(Clock::time_point deadline)
{
    const int fd = startConnection(GoodAddress);
    if (fd < 0)
        return -1;
    int error = 0;
    socklen_t size = sizeof error;
    if (!waitFor(fd, POLLOUT, deadline) || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0
        || error != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Receives into `into` until it holds `count` bytes (count 0: until its
// first 4 bytes name the whole message), the peer closes, or `deadline`.
bool receive(int fd, QByteArray &into, qsizetype count, Clock::time_point deadline)
{
    char chunk[65536];
    for (;;) {
        qsizetype wanted = count;
        quint32 length = 0;
        if (wanted == 0 && Protocol::readLength(into, length))
            wanted = qsizetype(length);
        if (wanted > 0 && into.size() >= wanted)
            return true;
        if (!waitFor(fd, POLLIN, deadline))
            return false;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0)
            into.append(chunk, n);
        else if (n == 0 || errno != EAGAIN)
            return false;
    }
}

// One listing on a connection of its own; the reply's bytes, empty when
// none came whole in time.
QByteArray fetchListing(int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + milliseconds(timeoutMs);
    const int fd = connectGood(deadline);
    if (fd < 0)
        return {};
    QByteArray reply;
    if (!sendAll(fd, Protocol::listRequest(), deadline) || !receive(fd, reply, 0, deadline))
        reply.clear();
    ::close(fd);
    return reply;
}

bool digestMatches(QByteArrayView segment, QByteArrayView digest)
{
    char computed[Protocol::DigestSize];
    segmentDigest(segment, computed);
    return std::memcmp(computed, digest.data(), Protocol::DigestSize) == 0;
}

// Downloads file `fileId` whole, every segment's index and digest checked,
// and `size` bytes in all.
bool downloadWhole(quint32 fileId, quint64 size, int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + milliseconds(timeoutMs);
    const int fd = connectGood(deadline);
    if (fd < 0)
        return false;
    bool whole = sendAll(fd, Protocol::fileRequest(fileId), deadline);
    QByteArray held;
    quint64 received = 0;
    quint32 segmentCount = 1;
    for (quint32 index = 0; whole && index < std::max<quint32>(segmentCount, 1); ++index) {
        quint32 length = 0;
        whole = receive(fd, held, Protocol::HeadSize, deadline) && Protocol::readLength(held, length)
                && receive(fd, held, qsizetype(length), deadline);
        if (!whole)
            break;
        if (index == 0) {
            Protocol::FilePacketView packet;
            whole = Protocol::parseFilePacket(held, packet) == Protocol::ParseResult::Complete
                    && digestMatches(packet.segment, packet.digest) && packet.fileSize == size;
            segmentCount = packet.segmentCount;
            received += quint64(packet.segment.size());
        } else {
            Protocol::HashPacketView packet;
            whole = Protocol::parseHashPacket(held, packet) == Protocol::ParseResult::Complete
                    && packet.segmentIndex == index && digestMatches(packet.segment, packet.digest);
            received += quint64(packet.segment.size());
        }
        held.remove(0, qsizetype(length));
    }
    ::close(fd);
    return whole && received == size && held.isEmpty();
}

// The window's resident memory and threads, read every 100 ms.
class WindowFigures
{
public:
    explicit WindowFigures(long pid)
        : path(QStringLiteral("/proc/%1/status").arg(pid)) {}
    ~WindowFigures() { stop(); }

    // Resident memory now, in KiB, and the thread count.
    bool read(long &rssKib, long &threads) const
    {
        QFile status(path);
        if (!status.open(QIODevice::ReadOnly))
            return false;
        rssKib = threads = -1;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                rssKib = line.mid(6).trimmed().split(' ').first().toLong();
            else if (line.startsWith("Threads:"))
                threads = line.mid(8).trimmed().toLong();
        }
        return rssKib >= 0 && threads >= 0;
    }

    void start()
    {
        sampler = std::thread([this] {
            while (!stopping) {
                long rss = 0, threads = 0;
                if (read(rss, threads)) {
                    peakRssKib = std::max(peakRssKib.load(), rss);
                    peakThreads = std::max(peakThreads.load(), threads);
                    if (rss > MemoryCeilingKib)
                        overCeiling = true;
                }
                std::this_thread::sleep_for(milliseconds(100));
            }
        });
    }
    void stop()
    {
        stopping = true;
        if (sampler.joinable())
            sampler.join();
    }

    std::atomic<long> peakRssKib{0};
    std::atomic<long> peakThreads{0};
    std::atomic<bool> overCeiling{false};

private:
    QString path;
    std::thread sampler;
    std::atomic<bool> stopping{false};
};

// The good peer's waits, in ms, and how many of its answers were exact.
struct Waits
{
    std::vector<double> ms;
    int exact = 0;
    int failed = 0;

    double median() const { return at(0.5); }
    double max() const { return at(1.0); }
    double at(double p) const
    {
        if (ms.empty())
            return 0;
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted[size_t(p * double(sorted.size() - 1) + 0.5)];
    }
};

double mib(long kib)
{
    return double(kib) / 1024.0;
}

// ---- the LIST flood -------------------------------------------------------

int listFlood(WindowFigures &window, const QByteArray &baseline, long idleKib)
{
    constexpr int Connections = 8;
    constexpr int EveryMs = 2;
    constexpr int Seconds = 20;
    std::vector<int> flood;
    for (int i = 0; i < Connections; ++i)
        flood.push_back(startConnection("127.0.0.2"));

    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(Seconds);
    window.start();
    Waits waits;
    std::thread good([&] {
        while (Clock::now() < end && !window.overCeiling) {
            const Clock::time_point asked = Clock::now();
            const QByteArray reply = fetchListing(10000);
            waits.ms.push_back(msSince(asked));
            if (reply == baseline)
                ++waits.exact;
            else
                ++waits.failed;
            std::this_thread::sleep_for(milliseconds(500));
        }
    });
    const QByteArray request = Protocol::listRequest();
    while (Clock::now() < end && !window.overCeiling) {
        for (int fd : flood)
            if (fd >= 0)
                ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(milliseconds(EveryMs));
    }
    good.join();
    window.stop();
    long rss = 0, threads = 0;
    window.read(rss, threads);
    const double atEndMib = mib(rss - idleKib);
    for (int fd : flood)
        if (fd >= 0)
            ::close(fd);

    std::printf("LIST flood, %d connections, a request every %d ms each, %d s%s: memory +%.0f MiB "
                "at peak, +%.0f MiB at the end (idle %.0f MiB), threads at most %ld; good peer: "
                "%zu listings, %d exact, %d failed, wait median %.1f ms, max %.1f ms\n",
                Connections, EveryMs, Seconds, window.overCeiling ? " (stopped at 6 GiB)" : "",
                mib(window.peakRssKib - idleKib), atEndMib, mib(idleKib), window.peakThreads.load(),
                waits.ms.size(), waits.exact, waits.failed, waits.median(), waits.max());
    return 0;
}

// ---- the upload flood -----------------------------------------------------

int uploadFlood(WindowFigures &window, const QByteArray &baseline, long idleKib)
{
    constexpr int Requests = 600;
    constexpr int Addresses = 3;
    constexpr int HoldSeconds = 15;
    // The largest shared file for the flood, the smallest for the good peer.
    const QList<Protocol::ListEntryView> entries = Protocol::walkListEntries(baseline);
    if (entries.size() < 2) {
        std::printf("failed: the window shares fewer than two files\n");
        return 1;
    }
    auto bySize = [](const Protocol::ListEntryView &a, const Protocol::ListEntryView &b) {
        return a.size < b.size;
    };
    const Protocol::ListEntryView large = *std::max_element(entries.begin(), entries.end(), bySize);
    const Protocol::ListEntryView small = *std::min_element(entries.begin(), entries.end(), bySize);

    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(HoldSeconds);
    window.start();
    // Connections are made one after the other, as fast as the window takes
    // them; each sends its request once connected and never reads.
    std::vector<int> flood;
    const QByteArray request = Protocol::fileRequest(large.fileId);
    for (int i = 0; i < Requests && !window.overCeiling; ++i) {
        char from[16];
        std::snprintf(from, sizeof from, "127.0.0.%d", 2 + i % Addresses);
        const int fd = startConnection(from);
        if (fd < 0)
            continue;
        if (waitFor(fd, POLLOUT, Clock::now() + std::chrono::seconds(10)))
            sendAll(fd, request, Clock::now() + std::chrono::seconds(1));
        flood.push_back(fd);
    }
    const double floodMs = msSince(start);

    // The good peer lists, then downloads the small file whole.
    const Clock::time_point asked = Clock::now();
    const QByteArray listing = fetchListing(30000);
    const double listMs = msSince(asked);
    const Clock::time_point fetching = Clock::now();
    const bool downloaded = downloadWhole(small.fileId, small.size, 30000);
    const double downloadMs = msSince(fetching);

    while (Clock::now() < end && !window.overCeiling)
        std::this_thread::sleep_for(milliseconds(100));
    window.stop();
    long rss = 0, threads = 0;
    window.read(rss, threads);
    for (int fd : flood)
        ::close(fd);
    // The uploads notice their peers are gone and end; their memory goes.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    long afterKib = 0, afterThreads = 0;
    window.read(afterKib, afterThreads);

    std::printf("upload flood, %d FileRequests for a %.0f MiB file from %d addresses, held %d s "
                "(all sent in %.1f s)%s: memory +%.0f MiB at peak (idle %.0f MiB), threads at "
                "most %ld; good peer: listing %s in %.1f ms, %.1f MiB download %s in %.1f ms; "
                "10 s after the flood: memory +%.0f MiB, %ld threads\n",
                Requests, double(large.size) / 1048576.0, Addresses, HoldSeconds,
                floodMs / 1000.0, window.overCeiling ? " (stopped at 6 GiB)" : "",
                mib(window.peakRssKib - idleKib), mib(idleKib), window.peakThreads.load(),
                listing == baseline ? "exact" : "NOT exact", listMs,
                double(small.size) / 1048576.0, downloaded ? "whole" : "NOT whole", downloadMs,
                mib(afterKib - idleKib), afterThreads);
    return 0;
}

// ---- the idle-connection flood -------------------------------------------

int idleFlood(WindowFigures &window, const QByteArray &baseline, long idleKib)
{
    constexpr int Connections = 1100;
    constexpr int Seconds = 45;
    // The flood holds more descriptors than the usual soft limit.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(Seconds);
    window.start();

    // The good peer asks once the flood has had time to take what it can,
    // then again a second after each answer (or give-up); each wait may
    // last 40 s.
    constexpr int FirstAskS = 3;
    Waits waits;
    double firstExactS = -1;
    std::thread good([&] {
        std::this_thread::sleep_for(std::chrono::seconds(FirstAskS));
        while (Clock::now() < end) {
            const Clock::time_point asked = Clock::now();
            const QByteArray reply = fetchListing(40000);
            const double waited = msSince(asked);
            if (Clock::now() >= end && reply != baseline)
                break;  // cut off by the end of the run, not refused
            waits.ms.push_back(waited);
            if (reply == baseline) {
                ++waits.exact;
                if (firstExactS < 0)
                    firstExactS = msSince(start) / 1000.0;
            } else {
                ++waits.failed;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });

    // At most a few connections are under way at once, so that they come at
    // the pace the window takes them rather than in a burst that the
    // system's queue of waiting connections would mostly drop. One that is
    // still under way after a while is given up and made anew.
    constexpr int UnderWay = 32;
    constexpr auto GiveUpAfter = std::chrono::seconds(3);
    struct Slot
    {
        int fd = -1;
        bool connected = false;
        Clock::time_point started;
    };
    std::vector<Slot> flood(Connections);
    long opened = 0;
    int underWay = 0;
    auto drop = [&](Slot &slot) {
        if (!slot.connected)
            --underWay;
        ::close(slot.fd);
        slot = Slot();
    };
    std::vector<pollfd> fds(flood.size());
    while (Clock::now() < end) {
        const Clock::time_point now = Clock::now();
        for (size_t i = 0; i < flood.size(); ++i) {
            Slot &slot = flood[i];
            if (slot.fd >= 0 && !slot.connected && now - slot.started > GiveUpAfter)
                drop(slot);
            if (slot.fd < 0 && underWay < UnderWay) {
                slot.fd = startConnection("127.0.0.2");
                slot.started = now;
                ++opened;
                if (slot.fd >= 0)
                    ++underWay;
            }
            fds[i] = {slot.fd, short(slot.connected ? POLLIN : POLLOUT), 0};
        }
        ::poll(fds.data(), nfds_t(fds.size()), 50);
        for (size_t i = 0; i < flood.size(); ++i) {
            Slot &slot = flood[i];
            if (slot.fd < 0 || fds[i].revents == 0)
                continue;
            if (!slot.connected) {
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &size);
                if (error != 0) {
                    drop(slot);
                    continue;
                }
                slot.connected = true;
                --underWay;
                continue;
            }
            char byte;
            const ssize_t n = ::recv(slot.fd, &byte, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                drop(slot);
        }
    }
    int held = 0;
    for (const Slot &slot : flood)
        held += slot.connected ? 1 : 0;
    good.join();
    window.stop();
    for (Slot &slot : flood)
        if (slot.fd >= 0)
            ::close(slot.fd);

    std::printf("idle flood, %d connections from one address that send nothing, each reopened "
                "once closed, %d s (%ld opened, %d connected at the end): memory +%.0f MiB at "
                "peak (idle %.0f MiB), "
                "threads at most %ld; good peer: first exact listing %s, %d exact listings "
                "during the flood, %d not, longest wait %.1f ms\n",
                Connections, Seconds, opened, held, mib(window.peakRssKib - idleKib), mib(idleKib),
                window.peakThreads.load(),
                firstExactS < 0
                    ? "never"
                    : qPrintable(QStringLiteral("%1 s after the flood's start (first asked at %2 s)")
                                     .arg(firstExactS, 0, 'f', 1)
                                     .arg(FirstAskS)),
                waits.exact, waits.failed, waits.max());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_floodpeer list|upload|idle WINDOW_PID\n");
        return 2;
    }
    const char *mode = argv[1];
    WindowFigures window(std::atol(argv[2]));

    // The listing before any flood: what every later one must equal.
    const QByteArray baseline = fetchListing(10000);
    long idleKib = 0, threads = 0;
    if (baseline.isEmpty() || !window.read(idleKib, threads)) {
        std::printf("failed: no listing from the window before the flood\n");
        return 1;
    }
    if (std::strcmp(mode, "list") == 0)
        return listFlood(window, baseline, idleKib);
    if (std::strcmp(mode, "upload") == 0)
        return uploadFlood(window, baseline, idleKib);
    if (std::strcmp(mode, "idle") == 0)
        return idleFlood(window, baseline, idleKib);
    std::fprintf(stderr, "unknown flood: %s\n", mode);
    return 2;
}
