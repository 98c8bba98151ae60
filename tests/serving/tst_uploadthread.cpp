// The upload worker on real loopback connections and real files: every
// packet checked field by field against the file, against a digest
// computed here, and the worker's end (one finished(), thread, worker and
// connection gone) checked in every case.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include "share/uploadthread.h"
#include "serving/patternbytes.h"
#include "serving/uploadharness.h"

namespace {

enum class Leaving { Closes, Resets, FallsSilent };

QByteArray sha1(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1);
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
           && file.write(content) == content.size();
}

const QByteArray FileHead("VELMARKWT\0FILE", 14);
const QByteArray HashHead("VELMARKWT\0HASH", 14);

// The whole stream of one upload of `content` under `name`.
void verifyWholeUpload(const QByteArray &stream, const QByteArray &content, const QByteArray &name)
{
    QByteArray rest;
    const QList<SeenPacket> packets = splitPackets(stream, &rest);
    QVERIFY2(rest.isEmpty(), "bytes beyond the last whole packet");

    const quint32 segments = quint32((content.size() + 1048575) / 1048576);
    QCOMPARE(packets.size(), qMax<qsizetype>(1, segments));

    const SeenPacket &first = packets.at(0);
    QCOMPARE(first.command, FileHead);
    QCOMPARE(first.fileSize, quint64(content.size()));
    QCOMPARE(first.name, name);
    QCOMPARE(first.segmentCount, segments);
    QCOMPARE(first.segment, content.first(qMin<qsizetype>(content.size(), 1048576)));
    QCOMPARE(first.digest, sha1(first.segment));
    QCOMPARE(qsizetype(first.length), 54 + name.size() + first.segment.size());

    for (qsizetype i = 1; i < packets.size(); ++i) {
        const SeenPacket &packet = packets.at(i);
        QCOMPARE(packet.command, HashHead);
        QCOMPARE(packet.segmentIndex, quint32(i));
        QCOMPARE(packet.segment, content.mid(i * 1048576, 1048576));
        QCOMPARE(packet.digest, sha1(packet.segment));
        QCOMPARE(qsizetype(packet.length), 42 + packet.segment.size());
    }
}

} // namespace

class UploadThreadTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void wholeFileArrives_data();
    void wholeFileArrives();
    void twoUploadsOfOneFileAtOnce();
    void unreadableFile_data();
    void unreadableFile();
    void fileShrinksMidUpload();
    void peerLeavesMidUpload_data();
    void peerLeavesMidUpload();
    void peerKeepsSending_data();
    void peerKeepsSending();

private:
    QTemporaryDir dir;
};

void UploadThreadTest::init()
{
    // Objects used from the wrong thread, a socket written while closed, a
    // leaked timer: each shows up as a warning first.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    QVERIFY(dir.isValid());
}

void UploadThreadTest::wholeFileArrives_data()
{
    QTest::addColumn<qint64>("size");
    QTest::newRow("empty") << qint64(0);
    QTest::newRow("one segment exactly") << qint64(1048576);
    QTest::newRow("one byte over a segment") << qint64(1048577);
    QTest::newRow("three segments and a byte") << qint64(3145729);
}

void UploadThreadTest::wholeFileArrives()
{
    QFETCH(qint64, size);
    const QString path = dir.filePath(QStringLiteral("b"));
    const QByteArray content = patternBytes(size);
    QVERIFY(writeFile(path, content));

    const qint64 firstLength = 54 + 1 + qMin<qint64>(size, 1048576);
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("Data length: %1").arg(firstLength)));

    UploadRun run(path);
    QVERIFY(run.started());
    QVERIFY(run.waitUntilEnded());
    QCOMPARE(run.errors, QStringList());
    QCOMPARE(run.finishedCount, 1);
    verifyWholeUpload(run.received, content, "b");
}

void UploadThreadTest::twoUploadsOfOneFileAtOnce()
{
    const QString path = dir.filePath(QStringLiteral("shared twice.bin"));
    const QByteArray content = patternBytes(5 * 1048576 + 77, 42);
    QVERIFY(writeFile(path, content));

    UploadRun first(path);
    UploadRun second(path);
    QVERIFY(first.started() && second.started());
    QVERIFY(first.waitUntilEnded());
    QVERIFY(second.waitUntilEnded());
    for (UploadRun *run : {&first, &second}) {
        QCOMPARE(run->errors, QStringList());
        QCOMPARE(run->finishedCount, 1);
        verifyWholeUpload(run->received, content, "shared twice.bin");
    }
}

void UploadThreadTest::unreadableFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("isDirectory");
    QTest::newRow("vanished file") << QStringLiteral("gone.txt") << false;
    QTest::newRow("a directory") << QStringLiteral("folder") << true;
}

void UploadThreadTest::unreadableFile()
{
    QFETCH(QString, name);
    QFETCH(bool, isDirectory);
    const QString path = dir.filePath(name);
    if (isDirectory)
        QVERIFY(QDir(dir.path()).mkdir(name));

    UploadRun run(path);
    QVERIFY(run.started());
    QVERIFY(run.waitUntilEnded());
    QCOMPARE(run.finishedCount, 1);
    QCOMPARE(run.errors.size(), 1);
    QVERIFY2(run.errors.first().startsWith(
                 QStringLiteral("Cannot send the shared file %1: ").arg(QDir::toNativeSeparators(path))),
             qPrintable(run.errors.first()));
    QVERIFY(run.errors.first().size() > path.size() + 30);  // a reason follows
    QCOMPARE(run.received, QByteArray());
}

void UploadThreadTest::fileShrinksMidUpload()
{
    // The peer reads nothing at first and the buffers on the way are small,
    // so the worker is held within a few segments of the start while the
    // file is cut short in the middle of segment 24.
    const QString path = dir.filePath(QStringLiteral("shrinks.bin"));
    const QByteArray content = patternBytes(48 * 1048576, 7);
    QVERIFY(writeFile(path, content));

    UploadRun::Options options;
    options.readAsItArrives = false;
    options.readBufferSize = 65536;
    options.kernelBufferSize = 65536;
    UploadRun run(path, options);
    QVERIFY(run.started());
    QTRY_VERIFY_WITH_TIMEOUT(run.client().bytesAvailable() > 0, 10000);
    QVERIFY(QFile::resize(path, 24 * 1048576 + 5));

    run.client().setReadBufferSize(0);
    connect(&run.client(), &QIODevice::readyRead, &run,
            [&run] { run.received += run.client().readAll(); });
    run.received += run.client().readAll();
    QVERIFY(run.waitUntilEnded());

    QCOMPARE(run.finishedCount, 1);
    QCOMPARE(run.errors.size(), 1);
    QVERIFY2(run.errors.first().contains(QDir::toNativeSeparators(path))
                 && run.errors.first().contains(QStringLiteral("shorter")),
             qPrintable(run.errors.first()));

    // Whatever arrived whole is the file's own bytes at their place, and
    // nothing from segment 24 on arrived as a packet.
    const QList<SeenPacket> packets = splitPackets(run.received);
    QVERIFY(!packets.isEmpty());
    QCOMPARE(packets.first().segmentCount, 48u);
    for (qsizetype i = 0; i < packets.size(); ++i) {
        const SeenPacket &packet = packets.at(i);
        QCOMPARE(packet.command, i == 0 ? FileHead : HashHead);
        if (i > 0)
            QCOMPARE(packet.segmentIndex, quint32(i));
        QVERIFY(i < 24);
        QCOMPARE(packet.segment, content.mid(i * 1048576, 1048576));
        QCOMPARE(packet.digest, sha1(packet.segment));
    }
}

void UploadThreadTest::peerLeavesMidUpload_data()
{
    QTest::addColumn<Leaving>("leaving");
    QTest::addColumn<QString>("reportStart");
    QTest::addColumn<bool>("reportCertain");
    // The first two leave once some of the file has arrived; the report may
    // or may not come, depending on whether the worker still had a packet to
    // hand over. The third peer's computer stops acknowledging anything, and
    // the system gives the connection up while the worker waits for it to
    // take the next packet.
    QTest::newRow("peer closes") << Leaving::Closes
                                 << QStringLiteral("Error writing data to server socket: ") << false;
    QTest::newRow("peer resets") << Leaving::Resets
                                 << QStringLiteral("Error writing data to server socket: ") << false;
    QTest::newRow("peer falls silent") << Leaving::FallsSilent << QStringLiteral("Socket error: ")
                                       << true;
}

void UploadThreadTest::peerLeavesMidUpload()
{
    QFETCH(Leaving, leaving);
    QFETCH(QString, reportStart);
    QFETCH(bool, reportCertain);
    const QString path = dir.filePath(QStringLiteral("large.bin"));
    QVERIFY(writeFile(path, patternBytes(40 * 1048576, 3)));

    UploadRun::Options options;
    if (leaving == Leaving::FallsSilent) {
        options.readAsItArrives = false;
        options.readBufferSize = 65536;
        options.kernelBufferSize = 65536;
        options.unacknowledgedLimitMs = 1000;
    }
    UploadRun run(path, options);
    QVERIFY(run.started());
    if (leaving != Leaving::FallsSilent)
        QTRY_VERIFY_WITH_TIMEOUT(run.received.size() > 1048576, 10000);
    if (leaving == Leaving::Resets)
        run.client().abort();
    else if (leaving == Leaving::Closes)
        run.client().close();

    // The worker, its thread and the connection are gone, with one
    // finished() and at most one report. A computer that fell silent never
    // learns that the connection was given up.
    if (leaving == Leaving::FallsSilent)
        QTRY_VERIFY_WITH_TIMEOUT(run.threadFinished && run.workerDestroyed
                                     && run.connectionDestroyed,
                                 30000);
    else
        QVERIFY(run.waitUntilEnded());
    QCOMPARE(run.finishedCount, 1);
    QVERIFY2(run.errors.size() == 1 || (run.errors.isEmpty() && !reportCertain),
             qPrintable(run.errors.join(QLatin1Char('\n'))));
    for (const QString &text : run.errors)
        QVERIFY2(text.startsWith(reportStart) && text.size() > reportStart.size(), qPrintable(text));
}

void UploadThreadTest::peerKeepsSending_data()
{
    // How much of the upload the peer takes for each MiB it sends.
    QTest::addColumn<qint64>("bite");
    QTest::newRow("takes 64 KiB per MiB sent") << qint64(65536);
    QTest::newRow("takes 4 KiB per MiB sent") << qint64(4096);
}

void UploadThreadTest::peerKeepsSending()
{
    // After its request the peer streams 64 MiB at the worker while it takes
    // the upload only a bite at a time. The worker has to take the peer's
    // bytes in (or the peer's writes stall for good) without keeping them,
    // and the file still has to arrive whole.
    QFETCH(qint64, bite);
    const QString path = dir.filePath(QStringLiteral("streamed against.bin"));
    const QByteArray content = patternBytes(8 * 1048576 + 3, 11);
    QVERIFY(writeFile(path, content));

    UploadRun::Options options;
    options.readAsItArrives = false;
    options.readBufferSize = 65536;
    options.kernelBufferSize = 65536;
    UploadRun run(path, options);
    QVERIFY(run.started());
    QTcpSocket &peer = run.client();

    const QByteArray chunk = patternBytes(1048576, 99);
    const qint64 total = 64 * qint64(chunk.size());
    qint64 handed = 0;
    bool writeFailed = false;
    const bool streamed = QTest::qWaitFor(
        [&] {
            if (handed < total && peer.bytesToWrite() < chunk.size()) {
                writeFailed = peer.write(chunk) != chunk.size();
                if (writeFailed)
                    return true;
                handed += chunk.size();
                run.received += peer.read(bite);
            }
            return handed == total && peer.bytesToWrite() == 0;
        },
        30000);
    QVERIFY(!writeFailed);
    QVERIFY2(streamed, qPrintable(QStringLiteral("the peer's writes stalled with %1 of %2 bytes "
                                                 "handed over and %3 not sent")
                                      .arg(handed).arg(total).arg(peer.bytesToWrite())));
    QVERIFY2(run.received.size() < content.size() / 2, "the upload was not held back");

    peer.setReadBufferSize(0);
    connect(&peer, &QIODevice::readyRead, &run, [&run, &peer] { run.received += peer.readAll(); });
    run.received += peer.readAll();
    QVERIFY(run.waitUntilEnded());

    QCOMPARE(run.errors, QStringList());
    QCOMPARE(run.finishedCount, 1);
    verifyWholeUpload(run.received, content, "streamed against.bin");
    // Keeping what the peer sends shows as a large part of its 64 MiB.
    QVERIFY2(run.mostHeldFromPeer() < 16 * 1048576,
             qPrintable(QStringLiteral("the served connection held %1 bytes from the peer at once")
                            .arg(run.mostHeldFromPeer())));
}

QTEST_GUILESS_MAIN(UploadThreadTest)
#include "tst_uploadthread.moc"
