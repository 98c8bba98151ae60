// A second copy of the program's window in a process of its own, for the
// online tests that need two computers or a real process exit.
//
//   peerwindow fetch ADDRESS COUNT SAVEDIR
//       (outside the gateway) types ADDRESS into the Remote tab, presses Go,
//       waits for COUNT rows and downloads every row into SAVEDIR under its
//       own name. Exit status 0 when every download reached 100 %.
//   peerwindow exit-online
//       (in the LAN) goes online, prints "online", then leaves by File > Exit.
//   peerwindow close never|online|offline-again|online-gateway-gone
//       (in the LAN) goes online or not, or goes online and offline again,
//       or goes online and then has the gateway refuse every further HTTP
//       connection, then closes its window as a user does and ends as the
//       program's own start-up does. Prints every step ("online", "offline",
//       "event loop returned N") and every message box ("box: TITLE: TEXT")
//       in the order they came, then how often it turned to the gateway
//       while the window closed and was destroyed. Exit status: the event
//       loop's.
//
// In fetch and exit-online every message box is printed and counts as a
// failure (status 1).

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QProgressBar>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>

#include "goingonline/testnetwork.h"
#include "support/windowfixture.h"

namespace {

int fail(const QString &why)
{
    std::fprintf(stderr, "peerwindow: %s\n", qPrintable(why));
    return 1;
}

QString boxesText(const ModalAnswerer &answerer)
{
    return boxLines(answerer.boxes()).join(QStringLiteral("; "));
}

bool allDownloadsComplete(WindowFixture &fixture, int expected)
{
    if (fixture.downloadsView()->topLevelItemCount() != expected)
        return false;
    for (int i = 0; i < expected; ++i) {
        QProgressBar *bar = fixture.bar(i);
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

    WindowFixture fixture;
    const ModalAnswerer &answerer = fixture.answerer;
    QTreeWidget *remote = fixture.remoteList();
    fixture.go(address);
    if (!QTest::qWaitFor([&] { return remote->topLevelItemCount() >= count
                                      || !answerer.boxes().isEmpty(); }, 30000)
        || remote->topLevelItemCount() != count) {
        return fail(QStringLiteral("listing: %1 rows instead of %2 %3")
                        .arg(remote->topLevelItemCount()).arg(count).arg(boxesText(answerer)));
    }

    for (int i = 0; i < count; ++i) {
        const QString name = remote->topLevelItem(i)->text(0);
        fixture.downloadRow(i, QDir(saveDir).filePath(name));
        if (!QTest::qWaitFor([&] { return allDownloadsComplete(fixture, i + 1)
                                          || !answerer.boxes().isEmpty(); }, 60000)
            || !answerer.boxes().isEmpty()) {
            return fail(QStringLiteral("download of %1 did not complete %2")
                            .arg(name, boxesText(answerer)));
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

    WindowFixture fixture;
    fixture.child<QAction>("actionGo_online")->trigger();
    if (!fixture.answerer.boxes().isEmpty())
        return fail(boxesText(fixture.answerer));
    if (fixture.child<QStatusBar>("statusView")->currentMessage() != QLatin1String("Online"))
        return fail(QStringLiteral("not online"));
    std::printf("online\n");
    std::fflush(stdout);
    fixture.child<QAction>("actionExit")->trigger();
    return fail(QStringLiteral("Exit returned"));
}

void say(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// Prints the boxes that came up since the last call.
void sayNewBoxes(const ModalAnswerer &answerer, qsizetype &said)
{
    for (; said < answerer.boxes().size(); ++said) {
        const SeenBox &box = answerer.boxes().at(said);
        say(QStringLiteral("box: ") + box.title + QStringLiteral(": ") + box.text);
    }
}

int closeWindow(QApplication &app, const QString &route)
{
    QString why;
    if (!TestNetwork::insideNamespace("QUILLMERE_TEST_NETNS", &why))
        return fail(why);

    // Outlives the window, whose tear-down may show boxes.
    ModalAnswerer answerer;
    qsizetype said = 0;
    int contactsBefore = 0;
    int loopResult = 0;
    {
        WindowFixture fixture(&answerer);
        auto *statusBar = fixture.child<QStatusBar>("statusView");
        if (route != QLatin1String("never")) {
            fixture.child<QAction>("actionGo_online")->trigger();
            sayNewBoxes(answerer, said);
            if (statusBar->currentMessage() != QLatin1String("Online"))
                return fail(QStringLiteral("not online"));
            say(QStringLiteral("online"));
        }
        if (route == QLatin1String("online-gateway-gone")
            && !TestNetwork::refuseGatewayHttp(0)) {
            return fail(QStringLiteral("the gateway's firewall could not be changed"));
        }
        if (route == QLatin1String("offline-again")) {
            fixture.child<QAction>("actionGo_offline")->trigger();
            sayNewBoxes(answerer, said);
            if (statusBar->currentMessage() != QLatin1String("Offline"))
                return fail(QStringLiteral("not offline"));
            say(QStringLiteral("offline"));
        }

        contactsBefore = TestNetwork::gatewayContacts();
        QTimer::singleShot(0, &fixture.window, [&fixture] { fixture.window.close(); });
        loopResult = app.exec();
        say(QStringLiteral("event loop returned %1").arg(loopResult));
    }
    sayNewBoxes(answerer, said);
    say(QStringLiteral("gateway contacts while closing: %1")
            .arg(TestNetwork::gatewayContacts() - contactsBefore));
    return loopResult;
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
    if (args.size() == 2 && args[0] == QLatin1String("close")
        && QStringList({"never", "online", "offline-again", "online-gateway-gone"})
               .contains(args[1]))
        return closeWindow(app, args[1]);
    return fail(QStringLiteral("usage: peerwindow fetch ADDRESS COUNT SAVEDIR | exit-online"
                               " | close never|online|offline-again|online-gateway-gone"));
}
