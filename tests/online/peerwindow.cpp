// A second copy of the program's window in a process of its own, for the
// online tests that need two computers or a real process exit.
//
//   peerwindow fetch ADDRESS COUNT SAVEDIR
//       (outside the gateway) types ADDRESS into the Remote tab, presses Go,
//       waits for COUNT rows and downloads every row into SAVEDIR under its
//       own name. Exit status 0 when every download reached 100 %.
//   peerwindow exit-online
//       (in the LAN) goes online, prints "online", then leaves by File > Exit.
//
// Every message box is printed and counts as a failure (status 1).

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTreeWidget>

#include <cstdio>

#include "mainwindow.h"
#include "modal.h"
#include "testnetwork.h"

namespace {

int fail(const QString &why)
{
    std::fprintf(stderr, "peerwindow: %s\n", qPrintable(why));
    return 1;
}

QString boxesText(const ModalAnswerer &answerer)
{
    QStringList lines;
    for (const SeenBox &box : answerer.boxes())
        lines << box.title + QStringLiteral(": ") + box.text;
    return lines.join(QStringLiteral("; "));
}

template <typename T>
T *child(MainWindow &window, const char *name)
{
    return window.findChild<T *>(QString::fromLatin1(name));
}

bool allDownloadsComplete(QTreeWidget *downloads, int expected)
{
    if (downloads->topLevelItemCount() != expected)
        return false;
    for (int i = 0; i < expected; ++i) {
        auto *bar = qobject_cast<QProgressBar *>(
            downloads->itemWidget(downloads->topLevelItem(i), 1));
        if (!bar || bar->value() != 100)
            return false;
    }
    return true;
}

int fetch(const QString &address, int count, const QString &saveDir)
{
    QString why;
    if (!TestNetwork::insideNamespace("QUILLMERE_WAN_NETNS", &why))
        return fail(why);

    ModalAnswerer answerer;   // outlives the window: its tear-down may show boxes
    MainWindow window;
    window.show();

    child<QLineEdit>(window, "remoteAddress")->setText(address);
    auto *go = child<QPushButton>(window, "Goto");
    QTest::mousePress(go, Qt::LeftButton);
    QTest::mouseRelease(go, Qt::LeftButton);

    auto *remote = child<QTreeWidget>(window, "remoteList");
    if (!QTest::qWaitFor([&] { return remote->topLevelItemCount() >= count
                                      || !answerer.boxes().isEmpty(); }, 30000)
        || remote->topLevelItemCount() != count) {
        return fail(QStringLiteral("listing: %1 rows instead of %2 %3")
                        .arg(remote->topLevelItemCount()).arg(count).arg(boxesText(answerer)));
    }

    auto *downloads = child<QTreeWidget>(window, "downloadsView");
    auto *download = child<QAction>(window, "actionDownload_selected");
    for (int i = 0; i < count; ++i) {
        QTreeWidgetItem *row = remote->topLevelItem(i);
        answerer.answerFileDialog({QDir(saveDir).filePath(row->text(0))});
        remote->setCurrentItem(row);
        download->trigger();
        if (!QTest::qWaitFor([&] { return allDownloadsComplete(downloads, i + 1)
                                          || !answerer.boxes().isEmpty(); }, 60000)
            || !answerer.boxes().isEmpty()) {
            return fail(QStringLiteral("download of %1 did not complete %2")
                            .arg(row->text(0), boxesText(answerer)));
        }
    }
    if (!answerer.boxes().isEmpty())
        return fail(boxesText(answerer));
    return 0;
}

int exitWhileOnline()
{
    QString why;
    if (!TestNetwork::insideNamespace("QUILLMERE_TEST_NETNS", &why))
        return fail(why);

    ModalAnswerer answerer;   // outlives the window: its tear-down may show boxes
    MainWindow window;
    window.show();
    child<QAction>(window, "actionGo_online")->trigger();
    if (!answerer.boxes().isEmpty())
        return fail(boxesText(answerer));
    if (child<QStatusBar>(window, "statusView")->currentMessage() != QLatin1String("Online"))
        return fail(QStringLiteral("not online"));
    std::printf("online\n");
    std::fflush(stdout);
    child<QAction>(window, "actionExit")->trigger();
    return fail(QStringLiteral("Exit returned"));
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 4 && args[0] == QLatin1String("fetch"))
        return fetch(args[1], args[2].toInt(), args[3]);
    if (args.size() == 1 && args[0] == QLatin1String("exit-online"))
        return exitWhileOnline();
    return fail(QStringLiteral("usage: peerwindow fetch ADDRESS COUNT SAVEDIR | exit-online"));
}
