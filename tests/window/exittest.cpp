// How the program ends. Each case runs the window in a child process (this
// same binary, started with --run-window) and reads what the child says on
// its standard output: File > Exit ends the process at once with status 0,
// before anything after it runs and without tearing the window down;
// closing the window ends the event loop, the window is destroyed, and the
// status is 0 too. File > Exit also ends the process cleanly while a
// download and its upload are still running in their threads.
//
// Runs in a network namespace of its own: the transfer's serving window
// listens on the share port.

#include <QAction>
#include <QApplication>
#include <QProcess>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>

#include "support/windowfixture.h"

namespace {

const char RunWindow[] = "--run-window";

void say(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// The child stops short: says why, and ends with a status the test rejects.
int giveUp(const QString &why)
{
    say(why);
    return 1;
}

// The child: the program's own start-up, then one way out.
int runWindow(int argc, char **argv, const QString &way)
{
    QApplication app(argc, argv);
    // Its answerer closes the box of a failed start-up.
    WindowFixture fixture(way == QLatin1String("close-without-networking")
                              ? WindowFixture::WithoutNetworking
                              : WindowFixture::Options());
    auto *probe = new QObject(&fixture.window);
    QObject::connect(probe, &QObject::destroyed, [] { say(QStringLiteral("window destroyed")); });

    QTimer::singleShot(0, &fixture.window, [&] {
        say(QStringLiteral("running"));
        if (way == QLatin1String("exit")) {
            fixture.child<QAction>("actionExit")->trigger();
            say(QStringLiteral("exit returned"));
        } else {
            fixture.window.close();
        }
    });
    const int status = app.exec();
    say(QStringLiteral("event loop returned %1").arg(status));
    return status;
}

// The child for an Exit in the middle of a transfer: one window shares
// `sharedPath` and listens on the share port, a second one lists it through
// "Go" and downloads it through "Download selected" to `savePath`. Once the
// download's progress bar has reached `percent`, File > Exit is chosen while
// both transfer threads still run.
int exitMidTransfer(int argc, char **argv, const QString &sharedPath, const QString &savePath,
                    int percent)
{
    QApplication app(argc, argv);
    WindowFixture serving;
    serving.share({sharedPath});
    if (serving.access.sharedFiles().size() != 1)
        return giveUp(QStringLiteral("the file was not shared"));
    if (!serving.listen())
        return giveUp(QStringLiteral("cannot listen on the share port"));

    WindowFixture fetching(&serving.answerer);
    if (!fetching.listFrom(QStringLiteral("127.0.0.1"), 1))
        return giveUp(QStringLiteral("no listing"));

    fetching.downloadRow(0, savePath);
    const ModalAnswerer &answerer = serving.answerer;
    QProgressBar *bar = nullptr;
    const bool reached = QTest::qWaitFor([&] {
        bar = fetching.bar(0);
        return (bar && bar->value() >= percent) || !answerer.boxes().isEmpty();
    }, 20000);
    if (!reached || !answerer.boxes().isEmpty())
        return giveUp(QStringLiteral("the download did not get under way"));
    if (bar->value() == 100)
        return giveUp(QStringLiteral("the download ended before Exit"));

    say(QStringLiteral("transferring"));
    fetching.child<QAction>("actionExit")->trigger();
    say(QStringLiteral("exit returned"));
    return 1;
}

} // namespace

class ExitTest : public QObject
{
    Q_OBJECT

private slots:
    void endsWithStatusZero_data();
    void endsWithStatusZero();
    void exitWhileTransferring();
};

void ExitTest::endsWithStatusZero_data()
{
    QTest::addColumn<QString>("way");
    QTest::addColumn<QStringList>("said");

    // Nothing after the Exit action runs: not the rest of the handler, not
    // the end of the event loop, not the window's destructor.
    QTest::newRow("File > Exit") << "exit" << QStringList{"running"};
    QTest::newRow("closing the window")
        << "close" << QStringList{"running", "event loop returned 0", "window destroyed"};
    QTest::newRow("closing the window without networking")
        << "close-without-networking"
        << QStringList{"running", "event loop returned 0", "window destroyed"};
}

void ExitTest::endsWithStatusZero()
{
    QFETCH(QString, way);
    QFETCH(QStringList, said);

    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QLatin1String(RunWindow), way});
    QVERIFY2(child.waitForFinished(30000), qPrintable(child.errorString()));
    const QString errors = QString::fromLocal8Bit(child.readAllStandardError());
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == 0, qPrintable(errors));
    QCOMPARE(QString::fromLocal8Bit(child.readAllStandardOutput()).split(QLatin1Char('\n'),
                                                                         Qt::SkipEmptyParts),
             said);
}

void ExitTest::exitWhileTransferring()
{
    // Large and sparse: it is far from sent when Exit comes, and it costs
    // no disk.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString shared = dir.filePath(QStringLiteral("large"));
    {
        QFile file(shared);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(qint64(512) * 1024 * 1024));
    }

    // The worker threads race the process's end, so a fault shows only
    // now and then: leave a number of times, each at a later point.
    for (int run = 1; run <= 10; ++run) {
        const QString saved = dir.filePath(QStringLiteral("saved-%1").arg(run));
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QLatin1String(RunWindow), QStringLiteral("exit-mid-transfer"), shared, saved,
                     QString::number(run)});
        QVERIFY2(child.waitForFinished(30000), qPrintable(child.errorString()));
        const QString errors = QString::fromLocal8Bit(child.readAllStandardError());
        const QString said = QString::fromLocal8Bit(child.readAllStandardOutput());
        const QString ending = child.exitStatus() == QProcess::CrashExit
                                   ? QStringLiteral("crashed")
                                   : QStringLiteral("ended with status %1").arg(child.exitCode());
        const QString where =
            QStringLiteral("run %1 %2, said: %3\nits last errors:\n%4")
                .arg(QString::number(run), ending, said.trimmed(), errors.right(1500));
        QVERIFY2(child.exitStatus() == QProcess::NormalExit, qPrintable(where));
        QVERIFY2(child.exitCode() == 0, qPrintable(where));
        QVERIFY2(said.split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                     == QStringList{QStringLiteral("transferring")},
                 qPrintable(where));
        QFile::remove(saved);
    }
}

int main(int argc, char **argv)
{
    if (argc == 6 && qstrcmp(argv[1], RunWindow) == 0
        && qstrcmp(argv[2], "exit-mid-transfer") == 0)
        return exitMidTransfer(argc, argv, QString::fromLocal8Bit(argv[3]),
                               QString::fromLocal8Bit(argv[4]), QByteArray(argv[5]).toInt());
    if (argc >= 3 && qstrcmp(argv[1], RunWindow) == 0)
        return runWindow(argc, argv, QString::fromLocal8Bit(argv[2]));

    QApplication app(argc, argv);
    ExitTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "exittest.moc"
