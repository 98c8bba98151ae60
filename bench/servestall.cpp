// The real window serving on the share port of loopback while peers that
// never finish their requests keep connecting, for the stalling-peers
// benchmark (bench/servestall.sh runs it). Each of N bad peers sends the
// first bytes of a request and then stalls ("stall") or sends one more byte
// every 800 ms ("trickle"); when the window closes it, it connects again at
// once. Meanwhile a good peer asks for the listing over and over, each time
// on a new connection, and a 10 ms timer in the window's thread shows how
// long its event loop was held.
//   bench_servestall BAD_PEERS SECONDS [stall|trickle]
// Prints one line of figures.

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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
#include "support/windowfixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// A gap between two ticks longer than this is time in which the window
// neither repainted nor took input: the window was held.
constexpr qint64 HeldGapMs = 100;
constexpr int TickMs = 10;
constexpr int TrickleEveryMs = 800;

int connectToServer()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Protocol::SharePort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const QByteArray &bytes)
{
    return ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

struct BadPeer
{
    int fd = -1;
    qsizetype sent = 0;
    Clock::time_point nextByte;
};

// Keeps `count` bad peers connected until `end`; returns how many of their
// connections the window closed.
int runBadPeers(int count, bool trickle, Clock::time_point end)
{
    // Stalling: a ListRequest cut after 10 bytes, which the window waits on.
    // Trickling: a request whose length says 1024, so every byte that comes
    // within a step makes the window wait for the next.
    const QByteArray stalled = Protocol::listRequest().first(10);
    QByteArray trickled = Protocol::listRequest();
    qToLittleEndian<quint32>(1024, trickled.data());
    trickled += QByteArray(1024 - trickled.size(), 'x');

    std::vector<BadPeer> peers(static_cast<size_t>(count));
    int refused = 0;
    auto start = [&](BadPeer &peer) {
        peer.fd = connectToServer();
        if (peer.fd < 0)
            return;
        const QByteArray first = trickle ? trickled.first(18) : stalled;
        sendAll(peer.fd, first);
        peer.sent = first.size();
        peer.nextByte = Clock::now() + std::chrono::milliseconds(TrickleEveryMs);
    };
    for (BadPeer &peer : peers)
        start(peer);

    std::vector<pollfd> fds(peers.size());
    while (Clock::now() < end) {
        for (size_t i = 0; i < peers.size(); ++i)
            fds[i] = {peers[i].fd, POLLIN, 0};
        ::poll(fds.data(), nfds_t(fds.size()), 50);
        const Clock::time_point now = Clock::now();
        for (size_t i = 0; i < peers.size(); ++i) {
            BadPeer &peer = peers[i];
            if (peer.fd < 0) {
                start(peer);
                continue;
            }
            if (fds[i].revents != 0) {
                char chunk[4096];
                const ssize_t n = ::recv(peer.fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    ::close(peer.fd);
                    ++refused;
                    start(peer);
                    continue;
                }
            }
            if (trickle && now >= peer.nextByte && peer.sent < trickled.size()) {
                sendAll(peer.fd, trickled.mid(peer.sent, 1));
                ++peer.sent;
                peer.nextByte = now + std::chrono::milliseconds(TrickleEveryMs);
            }
        }
    }
    for (BadPeer &peer : peers)
        if (peer.fd >= 0)
            ::close(peer.fd);
    return refused;
}

struct GoodPeerFigures
{
    std::vector<double> waitsMs;
    int unanswered = 0;  // still waiting when the run ended (its wait counted to the end)
};

// A ListRequest on a new connection, again and again, until `end`; each wait
// runs from the request's sending to the reply's last byte.
GoodPeerFigures runGoodPeer(Clock::time_point end)
{
    GoodPeerFigures figures;
    const QByteArray request = Protocol::listRequest();
    const qsizetype replySize = Protocol::listReply({}).size();
    while (Clock::now() < end) {
        const int fd = connectToServer();
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        const Clock::time_point sent = Clock::now();
        sendAll(fd, request);
        qsizetype received = 0;
        bool answered = false;
        while (Clock::now() < end) {
            pollfd pfd{fd, POLLIN, 0};
            const int left = int(std::max(1.0, msBetween(Clock::now(), end)));
            if (::poll(&pfd, 1, std::min(left, 100)) <= 0)
                continue;
            char chunk[256];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            received += n;
            if (received >= replySize) {
                answered = true;
                break;
            }
        }
        const Clock::time_point done = Clock::now();
        ::close(fd);
        figures.waitsMs.push_back(msBetween(sent, done));
        if (!answered)
            ++figures.unanswered;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return figures;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[size_t(p * double(values.size() - 1) + 0.5)];
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_servestall BAD_PEERS SECONDS [stall|trickle]\n");
        return 2;
    }
    const int badPeers = std::atoi(argv[1]);
    const int seconds = std::atoi(argv[2]);
    const bool trickle = argc > 3 && std::strcmp(argv[3], "trickle") == 0;

    WindowFixture serving;
    if (!serving.listen(QHostAddress::LocalHost)) {
        std::fprintf(stderr, "cannot listen on the share port\n");
        return 1;
    }

    // The window's pulse: every tick that comes late shows a hold.
    QElapsedTimer clock;
    qint64 lastTickMs = 0, heldMs = 0, longestGapMs = 0;
    auto tick = [&] {
        const qint64 now = clock.elapsed();
        const qint64 gap = now - lastTickMs;
        if (gap > HeldGapMs)
            heldMs += gap;
        longestGapMs = std::max(longestGapMs, gap);
        lastTickMs = now;
    };
    QTimer pulse;
    pulse.setTimerType(Qt::PreciseTimer);
    pulse.setInterval(TickMs);
    QObject::connect(&pulse, &QTimer::timeout, &app, tick);

    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    std::atomic<int> running{2};
    int refused = 0;
    GoodPeerFigures good;
    std::thread bad([&] {
        refused = runBadPeers(badPeers, trickle, end);
        if (--running == 0)
            QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    std::thread goodPeer([&] {
        // The bad peers go first, so that the good one meets them.
        std::this_thread::sleep_for(std::chrono::milliseconds(badPeers > 0 ? 300 : 0));
        good = runGoodPeer(end);
        if (--running == 0)
            QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });

    clock.start();
    pulse.start();
    app.exec();
    // The quit itself may have waited behind a hold: that counts up to the
    // run's end.
    const qint64 runMs = qint64(seconds) * 1000;
    if (runMs - lastTickMs > HeldGapMs && lastTickMs < runMs) {
        heldMs += runMs - lastTickMs;
        longestGapMs = std::max(longestGapMs, runMs - lastTickMs);
    }
    bad.join();
    goodPeer.join();

    std::printf("%d %s peers, %d s: good peer %zu requests, wait median %.1f ms, "
                "p90 %.1f ms, max %.1f ms, %d unanswered at the end; window held %.1f %% "
                "(gaps over %lld ms), longest gap %lld ms; %d bad connections closed\n",
                badPeers, trickle ? "trickling" : "stalling", seconds, good.waitsMs.size(),
                percentile(good.waitsMs, 0.5), percentile(good.waitsMs, 0.9),
                percentile(good.waitsMs, 1.0), good.unanswered,
                100.0 * double(std::min(heldMs, runMs)) / double(runMs),
                static_cast<long long>(HeldGapMs), static_cast<long long>(longestGapMs), refused);
    return 0;
}
