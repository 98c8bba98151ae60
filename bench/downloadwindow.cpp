// The downloading side of the download benchmark: a real window under the
// offscreen platform lists the peer on loopback with "Go" and downloads the
// first `count` rows at once through "Download selected", the save dialog
// answered. Prints the time each download took, the aggregate rate, and this
// process's resident memory when idle (listed, nothing downloading) and at
// its peak.
//   bench_downloadwindow <save folder> <count>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProgressBar>
#include <QTest>
#include <QTreeWidget>

#include <cstdio>

#include "benchprocess.h"
#include "support/windowfixture.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_downloadwindow <save folder> <count>\n");
        return 2;
    }
    const QDir saveDir(QString::fromLocal8Bit(argv[1]));
    const int count = QByteArray(argv[2]).toInt();

    WindowFixture fetching(WindowFixture::Hidden);
    const ModalAnswerer &answerer = fetching.answerer;
    QTreeWidget *remoteList = fetching.remoteList();
    fetching.go(QStringLiteral("127.0.0.1"));
    if (!QTest::qWaitFor([&] { return remoteList->topLevelItemCount() >= count; }, 10000)) {
        std::fprintf(stderr, "no listing\n");
        return 1;
    }
    QTest::qWait(500);  // let the listing's connection settle
    const long idleKib = statusKib("VmRSS:");

    QElapsedTimer timer;
    QList<qint64> doneMs(count, -1);
    QStringList paths;
    timer.start();
    for (int i = 0; i < count; ++i) {
        paths << saveDir.filePath(QStringLiteral("download-%1.bin").arg(i));
        QFile::remove(paths.last());
        fetching.downloadRow(i, paths.last());
        QProgressBar *bar = fetching.bar(i);
        if (!bar) {
            std::fprintf(stderr, "no download row\n");
            return 1;
        }
        QObject::connect(bar, &QProgressBar::valueChanged, &app, [&doneMs, &timer, i](int value) {
            if (value == 100)
                doneMs[i] = timer.elapsed();
        });
    }
    const bool done = QTest::qWaitFor(
        [&] {
            return !answerer.boxes().isEmpty() || !doneMs.contains(-1);
        },
        600000);
    const qint64 totalMs = timer.elapsed();
    if (!done || !answerer.boxes().isEmpty()) {
        for (const SeenBox &box : answerer.boxes())
            std::fprintf(stderr, "box: %s\n", qPrintable(box.text));
        return 1;
    }

    qint64 bytes = 0;
    for (int i = 0; i < count; ++i) {
        const qint64 size = QFileInfo(paths.at(i)).size();
        bytes += size;
        std::printf("download %d: %lld bytes in %lld ms, %.0f MB/s\n", i, size, doneMs.at(i),
                    double(size) / double(qMax<qint64>(doneMs.at(i), 1)) / 1000.0);
    }
    std::printf("aggregate: %d downloads, %lld bytes in %lld ms, %.0f MB/s\n", count, bytes, totalMs,
                double(bytes) / double(qMax<qint64>(totalMs, 1)) / 1000.0);
    std::printf("rss idle %ld KiB peak %ld KiB\n", idleKib, statusKib("VmHWM:"));
    std::fflush(stdout);
    return 0;
}
