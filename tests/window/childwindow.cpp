/*
 * Runs the program in a child process and talks to it through its standard output. The child side
 * builds a QApplication, enters runMainWindow(), works the window once the event loop runs and
 * reports each step as a line. The parent side starts this same binary on the xcb platform,
 * gathers its output and waits for a given line. A separate X tool reaches the child's window from
 * outside. A sparse 1 GiB file keeps a transfer running long enough for the test to act.
 */
#include "window/childwindow.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QApplication>
#include <QTest>
#include <QTimer>

#include <cstdio>

#include "app/lifecycle.h"
#include "app/mainwindow.h"
#include "support/modal.h"
#include "support/windowaccess.h"

namespace {

MainWindow *theWindow()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *window = qobject_cast<MainWindow *>(widget))
            return window;
    return nullptr;
}

} // namespace

void say(const QString &line)
{
    // Output to a pipe is block-buffered. Without the flush, the parent could wait for a line
    // still held in the child's buffer.
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

void repeatUntil(QObject *context, std::function<bool()> step)
{
    // The timer is a child of context, so it ends with it. deleteLater() stops the repeat once
    // step returns true.
    auto *timer = new QTimer(context);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, step] {
        if (step())
            timer->deleteLater();
    });
    timer->start(20);
}

int runChild(int argc, char **argv, const char *title,
             const std::function<void(MainWindow *, ModalAnswerer *)> &setUp)
{
    QApplication app(argc, argv);
    // Built before runMainWindow() and kept until it returns, so it answers setUp's dialogs and
    // any boxes that come up on the way out.
    ModalAnswerer answerer;
    // A zero-delay timer runs once control reaches an event loop. If no MainWindow is found then,
    // the child says "no window" and setUp never runs.
    QTimer::singleShot(0, &app, [&] {
        MainWindow *window = theWindow();
        if (!window) {
            say(QStringLiteral("no window"));
            return;
        }
        window->setWindowTitle(QLatin1String(title));
        // The parent uses this line to tell a window torn down apart from a process that ended
        // without destroying it.
        QObject::connect(window, &QObject::destroyed,
                         [] { say(QStringLiteral("window destroyed")); });
        setUp(window, &answerer);
    });
    return runMainWindow(app);
}

void serve(MainWindow *window, ModalAnswerer *answerer, const QString &path)
{
    answerer->answerFileDialog({path});
    windowChild<QAction>(window, "actionAdd")->trigger();
    // Exactly one shared file is required. Otherwise the child says why and does not listen.
    if (MainWindowTestAccess(window).sharedFiles().size() != 1)
        return say(QStringLiteral("the file was not shared"));
    if (!MainWindowTestAccess(window).listen())
        return say(QStringLiteral("cannot listen on the share port"));
    say(QStringLiteral("serving"));
}

void Child::start(const QStringList &arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // xcb puts the child on the X display named by DISPLAY, whatever platform the test binary
    // itself uses, so the X tool can find its window.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    process->setProcessEnvironment(environment);
    process->start(QCoreApplication::applicationFilePath(), arguments);
}

QStringList Child::lines()
{
    // Output builds up in said, so earlier lines stay in later results. An unfinished last line
    // shows as the final element, and "serving\n" splits into "serving" and "".
    said += QString::fromLocal8Bit(process->readAllStandardOutput());
    return said.split(QLatin1Char('\n'));
}

bool Child::waitToSay(const QString &line, int timeoutMs)
{
    return QTest::qWaitFor([&] {
        // Stops early once the child has ended, then checks again, so an exit without the line
        // returns false without waiting out the timeout.
        return lines().contains(line) || process->state() == QProcess::NotRunning;
    }, timeoutMs) && lines().contains(line);
}

QString Child::ending()
{
    said += QString::fromLocal8Bit(process->readAllStandardOutput());
    // For example, a normal exit with code 1 reads "ended with status 1".
    const QString how = process->state() != QProcess::NotRunning ? QStringLiteral("still runs")
                        : process->exitStatus() == QProcess::CrashExit
                            ? QStringLiteral("crashed")
                            : QStringLiteral("ended with status %1").arg(process->exitCode());
    return how + QStringLiteral(", said: ")
           + said.trimmed().replace(QLatin1Char('\n'), QStringLiteral(" / "))
           + QStringLiteral("\nits last errors:\n")
           + QString::fromLocal8Bit(process->readAllStandardError()).right(2000);
}

Child::~Child()
{
    if (process->state() != QProcess::NotRunning) {
        // A child still running is killed and then waited for, up to 5 s.
        process->kill();
        process->waitForFinished(5000);
    }
}

int x11window(const QStringList &arguments, QString *output)
{
    QProcess tool;
    tool.start(QStringLiteral(QUILLMERE_X11WINDOW), arguments);
    // -1 stands for a tool that took longer than 10 s or crashed. No normal exit code can be
    // confused with it.
    if (!tool.waitForFinished(10000) || tool.exitStatus() != QProcess::NormalExit)
        return -1;
    if (output)
        *output = QString::fromLocal8Bit(tool.readAllStandardOutput()).trimmed();
    return tool.exitCode();
}

bool closeWindow(const QString &title)
{
    // Only exit status 0 from the tool counts as closed.
    return x11window({QStringLiteral("close"), title}) == 0;
}

QString largeSparseFile(const QString &dir)
{
    const QString path = QDir(dir).filePath(QStringLiteral("large"));
    QFile file(path);
    // resize() stretches the empty file to 1073741824 bytes without writing data. A failed open or
    // resize returns an empty path.
    if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(1024) * 1024 * 1024))
        return QString();
    return path;
}
