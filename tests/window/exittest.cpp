// How the program ends. Each case runs the window in a child process (this
// same binary, started with --run-window) and reads what the child says on
// its standard output: File > Exit ends the process at once with status 0,
// before anything after it runs and without tearing the window down;
// closing the window ends the event loop, the window is destroyed, and the
// status is 0 too.

#include <QAction>
#include <QApplication>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <cstdio>

#include "mainwindow.h"
#include "modal.h"
#include "socketlayer.h"

namespace {

const char RunWindow[] = "--run-window";

void say(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// The child: the program's own start-up, then one way out.
int runWindow(int argc, char **argv, const QString &way)
{
    QApplication app(argc, argv);
    if (way == QLatin1String("close-without-networking"))
        setSocketLayerFailsForTesting(true);
    ModalAnswerer answerer;  // closes the box of a failed start-up

    MainWindow window;
    auto *probe = new QObject(&window);
    QObject::connect(probe, &QObject::destroyed, [] { say(QStringLiteral("window destroyed")); });
    window.show();

    QTimer::singleShot(0, &window, [&] {
        say(QStringLiteral("running"));
        if (way == QLatin1String("exit")) {
            window.findChild<QAction *>(QStringLiteral("actionExit"))->trigger();
            say(QStringLiteral("exit returned"));
        } else {
            window.close();
        }
    });
    const int status = app.exec();
    say(QStringLiteral("event loop returned %1").arg(status));
    return status;
}

} // namespace

class ExitTest : public QObject
{
    Q_OBJECT

private slots:
    void endsWithStatusZero_data();
    void endsWithStatusZero();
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

int main(int argc, char **argv)
{
    if (argc >= 3 && qstrcmp(argv[1], RunWindow) == 0)
        return runWindow(argc, argv, QString::fromLocal8Bit(argv[2]));

    QApplication app(argc, argv);
    ExitTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "exittest.moc"
