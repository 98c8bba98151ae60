// The window at the limits of its process: threads that cannot be started,
// and descriptors that run out. Each case runs in a child process of its own
// (this same binary, started with --limited CASE), so that the limit binds
// the child's window and nothing else; the child runs the case as a test of
// its own, and the parent passes on what it says.
//
// Runs in a network namespace of its own: the child's window listens on the
// share port.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "share/messageframe.h"
#include "share/workerthread.h"

#include "serving/peer.h"
#include "support/tracelog.h"
#include "support/windowfixture.h"

namespace {

const char Limited[] = "--limited";

// A limit lowered for new threads (RLIMIT_NPROC) or descriptors
// (RLIMIT_NOFILE), and raised again to what it was.
class SoftLimit
{
public:
    explicit SoftLimit(int resource) : resource(resource) { ::getrlimit(resource, &original); }
    ~SoftLimit() { restore(); }
    bool lower(rlim_t soft)
    {
        rlimit lowered = original;
        lowered.rlim_cur = soft;
        return ::setrlimit(resource, &lowered) == 0;
    }
    void restore() { ::setrlimit(resource, &original); }

private:
    int resource;
    rlimit original{};
};

// The lowest limit on descriptors that leaves `spare` of them free.
rlim_t descriptorsLeaving(int spare)
{
    QSet<int> open;
    for (const QString &name :
         QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System))
        open.insert(name.toInt());
    int limit = 0;
    for (int free = 0; free < spare; ++limit)
        if (!open.contains(limit))
            ++free;
    return rlim_t(limit);
}

// A socket bound to `from`, not connected yet.
int socketFrom(const char *from)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Starts connecting `fd` to the share port; the window's event loop must
// run for the connection to be accepted.
bool startConnecting(int fd)
{
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(Protocol::SharePort);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr *>(&target), sizeof target) == 0
           || errno == EINPROGRESS;
}

// The thread limit binds no process of root (uid 0 is exempt whatever its
// capabilities), and it counts every process of the real uid. So a child
// that must meet it becomes a uid of its own, one that nothing else uses.
bool becomeUnusedUser()
{
    const uid_t uid = 1500000000u + uid_t(::getpid());
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid_t(uid)) == 0 && ::setuid(uid) == 0;
}

} // namespace

// The cases, run in the child.
class LimitedWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void uploadWithoutThread();
    void downloadWithoutThread();
    void acceptingAfterDescriptorsRunOut();

private:
    QTemporaryDir dir;
    std::unique_ptr<TraceLog> traceLog;
    std::unique_ptr<WindowFixture> fixture;
};

void LimitedWindow::initTestCase()
{
    traceLog = std::make_unique<TraceLog>();
}

void LimitedWindow::init()
{
    QVERIFY(dir.isValid());
    fixture = std::make_unique<WindowFixture>(WindowFixture::Hidden);
    QVERIFY(fixture->listen());
    traceLog->take();
}

void LimitedWindow::cleanup()
{
    fixture.reset();
}

void LimitedWindow::uploadWithoutThread()
{
    // Far larger than what a peer that never reads lets through.
    const QString path = dir.filePath(QStringLiteral("large"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(32 * 1048576));
    file.close();
    fixture->share({path});

    // No new thread at all: the process already runs more than one.
    SoftLimit threads(RLIMIT_NPROC);
    QVERIFY(threads.lower(1));
    // Twenty requests one after the other, more than the uploads one address
    // may have at once: each is closed at once, with nothing sent and no
    // box, and gives its place among the uploads back (or the last ones
    // would be refused for want of a place instead).
    for (int i = 0; i < 20; ++i) {
        Peer peer("127.0.0.2", 16 * 1024);
        QVERIFY(peer.connected());
        peer.send(Protocol::fileRequest(0));
        QVERIFY(peer.waitForClose(5000));
        QCOMPARE(peer.received, QByteArray());
    }
    QCOMPARE(WorkerThread::alive(), 0);
    QCOMPARE(traceLog->lines().count(QStringLiteral("Upload refused: no thread could be started.")),
             20);
    QCOMPARE(fixture->answerer.boxes().size(), 0);

    // With threads again, the same address is served.
    threads.restore();
    Peer served("127.0.0.2", 16 * 1024);
    served.send(Protocol::fileRequest(0));
    QVERIFY(served.waitForFirstByte());
    QCOMPARE(WorkerThread::alive(), 1);
    served.leave();
    QVERIFY(QTest::qWaitFor([] { return WorkerThread::alive() == 0; }, 40000));
}

void LimitedWindow::downloadWithoutThread()
{
    fixture->pretendListed(QStringLiteral("127.0.0.1"));
    const QString savePath = dir.filePath(QStringLiteral("saved.bin"));
    // The save dialog may run threads of its own: the limit comes once it
    // is answered, so that the download is the first to meet it.
    SoftLimit threads(RLIMIT_NPROC);
    fixture->answerer.onNextDialog([&threads, savePath](QWidget *dialog) {
        threads.lower(1);
        ModalAnswerer::chooseFiles(dialog, {savePath});
    });
    fixture->downloadSelected();

    // One box says so; the row stays, the thread is gone, nothing is saved.
    QVERIFY(fixture->answerer.waitForBoxes(1));
    threads.restore();
    QCOMPARE(fixture->boxes(),
             QStringList{"Error|Cannot start the download: no thread could be started."});
    QCOMPARE(fixture->downloadsView()->topLevelItemCount(), 1);
    QCOMPARE(WorkerThread::alive(), 0);
    QVERIFY(!QFile::exists(savePath));
    QTest::qWait(500);
    QCOMPARE(fixture->answerer.boxes().size(), 1);
}

void LimitedWindow::acceptingAfterDescriptorsRunOut()
{
    // A peer is served before the flood, and leaves. (This also takes the
    // serving code through the sanitizer build's type checks once while
    // descriptors are free: their first check of a type opens a pipe.)
    {
        Peer before("127.0.0.3");
        before.send(Protocol::listRequest());
        QVERIFY(before.waitForBytes(18));
        QCOMPARE(before.received, Protocol::listReply({}));
    }
    QVERIFY(QTest::qWaitFor(
        [&] { return fixture->access.server()->findChildren<QTcpSocket *>().isEmpty(); }));
    // Listening anew, as going online again does. Qt's listening socket
    // keeps the first failure it meets: once accepting has come to its end
    // of what is waiting, it takes every later failure for a passing one
    // and tries again at once. The lack of descriptors must be the first.
    fixture->access.server()->close();
    QVERIFY(fixture->listen());

    // The flood's sockets are made first, in this same process; then the
    // window has room for a few of its connections, and then none.
    std::vector<int> flood;
    for (int i = 0; i < 40; ++i) {
        flood.push_back(socketFrom("127.0.0.2"));
        QVERIFY(flood.back() >= 0);
    }
    SoftLimit descriptors(RLIMIT_NOFILE);
    QVERIFY(descriptors.lower(descriptorsLeaving(8)));
    for (int fd : flood)
        QVERIFY(startConnecting(fd));
    QTest::qWait(1000);

    // The flood goes, and with it the lack of descriptors: a peer at
    // another address is answered.
    for (int fd : flood)
        ::close(fd);
    Peer good("127.0.0.3");
    QVERIFY(good.connected());
    good.send(Protocol::listRequest());
    QVERIFY(good.waitForBytes(18, 15000));
    QCOMPARE(good.received, Protocol::listReply({}));
    QVERIFY(good.stillOpen());
    const QStringList trace = traceLog->lines();
    QVERIFY2(!trace.filter(QStringLiteral("Accepting paused: ")).isEmpty()
                 && trace.contains(QStringLiteral("Accepting again.")),
             qPrintable(trace.join(QLatin1Char('|'))));
}

// The cases, each started in a child of its own.
class ProcessLimitsTest : public QObject
{
    Q_OBJECT

private slots:
    void underLimit_data();
    void underLimit();
};

void ProcessLimitsTest::underLimit_data()
{
    QTest::addColumn<QString>("testCase");
    QTest::newRow("an upload's thread cannot start") << "uploadWithoutThread";
    QTest::newRow("a download's thread cannot start") << "downloadWithoutThread";
    QTest::newRow("descriptors run out") << "acceptingAfterDescriptorsRunOut";
}

void ProcessLimitsTest::underLimit()
{
    QFETCH(QString, testCase);
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QLatin1String(Limited), testCase});
    QVERIFY2(child.waitForFinished(180000), qPrintable(child.errorString()));
    const bool passed = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
    if (!passed)
        std::fputs(child.readAll().constData(), stdout);
    QVERIFY2(passed, "the case failed in the child; its output is above");
}

namespace {

// The child: one case of LimitedWindow, as a uid of its own where the case
// needs a thread limit.
int runLimited(char **argv)
{
    const QString testCase = QString::fromLocal8Bit(argv[2]);
    std::unique_ptr<QTemporaryDir> home;
    if (testCase.endsWith(QLatin1String("WithoutThread"))) {
        if (!becomeUnusedUser()) {
            std::perror("cannot change to a uid of its own");
            return 1;
        }
        // A home and a runtime folder that the new uid owns.
        home = std::make_unique<QTemporaryDir>();
        if (!home->isValid())
            return 1;
        qputenv("HOME", QFile::encodeName(home->path()));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home->path()));
    }
    int appArgc = 1;
    QApplication app(appArgc, argv);
    LimitedWindow cases;
    return QTest::qExec(&cases, {QString::fromLocal8Bit(argv[0]), testCase});
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 2 && std::strcmp(argv[1], Limited) == 0)
        return runLimited(argv);
    QCoreApplication app(argc, argv);
    ProcessLimitsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_processlimits.moc"
