// Closing the window while files are moving. The program's own start-up and
// end run in child processes (this binary with --serve or --fetch, through
// the same runMainWindow() that main() calls) on a real X display, and the
// window is closed as a window manager closes it: a WM_DELETE_WINDOW
// message from outside. Whatever threads are still transferring, the window
// is torn down and the process ends with status 0.
//
// Runs in a network namespace of its own (the serving window listens on the
// share port) with an X server of its own (tests/window/ondisplay.sh).

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include "app/mainwindow.h"
#include "share/messageframe.h"
#include "support/modal.h"
#include "support/windowaccess.h"
#include "window/childwindow.h"

namespace {

const char ServingTitle[] = "Quillmere serving";
const char FetchingTitle[] = "Quillmere fetching";

// Lists 127.0.0.1 through "Go" and downloads its one file to `savePath`;
// says "transferring" once the progress bar has moved.
void fetch(MainWindow *window, ModalAnswerer *answerer, const QString &savePath)
{
    windowChild<QLineEdit>(window, "remoteAddress")->setText(QStringLiteral("127.0.0.1"));
    QTest::mouseClick(windowChild<QPushButton>(window, "Goto"), Qt::LeftButton);
    auto *remote = windowChild<QTreeWidget>(window, "remoteList");
    auto *downloads = windowChild<QTreeWidget>(window, "downloadsView");
    repeatUntil(window, [=] {
        if (remote->topLevelItemCount() != 1)
            return false;
        remote->setCurrentItem(remote->topLevelItem(0));
        answerer->answerFileDialog({savePath});
        windowChild<QAction>(window, "actionDownload_selected")->trigger();
        repeatUntil(window, [=] {
            QTreeWidgetItem *row = downloads->topLevelItem(0);
            auto *bar = row ? qobject_cast<QProgressBar *>(downloads->itemWidget(row, 1)) : nullptr;
            if (!bar || bar->value() < 1)
                return false;
            say(bar->value() < 100 ? QStringLiteral("transferring")
                                   : QStringLiteral("finished too soon"));
            return true;
        });
        return true;
    });
}

// Peers of our own that download the shared file and take what comes.
struct RawPeers
{
    QList<QTcpSocket *> sockets;
    qint64 received = 0;

    void start(int count)
    {
        for (int i = 0; i < count; ++i) {
            auto *socket = new QTcpSocket;
            QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket] {
                received += socket->skip(socket->bytesAvailable());
            });
            socket->connectToHost(QHostAddress::LocalHost, Protocol::SharePort);
            socket->write(Protocol::fileRequest(0));
            sockets << socket;
        }
    }
    ~RawPeers() { qDeleteAll(sockets); }
};

} // namespace

class CloseTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void closingWhileTransferring_data();
    void closingWhileTransferring();

private:
    QTemporaryDir dir;
    QString shared;
};

void CloseTest::initTestCase()
{
    QVERIFY(dir.isValid());
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "needs an X display (run through ondisplay.sh)");
    shared = largeSparseFile(dir.path());
    QVERIFY(!shared.isEmpty());
}

void CloseTest::closingWhileTransferring_data()
{
    QTest::addColumn<bool>("closeTheServer");
    QTest::addColumn<int>("rawPeers");

    QTest::newRow("the downloading window") << false << 0;
    QTest::newRow("the uploading window, one download") << true << 0;
    QTest::newRow("the uploading window, 16 more peers") << true << 16;
}

void CloseTest::closingWhileTransferring()
{
    QFETCH(bool, closeTheServer);
    QFETCH(int, rawPeers);

    // The threads race the process's end, so a fault shows only now and
    // then: close a number of times, each a little later in the transfer.
    for (int run = 0; run < 8; ++run) {
        const QString where = QStringLiteral("run %1: ").arg(run);
        Child server;
        server.start({QStringLiteral("--serve"), shared});
        QVERIFY2(server.waitToSay(QStringLiteral("serving")), qPrintable(where + server.ending()));

        Child client;
        client.start({QStringLiteral("--fetch"), dir.filePath(QStringLiteral("saved-%1").arg(run))});
        QVERIFY2(client.waitToSay(QStringLiteral("transferring")),
                 qPrintable(where + client.ending()));
        RawPeers peers;
        peers.start(rawPeers);
        QVERIFY(QTest::qWaitFor([&] { return rawPeers == 0 || peers.received > 0; }, 10000));
        QTest::qWait(run * 40);

        Child &closed = closeTheServer ? server : client;
        QVERIFY(closeWindow(QLatin1String(closeTheServer ? ServingTitle : FetchingTitle)));
        QVERIFY2(closed.process->waitForFinished(30000), qPrintable(where + closed.ending()));
        QVERIFY2(closed.process->exitStatus() == QProcess::NormalExit
                     && closed.process->exitCode() == 0,
                 qPrintable(where + closed.ending()));
        closed.said += QString::fromLocal8Bit(closed.process->readAllStandardOutput());
        QVERIFY2(closed.said.split(QLatin1Char('\n')).contains(QStringLiteral("window destroyed")),
                 qPrintable(where + closed.ending()));
        QFile::remove(dir.filePath(QStringLiteral("saved-%1").arg(run)));
    }
}

int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--serve") == 0) {
        const QString path = QString::fromLocal8Bit(argv[2]);
        return runChild(argc, argv, ServingTitle, [path](MainWindow *window, ModalAnswerer *answerer) {
            serve(window, answerer, path);
        });
    }
    if (argc == 3 && qstrcmp(argv[1], "--fetch") == 0) {
        const QString path = QString::fromLocal8Bit(argv[2]);
        return runChild(argc, argv, FetchingTitle, [path](MainWindow *window, ModalAnswerer *answerer) {
            fetch(window, answerer, path);
        });
    }

    QApplication app(argc, argv);
    CloseTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "closetest.moc"
