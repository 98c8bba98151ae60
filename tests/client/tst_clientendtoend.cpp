// Two real windows in one process: one serves (its server listening on the
// share port without going online), the other lists and downloads through
// "Go" and "Download selected". A third, in a child process, serves a file
// and is killed in the middle of it.

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

#include "client/clientsupport.h"
#include "share/messageframe.h"
#include "support/windowfixture.h"

namespace {

const QString Loopback = QStringLiteral("127.0.0.1");

bool sameContent(const QString &a, const QString &b)
{
    // Sizes first, then 1 MiB chunks; a file that will not open counts as different, and two empty
    // files count as equal.
    QFile first(a);
    QFile second(b);
    if (!first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly))
        return false;
    if (first.size() != second.size())
        return false;
    while (!first.atEnd()) {
        if (first.read(1 << 20) != second.read(1 << 20))
            return false;
    }
    return true;
}

// The child process: shares one file and serves until it is killed.
int serveUntilKilled(int argc, char **argv)
{
    QApplication app(argc, argv);
    WindowFixture server;
    // argv[2] is the path the parent passes after "--serve".
    server.share({QString::fromLocal8Bit(argv[2])});
    // Exit code 1 when the file was not taken into the shares or the server could not listen; the
    // parent then sees the child end without "serving".
    if (server.access.sharedFiles().size() != 1 || !server.listen())
        return 1;
    // Flushed at once: the parent reads stdout through a pipe, where the line would otherwise wait
    // in the buffer.
    std::fputs("serving\n", stdout);
    std::fflush(stdout);
    return app.exec();
}

} // namespace

class ClientEndToEndTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void filesArriveWhole();
    void twoDownloadsAtOnce();
    void sharesChangeAfterListing();
    void peerDisappearsMidFile();

private:
    QString makeFile(const QString &name, qsizetype size, quint32 seed);
    // Shared by every test, holding the shared and saved folders made in initTestCase(); removed
    // with its contents when the test object goes.
    QTemporaryDir m_dir;
};

void ClientEndToEndTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QDir(m_dir.path()).mkdir(QStringLiteral("shared"));
    QDir(m_dir.path()).mkdir(QStringLiteral("saved"));
}

QString ClientEndToEndTest::makeFile(const QString &name, qsizetype size, quint32 seed)
{
    const QString path = m_dir.filePath(QStringLiteral("shared/") + name);
    QFile file(path);
    // On failure the path still comes back, with no file there, and the content checks fail later.
    if (file.open(QIODevice::WriteOnly))
        file.write(fileContent(size, seed));
    return path;
}

void ClientEndToEndTest::filesArriveWhole()
{
    // Sizes around segment edges: nothing, one byte, one exact segment, a segment and a byte, and
    // 64 full segments and a byte.
    const QList<QPair<QString, qsizetype>> files{
        {QStringLiteral("empty"), 0},
        {QStringLiteral("one byte"), 1},
        {QStringLiteral("one segment"), Protocol::SegmentSize},
        {QStringLiteral("one segment and a byte"), Protocol::SegmentSize + 1},
        {QStringLiteral("64 MiB and a byte"), 64 * Protocol::SegmentSize + 1},
    };
    QStringList paths;
    for (const auto &file : files)
        paths << makeFile(file.first, file.second, quint32(paths.size() + 20));

    WindowFixture server;
    server.share(paths);
    QCOMPARE(server.access.sharedFiles().size(), files.size());
    QVERIFY(server.listen());

    WindowFixture client(&server.answerer);
    QVERIFY(client.listFrom(Loopback, int(files.size())));
    for (int i = 0; i < files.size(); ++i) {
        const QString name = files.at(i).first;
        const QString saved = m_dir.filePath(QStringLiteral("saved/") + name);
        client.download(name, saved);
        // bar(i) is null until the download's row exists, so it is checked before its value.
        QTRY_VERIFY_WITH_TIMEOUT(client.bar(i) && client.bar(i)->value() == 100, 30000);
        QVERIFY2(sameContent(paths.at(i), saved), qPrintable(name));
        QCOMPARE(client.downloadsView()->topLevelItem(i)->text(0), name);
    }
    // Gives a late message box time to appear before none is required.
    QTest::qWait(200);
    QVERIFY2(client.boxes().isEmpty(), qPrintable(client.boxes().join(QLatin1Char('\n'))));
    QVERIFY(server.boxes().isEmpty());
}

void ClientEndToEndTest::twoDownloadsAtOnce()
{
    const QString big = makeFile(QStringLiteral("big"), 24 * Protocol::SegmentSize + 5, 31);
    const QString other = makeFile(QStringLiteral("other"), 16 * Protocol::SegmentSize + 9, 32);
    WindowFixture server;
    server.share({big, other});
    QVERIFY(server.listen());

    WindowFixture client(&server.answerer);
    QVERIFY(client.listFrom(Loopback, 2));
    const QString savedBig = m_dir.filePath(QStringLiteral("saved/big at once"));
    const QString savedOther = m_dir.filePath(QStringLiteral("saved/other at once"));
    // Both start before either can finish, so they run side by side; rows follow the order of
    // starting, with the save path in column 2.
    client.download(QStringLiteral("big"), savedBig);
    client.download(QStringLiteral("other"), savedOther);
    QCOMPARE(client.downloadsView()->topLevelItemCount(), 2);
    QCOMPARE(client.downloadsView()->topLevelItem(0)->text(2), savedBig);
    QCOMPARE(client.downloadsView()->topLevelItem(1)->text(2), savedOther);

    QTRY_VERIFY_WITH_TIMEOUT(client.bar(0)->value() == 100 && client.bar(1)->value() == 100, 30000);
    QVERIFY(sameContent(big, savedBig));
    QVERIFY(sameContent(other, savedOther));
    QVERIFY(client.boxes().isEmpty());
}

void ClientEndToEndTest::sharesChangeAfterListing()
{
    // The serving user adds a file after the listing: it goes to the top of
    // the list, so the listed id of "first" now names "added". The download
    // refuses it; after "Refresh" the same row brings the chosen file.
    const QString first = makeFile(QStringLiteral("first"), Protocol::SegmentSize + 3, 41);
    const QString added = makeFile(QStringLiteral("added"), 2 * Protocol::SegmentSize, 42);
    WindowFixture server;
    server.share({first});
    QVERIFY(server.listen());

    WindowFixture client(&server.answerer);
    QVERIFY(client.listFrom(Loopback, 1));
    server.share({added});
    QCOMPARE(server.access.sharedFiles().size(), 2);

    const QString saved = m_dir.filePath(QStringLiteral("saved/first"));
    client.download(QStringLiteral("first"), saved);
    QVERIFY(client.answerer.waitForBoxes(1));
    QTest::qWait(300);  // room for a second box
    QCOMPARE(client.boxes(),
             QStringList{QStringLiteral("Error|The peer's shared files have changed since they were "
                                        "listed; press Refresh and choose the file again.")});
    QVERIFY(!QFileInfo::exists(saved));
    // The refused download's bar is left at -1.
    QCOMPARE(client.bar(0)->value(), -1);

    client.pressRefresh();
    QVERIFY(client.waitForListing(2));
    // The retried download is the second row, so its bar is bar(1); the box from the refusal stays
    // the only one.
    client.download(QStringLiteral("first"), saved);
    QTRY_VERIFY_WITH_TIMEOUT(client.bar(1) && client.bar(1)->value() == 100, 30000);
    QVERIFY(sameContent(first, saved));
    QCOMPARE(client.boxes().size(), 1);
    QVERIFY(server.boxes().isEmpty());
}

void ClientEndToEndTest::peerDisappearsMidFile()
{
    // Large and sparse: the child needs a while to send it, and it costs
    // no disk until it arrives.
    const QString large = m_dir.filePath(QStringLiteral("shared/large"));
    {
        QFile file(large);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // 2048 segments of zeros; resize() extends the file without writing them.
        QVERIFY(file.resize(qint64(2048) * Protocol::SegmentSize));
    }
    QProcess peer;
    // The child's errors show in the test's output; its stdout stays readable here for the
    // "serving" line.
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve"), large});
    QVERIFY(peer.waitForStarted());
    QByteArray said;
    // Collects output across polls, since "serving" may come in pieces; stops early if the child
    // died, which the next check turns into a failure.
    QTRY_VERIFY_WITH_TIMEOUT((said += peer.readAllStandardOutput()).contains("serving")
                                 || peer.state() == QProcess::NotRunning, 10000);
    QCOMPARE(peer.state(), QProcess::Running);

    WindowFixture client;
    QVERIFY(client.listFrom(Loopback, 1));
    const QString saved = m_dir.filePath(QStringLiteral("saved/large"));
    client.download(QStringLiteral("large"), saved);
    // A bar above 0 means some of the file has arrived, so the kill lands in the middle of it.
    QTRY_VERIFY_WITH_TIMEOUT(client.bar(0) && client.bar(0)->value() > 0, 10000);
    peer.kill();
    QVERIFY(peer.waitForFinished());

    QVERIFY(client.answerer.waitForBoxes(1));
    QTest::qWait(1000);  // room for a second box
    const QStringList boxes = client.boxes();
    QCOMPARE(boxes.size(), 1);
    // Either text is accepted, depending on whether the kill cuts a packet or falls between two,
    // as in the reception tests' peerClosing rows.
    QVERIFY2(boxes.first() == QLatin1String("Error|Failed to read the response data.")
                 || boxes.first() == QLatin1String("Error|The peer closed the connection before "
                                                   "the download was complete."),
             qPrintable(boxes.first()));
    QVERIFY(client.bar(0)->value() < 100);
    QFile::remove(saved);
}

int main(int argc, char **argv)
{
    // The same executable is the child: started with "--serve" and a path, it serves that file
    // instead of running the tests.
    if (argc == 3 && qstrcmp(argv[1], "--serve") == 0)
        return serveUntilKilled(argc, argv);
    QApplication app(argc, argv);
    ClientEndToEndTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_clientendtoend.moc"
