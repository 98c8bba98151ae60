// The request server of the real window, through real loopback peers on the
// share port. Runs in a network namespace of its own (it listens on 11310).

#include <QAbstractButton>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <memory>
#include <vector>

#include "share/messageframe.h"
#include "share/workerthread.h"

#include "serving/patternbytes.h"
#include "serving/peer.h"
#include "support/tracelog.h"
#include "serving/uploadharness.h"
#include "support/windowfixture.h"

namespace {

QByteArray withLength(QByteArray bytes, quint32 length)
{
    qToLittleEndian(length, bytes.data());
    return bytes;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
           && file.write(content) == content.size();
}

} // namespace

class RequestServerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void listRequestWhole();
    void listReplyFollowsSharesList();
    void acceptedRequests_data();
    void acceptedRequests();
    void requestInPiecesIsTraced();
    void refusedRequests_data();
    void refusedRequests();
    void tricklingPeerRefused_data();
    void tricklingPeerRefused();
    void requestInTimelyPieces_data();
    void requestInTimelyPieces();
    void twoRequestsInOneReadGetOneReply();
    void twoPeersAtOnce();
    void fileIdRange();
    void bytesAfterFileRequestNeverRead();
    void uploadErrorReachesBox();
    void tracedAtTheSamePoints_data();
    void tracedAtTheSamePoints();
    void badPeersHoldUpNobody_data();
    void badPeersHoldUpNobody();
    void uploadFailuresShareOneBox();
    void uploadFailureFloodCountedInOneBox();
    void unreadRepliesNotPiledUp();
    void uploadsBounded_data();
    void uploadsBounded();
    void idleConnectionsClosed();
    void connectionsPerAddressBounded();

private:
    void share(const QString &path) { fixture->share({path}); }
    QByteArray shareManyLongNames();
    QString shareLargeFile();
    int servedConnections() const;

    QTemporaryDir dir;
    std::unique_ptr<TraceLog> traceLog;
    // Never shown: the request server needs no screen.
    std::unique_ptr<WindowFixture> fixture;
};

void RequestServerTest::initTestCase()
{
    // The debug trace, as the window and the workers write it.
    traceLog = std::make_unique<TraceLog>();
}

void RequestServerTest::init()
{
    QTest::failOnWarning(QRegularExpression(QStringLiteral("QObject|QSocketNotifier|QIODevice|"
                                                           "QThread|QTimer|[Tt]hread")));
    QVERIFY(dir.isValid());
    fixture = std::make_unique<WindowFixture>(WindowFixture::Hidden);
    QVERIFY(fixture->listen());
    traceLog->take();
}

void RequestServerTest::cleanup()
{
    fixture.reset();
}

void RequestServerTest::listRequestWhole()
{
    Peer peer;
    QVERIFY(peer.connected());
    peer.send(Protocol::listRequest());
    QVERIFY(peer.waitForBytes(18));
    QCOMPARE(peer.received.toHex(' '),
             QByteArray("12 00 00 00 56 45 4c 4d 41 52 4b 57 54 00 4c 49 53 54"));

    // The connection stays open and serves the next request.
    peer.send(Protocol::listRequest());
    QVERIFY(peer.waitForBytes(36));
    QCOMPARE(peer.received.size(), 36);
    QVERIFY(peer.connected());
}

void RequestServerTest::listReplyFollowsSharesList()
{
    const QString first = dir.filePath(QStringLiteral("first.bin"));
    const QString greek = dir.filePath(QStringLiteral("\u03a9mega caf\u00e9.txt"));
    const QString vanishing = dir.filePath(QStringLiteral("vanishing.txt"));
    QVERIFY(writeFile(first, "12345"));
    QVERIFY(writeFile(greek, QByteArray(2048, 'g')));
    QVERIFY(writeFile(vanishing, QByteArray(100, 'v')));
    share(first);
    share(greek);
    share(vanishing);
    QCOMPARE(fixture->access.sharedFiles().size(), 3);

    // Sizes are those at reply time, not those of the moment of adding.
    QVERIFY(QFile::remove(vanishing));
    QVERIFY(writeFile(first, "1234567"));

    Peer peer;
    peer.send(Protocol::listRequest());
    const QByteArray expected = Protocol::listReply({
        {0, 0, "vanishing.txt"},
        {1, 2048, "?mega caf\xe9.txt"},
        {2, 7, "first.bin"},
    });
    QVERIFY(peer.waitForBytes(expected.size()));
    QCOMPARE(peer.received.toHex(' '), expected.toHex(' '));
}

void RequestServerTest::acceptedRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QByteArray anySeparator = Protocol::listRequest();
    anySeparator[13] = '\xff';

    QTest::newRow("length 17") << Protocol::listRequest();
    QTest::newRow("length 0, collected to 18") << withLength(Protocol::listRequest(), 0);
    QTest::newRow("any byte 13") << anySeparator;
    QTest::newRow("length 1024, all sent")
        << withLength(Protocol::listRequest(), 1024) + QByteArray(1024 - 18, 'x');
}

void RequestServerTest::acceptedRequests()
{
    QFETCH(QByteArray, request);
    Peer peer;
    peer.send(request);
    QVERIFY(peer.waitForBytes(18));
    QCOMPARE(peer.received, Protocol::listReply({}));
    QVERIFY(peer.connected());
}

void RequestServerTest::requestInPiecesIsTraced()
{
    Peer peer;
    const QByteArray request = Protocol::listRequest();
    peer.send(request.first(17));
    peer.sendLater(request.mid(17), 300);
    QVERIFY(peer.waitForBytes(18));
    QCOMPARE(peer.received, Protocol::listReply({}));

    const QStringList trace = traceLog->take();
    const QStringList expected{QStringLiteral("Server read..."), QStringLiteral("datasize: 17"),
                               QStringLiteral("Data size 17"), QStringLiteral("sSocket size: 0"),
                               QStringLiteral("Data size 18")};
    QCOMPARE(trace, expected);
}

void RequestServerTest::refusedRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("waitsForMore");  // refused only after a wait that brings nothing
    const QByteArray list = Protocol::listRequest();
    auto changed = [&list](int at, const char *bytes) {
        return QByteArray(list).replace(at, qsizetype(qstrlen(bytes)), bytes);
    };

    QTest::newRow("three bytes, then nothing") << list.first(3) << true;
    QTest::newRow("17 bytes, then nothing") << list.first(17) << true;
    QTest::newRow("wrong first piece of the magic") << changed(4, "VELMAX") << false;
    QTest::newRow("wrong second piece of the magic") << changed(10, "KWX") << false;
    QTest::newRow("lower-case command") << changed(14, "list") << false;
    QTest::newRow("HASH") << changed(14, "HASH") << false;
    QTest::newRow("length 0 and a short head") << withLength(list, 0).first(17) << true;
    // Whole and well formed apart from its length: refused without the
    // server collecting what the length names.
    QTest::newRow("length above the bound, all sent")
        << withLength(list, 1025) + QByteArray(1025 - 18, 'x') << false;
    QTest::newRow("length above the bound, head only") << withLength(list, 1025) << false;
    QTest::newRow("length 4 GiB") << withLength(list, 0xffffffff) << false;
    QTest::newRow("FILE without its id") << Protocol::fileRequest(0).first(18) << true;
    QTest::newRow("FILE with an empty shares list") << Protocol::fileRequest(0) << false;
}

void RequestServerTest::refusedRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, waitsForMore);
    Peer peer;
    QElapsedTimer timer;
    timer.start();
    peer.send(request);
    QVERIFY(peer.waitForClose());
    const qint64 elapsed = timer.elapsed();
    QCOMPARE(peer.received, QByteArray());
    QCOMPARE(fixture->answerer.boxes().size(), 0);

    // A request cut off is given a second to go on; one that can never be
    // answered is closed without that wait.
    if (waitsForMore)
        QVERIFY2(elapsed >= 900, qPrintable(QStringLiteral("closed after %1 ms").arg(elapsed)));
    else
        QVERIFY2(elapsed < 600, qPrintable(QStringLiteral("closed after %1 ms").arg(elapsed)));
}

void RequestServerTest::tricklingPeerRefused_data()
{
    QTest::addColumn<QByteArray>("atOnce");
    QTest::addColumn<QByteArray>("trickled");
    const QByteArray request = withLength(Protocol::listRequest(), 1024) + QByteArray(1024 - 18, 'x');
    QTest::newRow("head at once, then a byte every 800 ms") << request.first(18) << request.mid(18);
    QTest::newRow("a byte every 800 ms from the first") << QByteArray() << request;
}

void RequestServerTest::tricklingPeerRefused()
{
    // Each byte comes within the second that one wait allows; sent whole,
    // the request would take 13 minutes, all of them with the window frozen.
    QFETCH(QByteArray, atOnce);
    QFETCH(QByteArray, trickled);
    Peer peer;
    QVERIFY(peer.connected());
    QElapsedTimer timer;
    timer.start();
    if (!atOnce.isEmpty())
        peer.send(atOnce);
    peer.trickle(trickled, 800);
    QVERIFY(peer.waitForClose(30000));
    const qint64 elapsed = timer.elapsed();
    QCOMPARE(peer.received, QByteArray());
    QCOMPARE(fixture->answerer.boxes().size(), 0);
    QVERIFY2(elapsed >= 4500 && elapsed < 8000,
             qPrintable(QStringLiteral("closed after %1 ms").arg(elapsed)));

    // The window serves the next peer as usual.
    Peer next;
    next.send(Protocol::listRequest());
    QVERIFY(next.waitForBytes(18));
    QCOMPARE(next.received, Protocol::listReply({}));
}

void RequestServerTest::requestInTimelyPieces_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("pieces");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray content("shared");
    const QByteArray list = Protocol::listReply({{0, quint64(content.size()), "x"}});
    QTest::newRow("LIST in six pieces") << Protocol::listRequest() << 6 << list;
    QTest::newRow("length 1024 in five pieces")
        << withLength(Protocol::listRequest(), 1024) + QByteArray(1024 - 18, 'x') << 5 << list;
    QTest::newRow("FILE in four pieces")
        << Protocol::fileRequest(0) << 4
        << Protocol::filePacket(quint64(content.size()), "x", 1,
                                QCryptographicHash::hash(content, QCryptographicHash::Sha1),
                                content);
}

void RequestServerTest::requestInTimelyPieces()
{
    // Pieces 700 ms apart: every wait brings bytes and the last piece
    // comes well within the time one request may take.
    QFETCH(QByteArray, request);
    QFETCH(int, pieces);
    QFETCH(QByteArray, expected);
    const QString path = dir.filePath(QStringLiteral("x"));
    QVERIFY(writeFile(path, "shared"));
    share(path);

    Peer peer;
    QVERIFY(peer.connected());
    const qsizetype step = (request.size() + pieces - 1) / pieces;
    peer.send(request.first(step));
    for (int i = 1; i < pieces; ++i)
        peer.sendLater(request.mid(i * step, step), 700 * i);
    QVERIFY(peer.waitForBytes(expected.size(), 20000));
    QCOMPARE(peer.received, expected);
    QCOMPARE(fixture->answerer.boxes().size(), 0);
}

void RequestServerTest::twoRequestsInOneReadGetOneReply()
{
    Peer peer;
    peer.send(Protocol::listRequest() + Protocol::listRequest());
    QVERIFY(peer.waitForBytes(18));

    // A reply to the second request would come before the reply to this
    // third one, which lists the file shared in between.
    const QString path = dir.filePath(QStringLiteral("x"));
    QVERIFY(writeFile(path, "x"));
    share(path);
    peer.send(Protocol::listRequest());
    const QByteArray expected = Protocol::listReply({}) + Protocol::listReply({{0, 1, "x"}});
    QVERIFY(peer.waitForBytes(expected.size()));
    QCOMPARE(peer.received, expected);
}

void RequestServerTest::twoPeersAtOnce()
{
    const QString path = dir.filePath(QStringLiteral("x"));
    QVERIFY(writeFile(path, "x"));
    share(path);

    Peer slow;
    Peer quick;
    QVERIFY(slow.connected() && quick.connected());
    slow.send(Protocol::listRequest().first(10));
    quick.send(Protocol::listRequest());
    slow.sendLater(Protocol::listRequest().mid(10), 200);

    const QByteArray expected = Protocol::listReply({{0, 1, "x"}});
    QVERIFY(quick.waitForBytes(expected.size()));
    QVERIFY(slow.waitForBytes(expected.size()));
    QCOMPARE(quick.received, expected);
    QCOMPARE(slow.received, expected);
}

void RequestServerTest::fileIdRange()
{
    const QString older = dir.filePath(QStringLiteral("older"));
    const QString newer = dir.filePath(QStringLiteral("newer"));
    const QByteArray olderContent = patternBytes(1048576 + 10, 1);
    QVERIFY(writeFile(older, olderContent));
    QVERIFY(writeFile(newer, "newer"));
    share(older);
    share(newer);  // now row 0; "older" is id 1

    Peer beyond;
    beyond.send(Protocol::fileRequest(2));
    QVERIFY(beyond.waitForClose());
    QCOMPARE(beyond.received, QByteArray());

    Peer last;
    last.send(Protocol::fileRequest(1));
    QVERIFY(last.waitForClose());
    const QList<SeenPacket> packets = splitPackets(last.received);
    QCOMPARE(packets.size(), 2);
    QCOMPARE(packets.at(0).name, QByteArray("older"));
    QCOMPARE(packets.at(0).segment + packets.at(1).segment, olderContent);
    QCOMPARE(fixture->answerer.boxes().size(), 0);
}

void RequestServerTest::bytesAfterFileRequestNeverRead()
{
    const QString path = dir.filePath(QStringLiteral("served"));
    const QByteArray content = patternBytes(3 * 1048576 + 1, 2);
    QVERIFY(writeFile(path, content));
    share(path);

    Peer peer;
    peer.send(Protocol::fileRequest(0) + Protocol::listRequest());
    QVERIFY(peer.waitForBytes(1));
    peer.send(Protocol::listRequest());
    QVERIFY(peer.waitForClose());

    QByteArray rest;
    const QList<SeenPacket> packets = splitPackets(peer.received, &rest);
    QCOMPARE(rest, QByteArray());
    QCOMPARE(packets.size(), 4);
    QByteArray whole;
    for (const SeenPacket &packet : packets) {
        QCOMPARE(packet.digest, QCryptographicHash::hash(packet.segment, QCryptographicHash::Sha1));
        whole += packet.segment;
    }
    QCOMPARE(whole, content);
    QCOMPARE(traceLog->take().count(QStringLiteral("Server read...")), 1);
}

void RequestServerTest::uploadErrorReachesBox()
{
    const QString path = dir.filePath(QStringLiteral("removed later"));
    QVERIFY(writeFile(path, "soon gone"));
    share(path);
    QVERIFY(QFile::remove(path));

    Peer peer;
    peer.send(Protocol::fileRequest(0));
    QVERIFY(peer.waitForClose());
    QCOMPARE(peer.received, QByteArray());
    QVERIFY(fixture->answerer.waitForBoxes(1));
    const SeenBox box = fixture->answerer.boxes().first();
    QCOMPARE(box.title, QStringLiteral("Error"));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QVERIFY2(box.text.startsWith(QStringLiteral("Cannot send the shared file ") + path),
             qPrintable(box.text));
}

void RequestServerTest::tracedAtTheSamePoints_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("thenLeaves");  // the peer closes instead of going quiet
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QStringList>("expected");

    const QByteArray list = Protocol::listRequest();
    const QString read = QStringLiteral("Server read...");
    const QString socketSize = QStringLiteral("sSocket size: 0");
    QTest::newRow("LIST whole")
        << list << false << true
        << QStringList{read, "datasize: 17", "Data size 18", socketSize, "Data size 18"};
    QTest::newRow("17 bytes, then nothing")
        << list.first(17) << false << false
        << QStringList{read, "datasize: 17", "Data size 17", socketSize, "Data size 17"};
    QTest::newRow("17 bytes, then the peer leaves")
        << list.first(17) << true << false
        << QStringList{read, "datasize: 17", "Data size 17", socketSize, "Data size 17"};
    QTest::newRow("three bytes, then nothing") << list.first(3) << false << false
                                               << QStringList{read};
    QTest::newRow("three bytes, then the peer leaves") << list.first(3) << true << false
                                                       << QStringList{read};
    QTest::newRow("length above the bound")
        << withLength(list, 1025) << false << false
        << QStringList{read, "datasize: 1025", "Data size 18", socketSize};
    QTest::newRow("FILE without its id")
        << Protocol::fileRequest(0).first(18) << false << false
        << QStringList{read, "datasize: 18", "Data size 18", socketSize, "Data size 18"};
    QTest::newRow("wrong magic")
        << QByteArray(list).replace(4, 3, "XXX") << false << false
        << QStringList{read, "datasize: 17", "Data size 18", socketSize, "Data size 18"};
}

void RequestServerTest::tracedAtTheSamePoints()
{
    // The lines of one request, whether it is answered, refused at once, or
    // given up on because its peer goes quiet or away.
    QFETCH(QByteArray, request);
    QFETCH(bool, thenLeaves);
    QFETCH(bool, answered);
    QFETCH(QStringList, expected);

    Peer peer;
    QVERIFY(peer.connected());
    peer.send(request);
    if (answered) {
        QVERIFY(peer.waitForBytes(18));
        QCOMPARE(peer.received, Protocol::listReply({}));
    } else if (thenLeaves) {
        QVERIFY(QTest::qWaitFor([&] { return traceLog->contains(QStringLiteral("Server read...")); }));
        peer.leave();
    } else {
        QVERIFY(peer.waitForClose());
        QCOMPARE(peer.received, QByteArray());
    }
    QVERIFY2(QTest::qWaitFor([&] { return traceLog->lines().size() >= expected.size(); }),
             qPrintable(traceLog->lines().join(QLatin1Char('|'))));
    // An answered request leaves nothing running that could add a line
    // later, after a step of quiet.
    if (answered)
        QTest::qWait(1200);
    QCOMPARE(traceLog->take(), expected);
    QCOMPARE(fixture->answerer.boxes().size(), 0);
}

void RequestServerTest::badPeersHoldUpNobody_data()
{
    QTest::addColumn<QByteArray>("atOnce");
    QTest::addColumn<QByteArray>("trickled");
    const QByteArray list = Protocol::listRequest();
    QTest::newRow("three bytes, then silence") << list.first(3) << QByteArray();
    QTest::newRow("ten bytes of a LIST, then silence") << list.first(10) << QByteArray();
    QTest::newRow("FILE head without its id, then silence")
        << Protocol::fileRequest(0).first(18) << QByteArray();
    // Every byte within the step, so each of these may take 5 s in all.
    const QByteArray longRequest = withLength(list, 1024) + QByteArray(1024 - 18, 'x');
    QTest::newRow("trickling a long request") << longRequest.first(18) << longRequest.mid(18);
    QTest::newRow("trickling from the first byte") << QByteArray() << longRequest;
}

void RequestServerTest::badPeersHoldUpNobody()
{
    QFETCH(QByteArray, atOnce);
    QFETCH(QByteArray, trickled);
    const QString path = dir.filePath(QStringLiteral("x"));
    QVERIFY(writeFile(path, "x"));
    share(path);

    // The window's pulse: a timer of its thread, as a repaint would be.
    int ticks = 0;
    QTimer pulse;
    pulse.setInterval(10);
    connect(&pulse, &QTimer::timeout, this, [&ticks] { ++ticks; });
    pulse.start();

    constexpr int BadPeers = 8;
    std::vector<std::unique_ptr<Peer>> bad;
    for (int i = 0; i < BadPeers; ++i) {
        bad.push_back(std::make_unique<Peer>());
        QVERIFY(bad.back()->connected());
        if (!atOnce.isEmpty())
            bad.back()->send(atOnce);
        if (!trickled.isEmpty())
            bad.back()->trickle(trickled, 300);
    }
    // Every bad peer's request is under way.
    QVERIFY(QTest::qWaitFor([&] {
        return traceLog->lines().count(QStringLiteral("Server read...")) >= BadPeers;
    }));
    const int ticksBefore = ticks;
    QTest::qWait(100);
    QVERIFY2(ticks > ticksBefore, "the window's event loop stood still");
    for (const auto &peer : bad)
        QVERIFY2(peer->stillOpen(), "a bad peer was refused before its time");

    // A good peer is answered while all of them still wait for bytes.
    Peer good;
    good.send(Protocol::listRequest());
    const QByteArray expected = Protocol::listReply({{0, 1, "x"}});
    QVERIFY(good.waitForBytes(expected.size()));
    QCOMPARE(good.received, expected);
    for (const auto &peer : bad)
        QVERIFY2(peer->stillOpen(), "a bad peer was dealt with before the good one");
    // The good peer's connection serves its next request as before.
    good.send(Protocol::listRequest());
    QVERIFY(good.waitForBytes(2 * expected.size()));
    QVERIFY(good.stillOpen());

    // The bad peers are refused as before: closed, unanswered, no box.
    for (const auto &peer : bad) {
        QVERIFY(peer->waitForClose(15000));
        QCOMPARE(peer->received, QByteArray());
    }
    QCOMPARE(fixture->answerer.boxes().size(), 0);
}

void RequestServerTest::uploadFailuresShareOneBox()
{
    // Large enough that an upload is still running when its peer resets.
    const QString path = dir.filePath(QStringLiteral("large"));
    QVERIFY(writeFile(path, patternBytes(32 * 1048576, 3)));
    share(path);
    // Boxes stay open here until the test closes them.
    fixture->answerer.stopAnswering();
    // Boxes that each ran a loop of their own would hold this test inside
    // the first one for ever: close them all after a while, so that it fails
    // instead.
    QTimer::singleShot(30000, &fixture->window, [this] {
        for (QMessageBox *box : fixture->window.findChildren<QMessageBox *>())
            box->done(QMessageBox::Ok);
    });

    auto openBoxes = [this] {
        QList<QMessageBox *> open;
        for (QMessageBox *box : fixture->window.findChildren<QMessageBox *>())
            if (box->isVisible())
                open << box;
        return open;
    };
    auto failUpload = [] {
        Peer peer;
        peer.send(Protocol::fileRequest(0));
        if (!peer.waitForFirstByte())
            return false;
        peer.reset();
        return true;
    };
    auto isUploadFailure = [](const QString &text) {
        return text.startsWith(QStringLiteral("Socket error: "))
               || text.startsWith(QStringLiteral("Error writing data to server socket: "));
    };

    QVERIFY(failUpload());
    QVERIFY(QTest::qWaitFor([&] { return openBoxes().size() == 1; }));
    QPointer<QMessageBox> box = openBoxes().first();
    QCOMPARE(box->windowTitle(), QStringLiteral("Error"));
    QCOMPARE(box->icon(), QMessageBox::Critical);
    QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box->textFormat(), Qt::PlainText);
    QVERIFY(!box->isModal());
    QCOMPARE(box->parentWidget(), &fixture->window);
    const QString first = box->text();
    QVERIFY2(isUploadFailure(first), qPrintable(first));
    QCOMPARE(box->informativeText(), QString());

    // More failures while it is open: counted in it and listed, one box.
    for (int i = 0; i < 3; ++i)
        QVERIFY(failUpload());
    QVERIFY2(QTest::qWaitFor([&] {
        return box && box->informativeText()
                          == QStringLiteral("3 more uploads failed while this box was open.");
    }), qPrintable(box ? box->informativeText() : QStringLiteral("box gone")));
    QCOMPARE(openBoxes().size(), 1);
    QCOMPARE(box->text(), first);
    const QStringList listed = box->detailedText().split(QLatin1Char('\n'));
    QCOMPARE(listed.size(), 4);
    QCOMPARE(listed.first(), first);
    for (const QString &text : listed)
        QVERIFY2(isUploadFailure(text), qPrintable(text));
    auto *informative = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
    QVERIFY(informative);
    QCOMPARE(informative->textFormat(), Qt::PlainText);

    // Closed, the next failure opens a box of its own.
    box->button(QMessageBox::Ok)->click();
    QVERIFY(QTest::qWaitFor([&] { return !box && openBoxes().isEmpty(); }));
    QVERIFY(failUpload());
    QVERIFY(QTest::qWaitFor([&] { return openBoxes().size() == 1; }));
    QMessageBox *next = openBoxes().first();
    QVERIFY2(isUploadFailure(next->text()), qPrintable(next->text()));
    QTest::qWait(300);
    QCOMPARE(next->informativeText(), QString());
    QCOMPARE(openBoxes().size(), 1);
}

void RequestServerTest::uploadFailureFloodCountedInOneBox()
{
    // A shared file that is gone fails every upload at once: a cheap way
    // for a peer to make many failures.
    const QString path = dir.filePath(QStringLiteral("gone"));
    QVERIFY(writeFile(path, "gone"));
    share(path);
    QVERIFY(QFile::remove(path));
    fixture->answerer.stopAnswering();

    constexpr int Failures = 1003;
    constexpr int AtOnce = 50;
    // From four addresses, each batch's threads gone before the next: no
    // address ever asks for more uploads at once than it may have.
    const char *const from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    for (int done = 0; done < Failures; done += AtOnce) {
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = done; i < qMin(done + AtOnce, Failures); ++i) {
            peers.push_back(std::make_unique<Peer>(from[i % 4]));
            peers.back()->send(Protocol::fileRequest(0));
        }
        for (const auto &peer : peers)
            QVERIFY(peer->waitForClose());
        QVERIFY(QTest::qWaitFor([] { return WorkerThread::alive() == 0; }));
    }

    QList<QMessageBox *> boxes;
    QVERIFY(QTest::qWaitFor([&] {
        boxes = fixture->window.findChildren<QMessageBox *>();
        return boxes.size() == 1
               && boxes.first()->informativeText()
                      == QStringLiteral("%1 more uploads failed while this box was open.")
                             .arg(Failures - 1);
    }, 30000));
    QMessageBox *box = boxes.first();
    const QString failure = QStringLiteral("Cannot send the shared file ");
    QVERIFY2(box->text().startsWith(failure + QDir::toNativeSeparators(path)),
             qPrintable(box->text()));
    // The details name the first thousand; the count covers the rest.
    const QStringList listed = box->detailedText().split(QLatin1Char('\n'));
    QCOMPARE(listed.size(), 1001);
    QCOMPARE(listed.count(box->text()), 1000);
    QCOMPARE(listed.last(), QStringLiteral("... and 3 more."));
}

// Shares 300 files with long names, and returns the listing that lists them:
// tens of KiB, so that a peer that asks and never reads soon fills what the
// system holds for its connection.
QByteArray RequestServerTest::shareManyLongNames()
{
    constexpr int Files = 300;
    for (int batch = 0; batch < Files; batch += 100) {
        // A hundred at a time: the dialog's field takes 32767 characters.
        QStringList paths;
        for (int i = batch; i < batch + 100; ++i) {
            paths << dir.filePath(QStringLiteral("%1-").arg(i, 3, 10, QLatin1Char('0'))
                                  + QString(200, QLatin1Char('n')));
            if (!writeFile(paths.last(), "x"))
                return {};
        }
        fixture->share(paths);
    }
    QList<Protocol::ListEntry> entries;
    const QList<QFile *> &shared = fixture->access.sharedFiles();
    for (qsizetype i = 0; i < shared.size(); ++i)
        entries.append({quint32(i), 1, QFileInfo(shared.at(i)->fileName()).fileName().toLatin1()});
    return shared.size() == Files ? Protocol::listReply(entries) : QByteArray();
}

// Shares a file far larger than what a peer that never reads lets through,
// so that its uploads stay under way; sparse, so it costs no disk.
QString RequestServerTest::shareLargeFile()
{
    const QString path = dir.filePath(QStringLiteral("large"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || !file.resize(32 * 1048576))
        return {};
    file.close();
    share(path);
    return path;
}

// Connections that the window serves now (uploads have taken theirs away).
int RequestServerTest::servedConnections() const
{
    return int(fixture->access.server()->findChildren<QTcpSocket *>().size());
}

void RequestServerTest::unreadRepliesNotPiledUp()
{
    const QByteArray reply = shareManyLongNames();
    QVERIFY(!reply.isEmpty());

    // A peer that asks again and again and reads nothing: each request
    // arrives on its own, after the window has taken the one before.
    Peer flood("127.0.0.2", 16 * 1024);
    QVERIFY(flood.connected());
    constexpr int Requests = 200;
    int taken = 0;
    for (int i = 1; i <= Requests; ++i) {
        flood.send(Protocol::listRequest());
        QVERIFY(QTest::qWaitFor([&] {
            taken += int(traceLog->take().count(QStringLiteral("Server read...")));
            return taken >= i;
        }));
    }
    // The connection holds at most one reply that its peer has not taken.
    QCOMPARE(servedConnections(), 1);
    QPointer<QTcpSocket> served = fixture->access.server()->findChildren<QTcpSocket *>().first();
    QVERIFY2(served->bytesToWrite() <= reply.size(),
             qPrintable(QStringLiteral("%1 bytes held").arg(served->bytesToWrite())));

    // Another address is answered meanwhile.
    Peer other("127.0.0.3");
    other.send(Protocol::listRequest());
    QVERIFY(other.waitForBytes(reply.size()));
    QCOMPARE(other.received, reply);

    // Once the peer reads, it gets whole replies, each of them exact; the
    // requests that came while a reply waited got none.
    QVERIFY(QTest::qWaitFor([&] {
        const qsizetype before = flood.received.size();
        QTest::qWait(300);
        return flood.stillOpen() && flood.received.size() == before && served
               && served->bytesToWrite() == 0;
    }, 20000));
    const qsizetype replies = flood.received.size() / reply.size();
    QVERIFY2(replies >= 1 && replies < Requests, qPrintable(QString::number(replies)));
    QCOMPARE(flood.received, reply.repeated(replies));

    // The connection stays, and answers a peer that reads.
    flood.send(Protocol::listRequest());
    QVERIFY(flood.waitForBytes((replies + 1) * reply.size()));
    QCOMPARE(flood.received, reply.repeated(replies + 1));
    QVERIFY(flood.stillOpen());
    QCOMPARE(fixture->answerer.boxes().size(), 0);
}

void RequestServerTest::uploadsBounded_data()
{
    QTest::addColumn<QStringList>("held");  // one upload each, held by a peer that never reads
    QTest::addColumn<QString>("refusedFrom");
    QTest::addColumn<QString>("servedFrom");  // also served meanwhile; empty for none

    auto times = [](int count, const QString &address) {
        QStringList addresses;
        for (int i = 0; i < count; ++i)
            addresses << address;
        return addresses;
    };
    QTest::newRow("16 from one address")
        << times(16, "127.0.0.2") << "127.0.0.2" << "127.0.0.3";
    QTest::newRow("64 in all")
        << times(16, "127.0.0.2") + times(16, "127.0.0.3") + times(16, "127.0.0.4")
               + times(16, "127.0.0.5")
        << "127.0.0.6" << QString();
}

void RequestServerTest::uploadsBounded()
{
    QFETCH(QStringList, held);
    QFETCH(QString, refusedFrom);
    QFETCH(QString, servedFrom);
    QVERIFY(!shareLargeFile().isEmpty());

    std::vector<std::unique_ptr<Peer>> uploads;
    auto upload = [&uploads](const QString &from) {
        uploads.push_back(std::make_unique<Peer>(qPrintable(from), 16 * 1024));
        uploads.back()->send(Protocol::fileRequest(0));
        return uploads.back().get();
    };
    for (const QString &from : held)
        QVERIFY(upload(from)->waitForFirstByte());
    QCOMPARE(WorkerThread::alive(), int(held.size()));

    // One more is refused as a bad request is: closed, nothing sent, no box.
    Peer *refused = upload(refusedFrom);
    QVERIFY(refused->waitForClose());
    QCOMPARE(refused->received, QByteArray());
    QVERIFY(traceLog->lines().filter(QStringLiteral("Upload refused: ")).size() == 1);
    if (!servedFrom.isEmpty())
        QVERIFY(upload(servedFrom)->waitForFirstByte());
    QCOMPARE(fixture->answerer.boxes().size(), 0);

    // An upload's place is free again once its thread is gone.
    const int running = WorkerThread::alive();
    uploads.front()->leave();
    QVERIFY(QTest::qWaitFor([&] { return WorkerThread::alive() == running - 1; }));
    QVERIFY(upload(refusedFrom)->waitForFirstByte());

    uploads.clear();
    QVERIFY(QTest::qWaitFor([] { return WorkerThread::alive() == 0; }, 60000));
}

void RequestServerTest::idleConnectionsClosed()
{
    const QByteArray reply = shareManyLongNames();
    QVERIFY(!reply.isEmpty());
    QElapsedTimer clock;
    clock.start();

    // One says nothing at all; one is answered now and again 10 s later;
    // one asks until the window holds a reply that it never takes.
    Peer silent("127.0.0.2");
    Peer answered("127.0.0.3");
    Peer unread("127.0.0.4", 16 * 1024);
    QVERIFY(silent.connected() && answered.connected() && unread.connected());
    QVERIFY(QTest::qWaitFor([&] { return servedConnections() == 3; }));
    answered.send(Protocol::listRequest());
    QVERIFY(answered.waitForBytes(reply.size()));
    QPointer<QTcpSocket> stuck;
    QVERIFY(QTest::qWaitFor([&] {
        unread.send(Protocol::listRequest());
        QTest::qWait(5);
        for (QTcpSocket *served : fixture->access.server()->findChildren<QTcpSocket *>())
            if (served->bytesToWrite() > 0)
                stuck = served;
        return !stuck.isNull();
    }));
    QTest::qWait(10000);
    answered.send(Protocol::listRequest());
    QVERIFY(answered.waitForBytes(2 * reply.size()));

    // 30 s after being accepted, or after its last answer went out, a
    // connection without a request is closed; the reply that was never
    // taken goes with it.
    QVERIFY(silent.waitForClose(40000));
    const qint64 silentClosed = clock.elapsed();
    QVERIFY2(silentClosed >= 28000, qPrintable(QString::number(silentClosed)));
    QVERIFY(QTest::qWaitFor([&] { return stuck.isNull(); }, 10000));
    QVERIFY(answered.stillOpen());
    QVERIFY(answered.waitForClose(30000));
    const qint64 answeredClosed = clock.elapsed();
    QVERIFY2(answeredClosed >= 37000, qPrintable(QString::number(answeredClosed)));
    QCOMPARE(answered.received, reply + reply);
    QVERIFY(QTest::qWaitFor([&] { return servedConnections() == 0; }));
    QCOMPARE(fixture->answerer.boxes().size(), 0);
}

void RequestServerTest::connectionsPerAddressBounded()
{
    QVERIFY(!shareLargeFile().isEmpty());
    // An upload counts among the uploads, not among these connections.
    Peer upload("127.0.0.2", 16 * 1024);
    upload.send(Protocol::fileRequest(0));
    QVERIFY(upload.waitForFirstByte());

    std::vector<std::unique_ptr<Peer>> idle;
    for (int i = 0; i < 64; ++i) {
        idle.push_back(std::make_unique<Peer>("127.0.0.2"));
        QVERIFY(idle.back()->connected());
    }
    // One more from that address is closed at once.
    Peer beyond("127.0.0.2");
    QVERIFY(beyond.waitForClose(5000));
    QCOMPARE(beyond.received, QByteArray());
    for (const auto &peer : idle)
        QVERIFY(peer->stillOpen());

    // Another address is served as usual.
    const QByteArray reply = Protocol::listReply({{0, 32 * 1048576, "large"}});
    Peer other("127.0.0.3");
    other.send(Protocol::listRequest());
    QVERIFY(other.waitForBytes(reply.size()));
    QCOMPARE(other.received, reply);

    // A place is free again once the window has let a connection go.
    idle.front()->leave();
    QVERIFY(QTest::qWaitFor([&] { return servedConnections() == 64; }));
    Peer next("127.0.0.2");
    next.send(Protocol::listRequest());
    QVERIFY(next.waitForBytes(reply.size()));
    QCOMPARE(next.received, reply);
    QVERIFY(next.stillOpen());
}

QTEST_MAIN(RequestServerTest)
#include "tst_requestserver.moc"
