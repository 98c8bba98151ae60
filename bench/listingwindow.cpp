// The window side of the listing benchmark: a real window under the
// offscreen platform presses "Go" on loopback and waits until the listing
// has ended (the listing socket closed again) or a box has shown. Prints
// the rows shown, the boxes, the longest time the window's event loop was
// held, the time from the press to the end, and the peak resident memory
// the listing added. The trace goes to standard error as usual; the script
// counts it.
//   bench_listingwindow

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>

#include "benchprocess.h"
#include "support/windowfixture.h"

namespace {

// Starts the peak resident figure afresh from the current one.
void resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    WindowFixture listing;
    const ModalAnswerer &answerer = listing.answerer;
    QTest::qWait(300);  // let the window settle before the idle figure

    // A tick every 5 ms: the longest gap between two is how long the
    // event loop, and with it the window, was held.
    QElapsedTimer clock;
    qint64 lastTick = 0, longestGap = 0;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, &app, [&] {
        const qint64 now = clock.elapsed();
        longestGap = qMax(longestGap, now - lastTick);
        lastTick = now;
    });

    const long idleKib = statusKib("VmRSS:");
    resetPeak();
    clock.start();
    ticker.start();
    listing.go(QStringLiteral("127.0.0.1"));
    bool left = false;  // the socket has left the unconnected state
    const bool ended = QTest::qWaitFor(
        [&] {
            const bool unconnected =
                listing.access.clientSocket()->state() == QAbstractSocket::UnconnectedState;
            left = left || !unconnected;
            return (left && unconnected) || !answerer.boxes().isEmpty();
        },
        600000);
    const qint64 endMs = clock.elapsed();
    QTest::qWait(200);  // the rows get painted, a box's loop winds down
    const long peakKib = statusKib("VmHWM:");

    std::printf("rows %d\n", listing.remoteList()->topLevelItemCount());
    for (const SeenBox &box : answerer.boxes())
        std::printf("box %s|%s\n", qPrintable(box.title), qPrintable(box.text));
    std::printf("ended %s in %lld ms\n", ended ? "yes" : "no", static_cast<long long>(endMs));
    std::printf("hold %lld ms\n", static_cast<long long>(longestGap));
    std::printf("rss idle %ld KiB peak %ld KiB added %ld MiB\n", idleKib, peakKib,
                (peakKib - idleKib) / 1024);
    std::fflush(stdout);
    return ended ? 0 : 1;
}
