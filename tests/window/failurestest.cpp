// The window stays the user's while uploads keep failing. The serving
// window runs the program's own start-up and end in a child process (this
// binary with --serve) on a real X display; peers on loopback reset their
// downloads mid-file about ten times a second, and a user, through the X
// server's own pointer and keyboard, closes each failure box that shows,
// clicks the tabs, the Shares menu and the middle of the window, and at last
// closes the window the way a window manager does.
//
// Runs in a network namespace of its own (the serving window listens on the
// share port) with an X server of its own (tests/window/ondisplay.sh).
// QUILLMERE_FAILURE_SECONDS sets how long the user works under the failures
// (10 s when unset), and prints what the user met.

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QPointer>
#include <QWindow>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/mainwindow.h"
#include "share/messageframe.h"
#include "support/modal.h"
#include "support/windowaccess.h"
#include "window/childwindow.h"

namespace {

const char ServingTitle[] = "Quillmere serving";
const QString FailureBoxTitle = QStringLiteral("Error");

// In the child: says where the user's targets lie (in the window's own
// coordinates), and what reaches the window: "pressed window" for every
// mouse press that the window itself receives ("pressed box" for one that a
// message box takes), "tab N" when the current tab changes, "menu shown" and
// "menu hidden" for the Shares menu, and "box took focus" when a message box
// that nobody clicked takes the keyboard from the window.
class WindowWatch : public QObject
{
public:
    explicit WindowWatch(MainWindow *window) : QObject(window), window(window)
    {
        auto *tabs = windowChild<QTabWidget>(window, "tabWidget");
        for (int i = 0; i < tabs->count(); ++i)
            sayTarget(QStringLiteral("tab%1").arg(i), tabs->tabBar(),
                      tabs->tabBar()->tabRect(i).center());
        auto *menuBar = windowChild<QMenuBar>(window, "menuBar");
        auto *shares = windowChild<QMenu>(window, "menuShares");
        sayTarget(QStringLiteral("shares"), menuBar,
                  menuBar->actionGeometry(shares->menuAction()).center());
        sayTarget(QStringLiteral("middle"), window, window->rect().center());

        connect(tabs, &QTabWidget::currentChanged, this,
                [](int index) { say(QStringLiteral("tab %1").arg(index)); });
        connect(shares, &QMenu::aboutToShow, this, [] { say(QStringLiteral("menu shown")); });
        connect(shares, &QMenu::aboutToHide, this, [] { say(QStringLiteral("menu hidden")); });
        connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow *focus) {
            // A box that the user clicked may have the keyboard.
            if (isBox(focus) && !pressedBoxes.contains(focus))
                say(QStringLiteral("box took focus"));
        });
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The window's own platform window receives each press once, and
        // only when no modal box blocks it.
        if (event->type() == QEvent::MouseButtonPress) {
            if (watched == window->windowHandle()) {
                say(QStringLiteral("pressed window"));
            } else if (auto *pressed = qobject_cast<QWindow *>(watched); isBox(pressed)) {
                pressedBoxes << pressed;
                say(QStringLiteral("pressed box"));
            }
        }
        return false;
    }

private:
    static bool isBox(QWindow *platformWindow)
    {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (platformWindow && widget->windowHandle() == platformWindow)
                return qobject_cast<QMessageBox *>(widget) != nullptr;
        return false;
    }

    void sayTarget(const QString &name, QWidget *widget, QPoint point)
    {
        const QPoint at = widget->mapTo(window, point);
        say(QStringLiteral("target %1 %2 %3").arg(name).arg(at.x()).arg(at.y()));
    }

    MainWindow *window;
    QList<QPointer<QWindow>> pressedBoxes;
};

// Peers at 127.0.0.2 to 127.0.0.4 that each ask for the shared file, wait
// for its first bytes and reset the connection: about `perSecond` failed
// uploads a second, from a thread of their own.
class ResettingPeers
{
public:
    explicit ResettingPeers(int perSecond) : thread([this, perSecond] { run(perSecond); }) {}
    ~ResettingPeers()
    {
        stopping = true;
        thread.join();
    }
    int resets() const { return done; }

private:
    void run(int perSecond)
    {
        const auto step = std::chrono::milliseconds(1000 / perSecond);
        auto next = std::chrono::steady_clock::now();
        for (int peer = 0; !stopping; ++peer) {
            if (resetOneUpload(2 + peer % 3))
                ++done;
            next += step;
            std::this_thread::sleep_until(next);
        }
    }

    static bool resetOneUpload(int host)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return false;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + quint32(host - 1));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(Protocol::SharePort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const QByteArray request = Protocol::fileRequest(0);
        bool reset = false;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0
            && ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0
            && ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL)
                   == request.size()) {
            pollfd waiting{fd, POLLIN, 0};
            char byte;
            // Mid-file: the upload has begun.
            if (::poll(&waiting, 1, 5000) == 1 && ::recv(fd, &byte, 1, MSG_PEEK) == 1) {
                const linger abort{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                reset = true;
            }
        }
        ::close(fd);
        return reset;
    }

    std::atomic<bool> stopping{false};
    std::atomic<int> done{0};
    std::thread thread;
};

int failureSeconds()
{
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue("QUILLMERE_FAILURE_SECONDS", &ok);
    return ok && seconds > 0 ? seconds : 10;
}

// How many failure boxes are on screen.
int failureBoxesShown()
{
    QString shown;
    return x11window({QStringLiteral("count"), FailureBoxTitle}, &shown) == 0 ? shown.toInt() : -1;
}

} // namespace

class FailuresTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void windowStaysUsable();

private:
    QTemporaryDir dir;
    QString shared;
};

void FailuresTest::initTestCase()
{
    QVERIFY(dir.isValid());
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "needs an X display (run through ondisplay.sh)");
    shared = largeSparseFile(dir.path());
    QVERIFY(!shared.isEmpty());
}

void FailuresTest::windowStaysUsable()
{
    Child server;
    server.start({QStringLiteral("--serve"), shared});
    QVERIFY2(server.waitToSay(QStringLiteral("serving")), qPrintable(server.ending()));
    QVERIFY(x11window({QStringLiteral("wait"), QLatin1String(ServingTitle), QStringLiteral("30")})
            == 0);

    QHash<QString, QPoint> where;
    for (const QString &line : server.lines()) {
        const QStringList words = line.split(QLatin1Char(' '));
        if (words.size() == 4 && words.at(0) == QStringLiteral("target"))
            where.insert(words.at(1), QPoint(words.at(2).toInt(), words.at(3).toInt()));
    }
    QCOMPARE(where.size(), 5);
    // The tab clicks go round the three tabs, so that each one that reaches
    // the window changes the tab (unless the one before it was lost).
    const QStringList order{"tab1", "shares", "tab2", "middle", "tab0", "shares",
                            "tab1", "middle", "tab2", "shares", "tab0", "middle"};

    ResettingPeers peers(10);
    QVERIFY2(QTest::qWaitFor([] { return failureBoxesShown() == 1; }, 20000),
             "no failure box came up");

    int clicks = 0, reached = 0, dismissed = 0, mostBoxes = 0, clicksAfterABox = 0;
    int currentTab = 0;
    QStringList lost;
    QElapsedTimer working;
    working.start();
    for (int step = 0; working.elapsed() < failureSeconds() * 1000; ++step) {
        const QString target = order.at(step % order.size());
        const int pressedBefore = server.lines().count(QStringLiteral("pressed window"));
        const int menusBefore = server.lines().count(QStringLiteral("menu shown"));
        const QString tabChange = QStringLiteral("tab ") + target.mid(3);
        const int tabChangesBefore = server.lines().count(tabChange);
        // The user closes the failure box in view, if any, and turns to the
        // window a moment after it went.
        QString boxesInView;
        QCOMPARE(x11window({QStringLiteral("click"), QLatin1String(ServingTitle),
                            QString::number(where.value(target).x()),
                            QString::number(where.value(target).y()), FailureBoxTitle,
                            QStringLiteral("150")},
                           &boxesInView),
                 0);
        ++clicks;
        if (boxesInView.toInt() > 0)
            ++clicksAfterABox;
        dismissed += boxesInView.toInt();
        mostBoxes = qMax(mostBoxes, boxesInView.toInt());
        if (!QTest::qWaitFor([&] {
                return server.lines().count(QStringLiteral("pressed window")) > pressedBefore;
            }, 3000)) {
            lost << target;
        } else {
            ++reached;
            // And it did what a click there does.
            if (target.startsWith(QStringLiteral("tab"))) {
                const int tab = target.mid(3).toInt();
                QVERIFY2(tab == currentTab || QTest::qWaitFor([&] {
                    return server.lines().count(tabChange) > tabChangesBefore;
                }, 2000), qPrintable(target));
                currentTab = tab;
            } else if (target == QStringLiteral("shares")) {
                QVERIFY(QTest::qWaitFor([&] {
                    return server.lines().count(QStringLiteral("menu shown")) > menusBefore;
                }, 2000));
                QCOMPARE(x11window({QStringLiteral("key"), QStringLiteral("Escape")}), 0);
                QVERIFY(QTest::qWaitFor([&] {
                    return server.lines().count(QStringLiteral("menu hidden")) > menusBefore;
                }, 2000));
            }
        }
        QTest::qWait(200);
    }
    const QString figures =
        QStringLiteral("%1 failed uploads in %2 s; %3 of %4 clicks reached the window (lost: %5); "
                       "%6 clicks came after closing a failure box, %7 boxes closed in all, at "
                       "most %8 in view at once")
            .arg(peers.resets())
            .arg(working.elapsed() / 1000.0, 0, 'f', 1)
            .arg(reached)
            .arg(clicks)
            .arg(lost.join(QLatin1Char(',')))
            .arg(clicksAfterABox)
            .arg(dismissed)
            .arg(mostBoxes);
    qInfo("%s", qPrintable(figures));

    QVERIFY2(peers.resets() >= failureSeconds() * 4, qPrintable(figures));
    QVERIFY2(reached * 10 >= clicks * 9, qPrintable(figures));
    QVERIFY2(mostBoxes <= 1, qPrintable(figures));
    // Failures kept coming, and kept being shown.
    QVERIFY2(dismissed >= 2, qPrintable(figures));
    QVERIFY2(!server.lines().contains(QStringLiteral("box took focus")), qPrintable(figures));

    // Closing the window while a failure box is up, and failures still
    // come, ends the program.
    QVERIFY2(QTest::qWaitFor([] { return failureBoxesShown() == 1; }, 20000),
             "no failure box came up");
    QVERIFY(closeWindow(QLatin1String(ServingTitle)));
    QVERIFY2(server.process->waitForFinished(15000), qPrintable(server.ending()));
    QVERIFY2(server.process->exitStatus() == QProcess::NormalExit
                 && server.process->exitCode() == 0,
             qPrintable(server.ending()));
    QVERIFY2(server.lines().contains(QStringLiteral("window destroyed")),
             qPrintable(server.ending()));
}

int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--serve") == 0) {
        const QString path = QString::fromLocal8Bit(argv[2]);
        return runChild(argc, argv, ServingTitle, [path](MainWindow *window, ModalAnswerer *answerer) {
            serve(window, answerer, path);
            // From here on the boxes are the user's to close.
            answerer->stopAnswering();
            new WindowWatch(window);
        });
    }

    QApplication app(argc, argv);
    FailuresTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "failurestest.moc"
