// The download worker against a scripted raw peer on loopback: what it
// accepts, what it refuses, what it writes and what it tells the window.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <array>

#include "client/clientsupport.h"
#include "client/scriptedpeer.h"
#include "share/downloadthread.h"
#include "share/messageframe.h"
#include "share/segmentdigest.h"
#include "share/tracing.h"
#include "share/workerthread.h"

namespace {

// The worker's texts, compared whole, so a change of wording there must be made here as well.
const QString TimeoutText = QStringLiteral("Socket error: Network operation timed out");
const QString ShortText = QStringLiteral("Failed to read the response data.");
const QString PeerClosedText =
    QStringLiteral("The peer closed the connection before the download was complete.");
const QString HashText = QStringLiteral("Hash failure; possibly corrupted download.");
const QString WrongMagicText = QStringLiteral("Received a packet with a wrong magic.");
const QString SharesChangedText =
    QStringLiteral("The peer's shared files have changed since they were listed; "
                   "press Refresh and choose the file again.");
// The bound that silenceBetweenPackets waits out.
const QString SilentText = QStringLiteral("Socket error: the peer sent no data for 30 seconds.");

// What the window would see of one download.
struct Run
{
    // Every error() text, in order of arrival.
    QStringList errors;
    // Every progress() value in order; the rows expect the share of announced segments done,
    // rounded down, so 1 of 3 gives 33 and 2 of 3 gives 66.
    QList<int> progress;
    // Count of finished() signals; every case expects exactly 1, on success and on failure alike.
    int finished = 0;
    // Set when the thread has finished and when the worker is destroyed; waitUntilGone() needs
    // both.
    bool threadEnded = false;
    bool workerGone = false;
};

// Starts one worker in a thread of its own, wired as the window wires it.
// What the window would see lands in `run`; both it and `context` must
// outlive the download.
void startDownload(Run &run, QObject &context, quint16 port, const QString &savePath,
                   quint32 fileId, const QString &remoteName)
{
    auto *worker = new DownloadThread(Protocol::fileRequest(fileId), savePath,
                                      QStringLiteral("127.0.0.1"), port, remoteName);
    // The error lambda and the ones below have context as receiver, so they run queued in the
    // test's thread, where run lives, not in the worker's thread.
    WorkerThread::launch(
        worker, &DownloadThread::connectHost, &context,
        [&run](const QString &text) { run.errors << text; },
        [&run, &context, worker](QThread *thread) {
            // beforeStart runs before connectHost is queued, so none of these signals can be
            // missed.
            QObject::connect(worker, &DownloadThread::progress, &context,
                             [&run](int value) { run.progress << value; });
            QObject::connect(worker, &DownloadThread::finished, &context,
                             [&run] { ++run.finished; });
            QObject::connect(worker, &QObject::destroyed, &context,
                             [&run] { run.workerGone = true; });
            QObject::connect(thread, &QThread::finished, &context,
                             [&run] { run.threadEnded = true; });
        });
}

void waitUntilGone(const Run &run, int timeoutMs)
{
    // qWaitFor turns the event loop that delivers the queued signals; the lambdas hold run by
    // reference, so instead of returning with the thread alive, qFatal stops the whole run.
    if (!QTest::qWaitFor([&run] { return run.threadEnded && run.workerGone; }, timeoutMs))
        qFatal("download did not end");  // a thread still running cannot be left behind
}

// Runs one download to its end. "f" is the name packetsFor() gives a file.
Run runDownload(quint16 port, const QString &savePath, quint32 fileId = 0,
                const QString &remoteName = QStringLiteral("f"))
{
    Run run;
    QObject context;
    // context is destroyed on return, cutting the connections that refer to run.
    startDownload(run, context, port, savePath, fileId, remoteName);
    waitUntilGone(run, 30000);
    return run;
}

// A peer in the test's own thread that answers the request with `bytes` and
// then holds the connection open, sending nothing more. It notes when the
// client closes the connection.
class HoldingPeer
{
public:
    explicit HoldingPeer(const QByteArray &bytes)
    {
        // Lives in the test's thread and is served while waitUntilGone() turns the event loop.
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this, bytes] {
            // The socket is a child of m_server and goes with it.
            QTcpSocket *socket = m_server.nextPendingConnection();
            QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket, bytes] {
                m_request += socket->readAll();
                // Answers once, when the whole request is in; with empty bytes it still counts as
                // answered, which shows that the request arrived.
                if (!m_answered && m_request.size() >= Protocol::FileRequestSize) {
                    m_answered = true;
                    socket->write(bytes);
                }
            });
            // Set when the client ends the connection, for example when it gives up waiting.
            QObject::connect(socket, &QAbstractSocket::disconnected, socket,
                             [this] { m_closed = true; });
        });
        // On failure port() gives 0, which the test checks.
        m_server.listen(QHostAddress::LocalHost);
    }

    quint16 port() const { return m_server.serverPort(); }
    bool answered() const { return m_answered; }
    bool closed() const { return m_closed; }

private:
    QTcpServer m_server;
    QByteArray m_request;
    bool m_answered = false;
    bool m_closed = false;
};

// An expected text ending in ": " stands for any text that begins with it
// (the system's own description of an error follows).
bool textsMatch(const QStringList &actual, const QStringList &expected)
{
    // Counts and order must agree as well as the texts.
    if (actual.size() != expected.size())
        return false;
    for (qsizetype i = 0; i < actual.size(); ++i) {
        // For example "Could not write to /dev/full: " matches that text followed by any reason.
        const bool prefix = expected.at(i).endsWith(QLatin1String(": "));
        if (prefix ? !actual.at(i).startsWith(expected.at(i)) : actual.at(i) != expected.at(i))
            return false;
    }
    return true;
}

QByteArray concat(const QList<QByteArray> &parts)
{
    QByteArray all;
    for (const QByteArray &part : parts)
        all += part;
    return all;
}

// One write per chunk, each after the same delay.
PeerScript sendEach(const QList<QByteArray> &chunks, int delayMs = 0)
{
    PeerScript script;
    for (const QByteArray &chunk : chunks)
        script.append(sendStep(chunk, delayMs));
    return script;
}

// Unlike an empty array, so rows can ask for no file and for an empty file apart.
const QByteArray Missing;  // a null array: the file must not exist

QByteArray sha1(const QByteArray &bytes)
{
    // The trace check expects the worker's computed digest of a segment to show as this one does.
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1);
}

// A short segment whose own digest holds a percent sign and, after it, a
// zero byte, so that the computed digest's trace line has both as well.
QByteArray segmentWithAwkwardDigest()
{
    // Tries "segment 0", "segment 1", ... and returns the first that fits, the same one on every
    // call.
    for (int n = 0;; ++n) {
        const QByteArray segment = "segment " + QByteArray::number(n);
        const QByteArray digest = sha1(segment);
        const qsizetype percent = digest.indexOf('%');
        // Needs a zero byte somewhere after the first percent sign; a digest whose only zero comes
        // before it does not fit.
        if (percent >= 0 && digest.indexOf('\0', percent) > percent)
            return segment;
    }
}

// A digest as a trace line shows it: one character per byte, up to the
// first zero byte, control characters escaped.
QString shownDigest(const QByteArray &digest)
{
    // A digest starting "ab" and then a zero byte shows as "ab"; one with no zero byte shows
    // whole.
    const qsizetype zero = digest.indexOf('\0');
    return escapeControlCharacters(QString::fromLatin1(zero < 0 ? digest : digest.first(zero)));
}

} // namespace

// Each case runs one or more real DownloadThread workers against peers on loopback, each in its
// own thread, and waits until they are gone before checking.
class DownloadReceptionTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void reception_data();
    void reception();
    void savePathFailures_data();
    void savePathFailures();
    void fileNameMustMatch_data();
    void fileNameMustMatch();
    void silenceInsidePacket();
    void silenceBetweenPackets();
    void peerClosing_data();
    void peerClosing();
    void refusedConnection();
    void requestAndTraces();
    void digestTraceLines_data();
    void digestTraceLines();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    // A fresh save path for one case; a file already holding `existing`
    // waits there unless `existing` is null. Empty when it cannot be made.
    QString savePathHolding(const QString &prefix, const QByteArray &existing)
    {
        // m_case grows with each call, so every case gets a path of its own: reception-1,
        // reception-2, and so on.
        const QString savePath = path(prefix + QLatin1Char('-') + QString::number(++m_case));
        if (existing.isNull())
            return savePath;
        QFile file(savePath);
        // A short write counts as failure too, so no case starts from partial old content.
        if (!file.open(QIODevice::WriteOnly) || file.write(existing) != existing.size())
            return QString();
        return savePath;
    }
    QTemporaryDir m_dir;
    // Also numbers the paths of peerClosing and digestTraceLines.
    int m_case = 0;
};

void DownloadReceptionTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void DownloadReceptionTest::reception_data()
{
    QTest::addColumn<PeerScript>("script");
    QTest::addColumn<QByteArray>("existing");      // content at the save path before, or null
    QTest::addColumn<QStringList>("errors");
    QTest::addColumn<QList<int>>("progress");
    QTest::addColumn<QByteArray>("expectedFile");  // null: the file must not exist

    // QByteArray("") is empty but not null, so these rows expect an empty file to exist.
    const QByteArray empty("");
    const QByteArray oneSegment = fileContent(Protocol::SegmentSize, 2);
    // One byte over a segment: two packets, the second carrying a single byte.
    const QByteArray twoSegments = fileContent(Protocol::SegmentSize + 1, 3);
    // Seven bytes over two segments: three packets.
    const QByteArray threeSegments = fileContent(2 * Protocol::SegmentSize + 7, 4);
    const QList<QByteArray> two = packetsFor(twoSegments);
    const QList<QByteArray> three = packetsFor(threeSegments);
    const QByteArray firstSegment = twoSegments.first(Protocol::SegmentSize);

    // The existing content must be cut to nothing, not left in place.
    QTest::newRow("empty file truncates an existing one")
        << sendEach(packetsFor(empty)) << QByteArray("old content") << QStringList()
        << QList<int>{100} << empty;
    QTest::newRow("exactly one segment")
        << sendEach(packetsFor(oneSegment)) << Missing << QStringList() << QList<int>{100}
        << oneSegment;
    QTest::newRow("one segment and one byte")
        << sendEach(packetsFor(twoSegments)) << Missing << QStringList() << QList<int>{50, 100}
        << twoSegments;
    QTest::newRow("several packets in one write")
        << PeerScript{sendStep(concat(three))} << Missing << QStringList()
        << QList<int>{33, 66, 100} << threeSegments;
    QByteArray pieces = concat(two);
    PeerScript trickle;
    // Pieces of 200000 bytes, 20 ms apart: the FILE packet of about 1 MiB takes several reads to
    // be whole, and the HASH packet arrives with the tail of the last piece.
    for (qsizetype at = 0; at < pieces.size(); at += 200000)
        trickle.append(sendStep(pieces.mid(at, 200000), 20));
    QTest::newRow("packets in many pieces")
        << trickle << Missing << QStringList() << QList<int>{50, 100} << twoSegments;

    // Index 1 is skipped; the first segment stays written and the second never comes.
    QTest::newRow("index 2 right after the FILE packet")
        << sendEach({three.at(0), three.at(2)}) << Missing
        << QStringList{QStringLiteral("Next segment count is 2 but should be 1")}
        << QList<int>{33} << threeSegments.first(Protocol::SegmentSize);

    QByteArray badFirst = two.at(0);
    // Flips the lowest bit of the packet's last byte, so the bytes and the carried digest
    // disagree.
    badFirst[badFirst.size() - 1] = char(badFirst.at(badFirst.size() - 1) ^ 1);
    // The existing file keeps its content: the first segment fails its check before anything is
    // written.
    QTest::newRow("wrong digest in the FILE packet keeps an existing file")
        << sendEach({badFirst, two.at(1)}) << QByteArray("keep me") << QStringList{HashText}
        << QList<int>() << QByteArray("keep me");
    QTest::newRow("wrong digest in the FILE packet creates no file")
        << sendEach({badFirst}) << Missing << QStringList{HashText} << QList<int>() << Missing;
    QByteArray badLater = three.at(2);
    badLater[badLater.size() - 1] = char(badLater.at(badLater.size() - 1) ^ 1);
    // Segments 0 and 1 passed and stay on disk; segment 2 fails.
    QTest::newRow("wrong digest in a later packet keeps the earlier segments")
        << sendEach({three.at(0), three.at(1), badLater}) << Missing << QStringList{HashText}
        << QList<int>{33, 66} << threeSegments.first(2 * Protocol::SegmentSize);

    QTest::newRow("second FILE packet")
        << sendEach({two.at(0), two.at(0)}) << Missing
        << QStringList{QStringLiteral("Received FILE command with download in progress.")}
        << QList<int>{50} << firstSegment;

    QByteArray listCommand = two.at(0);
    // The four bytes from offset 14, the field these rows change to test the command.
    listCommand.replace(14, 4, "LIST");
    QTest::newRow("LIST as the command")
        << sendEach({listCommand}) << Missing
        << QStringList{QStringLiteral("Received unknown response.")} << QList<int>() << Missing;
    QByteArray lowerCase = packetsFor(empty).at(0);
    lowerCase.replace(14, 4, "file");
    QTest::newRow("command in lower case")
        << sendEach({lowerCase}) << Missing
        << QStringList{QStringLiteral("Received unknown response.")} << QList<int>() << Missing;
    QByteArray wrongMagic = packetsFor(empty).at(0);
    // Byte 11, which the expected text shows is read as part of the magic.
    wrongMagic[11] = 'X';
    QTest::newRow("wrong magic in the first packet")
        << sendEach({wrongMagic}) << Missing << QStringList{WrongMagicText} << QList<int>()
        << Missing;
    QByteArray laterWrongMagic = two.at(1);
    // Byte 4 of a HASH packet, with the same expected text; the first segment, already written,
    // stays.
    laterWrongMagic[4] = 'v';
    QTest::newRow("wrong magic after the first segment keeps it")
        << sendEach({two.at(0), laterWrongMagic}) << Missing << QStringList{WrongMagicText}
        << QList<int>{50} << firstSegment;
    QByteArray separator = packetsFor(empty).at(0);
    // Byte 13 changed, and the empty download still completes with 100.
    separator[13] = 'Z';
    QTest::newRow("separator byte is not examined")
        << sendEach({separator}) << Missing << QStringList() << QList<int>{100} << empty;

    // A packet's length and name length must fit what a writer produces;
    // nothing is read past the packet and nothing is collected for a length
    // no writer sends.
    QByteArray tiny = packetsFor(empty).at(0).first(18);
    // Only 18 bytes are sent, with 10 in the length field at offset 0; the length is refused
    // before the worker waits for more.
    patchU32(tiny, 0, 10);
    QTest::newRow("length below the head")
        << sendEach({tiny}) << Missing
        << QStringList{QStringLiteral("Received a packet with an invalid length of 10 bytes.")}
        << QList<int>() << Missing;
    QByteArray huge = packetsFor(empty).at(0);
    // One above the largest packet: refused at once instead of being collected.
    patchU32(huge, 0, Protocol::MaxPacketLength + 1);
    QTest::newRow("length above the largest packet")
        << sendEach({huge}) << Missing
        << QStringList{QStringLiteral("Received a packet with an invalid length of %1 bytes.")
                           .arg(Protocol::MaxPacketLength + 1)}
        << QList<int>() << Missing;
    QByteArray maxLength = packetsFor(empty).at(0);
    // The largest value the 32-bit field holds; the expected text shows it unsigned.
    patchU32(maxLength, 0, 0xFFFFFFFFu);
    QTest::newRow("length 4294967295")
        << sendEach({maxLength}) << Missing
        << QStringList{QStringLiteral("Received a packet with an invalid length of 4294967295 bytes.")}
        << QList<int>() << Missing;
    // Eight spare bytes are appended and the length set to 40, too short for a FILE packet's fixed
    // part.
    QByteArray shortFile = packetsFor(empty).at(0) + QByteArray(8, 'x');
    patchU32(shortFile, 0, 40);
    QTest::newRow("FILE packet below its fixed part")
        << sendEach({shortFile}) << Missing
        << QStringList{QStringLiteral("Received a malformed FILE packet.")} << QList<int>() << Missing;
    QByteArray namePast = packetsFor(empty, "name").at(0);
    // The name length sits at offset 26; 40 for the four-byte name "name" runs past the end of the
    // packet.
    patchU32(namePast, 26, 40);
    QTest::newRow("name length puts the digest past the packet")
        << sendEach({namePast}) << Missing
        << QStringList{QStringLiteral("Received a malformed FILE packet.")} << QList<int>() << Missing;
    QByteArray nameHuge = packetsFor(empty, "name").at(0);
    patchU32(nameHuge, 26, 0xFFFFFFFFu);
    QTest::newRow("name length 4294967295")
        << sendEach({nameHuge}) << Missing
        << QStringList{QStringLiteral("Received a malformed FILE packet.")} << QList<int>() << Missing;
    // One byte more than MaxNameLength; fileNameMustMatch accepts a name of exactly MaxNameLength.
    QTest::newRow("name longer than any file name")
        << sendEach({packetsFor(empty, QByteArray(int(Protocol::MaxNameLength) + 1, 'n')).at(0)})
        << Missing << QStringList{QStringLiteral("Received a malformed FILE packet.")}
        << QList<int>() << Missing;
    QByteArray shortHash = two.at(1).first(30);
    // Thirty bytes in all, and the length field says 30.
    patchU32(shortHash, 0, 30);
    QTest::newRow("HASH packet below its fixed part")
        << sendEach({two.at(0), shortHash}) << Missing
        << QStringList{QStringLiteral("Received a malformed HASH packet.")} << QList<int>{50}
        << firstSegment;

    // Index 0 in a HASH packet while no FILE packet has come.
    QTest::newRow("HASH packet before the FILE packet")
        << sendEach({Protocol::hashPacket(0, segmentDigest(firstSegment), firstSegment)}) << Missing
        << QStringList{QStringLiteral("Received HASH packet before the FILE packet.")}
        << QList<int>() << Missing;

    // The segments must add up to the announced size.
    const QByteArray five("12345");
    // Five bytes need one segment, so 2 and 0 are refused, and a lone segment must hold exactly
    // the announced size, not 3 or 9 bytes.
    QTest::newRow("segment count disagrees with the size")
        << sendEach({Protocol::filePacket(5, "f", 2, segmentDigest(five), five)}) << Missing
        << QStringList{QStringLiteral("Received FILE packet announcing 2 segments for a file of 5 bytes.")}
        << QList<int>() << Missing;
    QTest::newRow("no segments announced for a non-empty file")
        << sendEach({Protocol::filePacket(5, "f", 0, segmentDigest(five), five)}) << Missing
        << QStringList{QStringLiteral("Received FILE packet announcing 0 segments for a file of 5 bytes.")}
        << QList<int>() << Missing;
    QTest::newRow("only segment longer than the file")
        << sendEach({Protocol::filePacket(3, "f", 1, segmentDigest(five), five)}) << Missing
        << QStringList{QStringLiteral("Received segment 0 of 5 bytes; it should hold 3 bytes.")}
        << QList<int>() << Missing;
    QTest::newRow("only segment shorter than the file")
        << sendEach({Protocol::filePacket(9, "f", 1, segmentDigest(five), five)}) << Missing
        << QStringList{QStringLiteral("Received segment 0 of 5 bytes; it should hold 9 bytes.")}
        << QList<int>() << Missing;
    // With SegmentSize + 1 bytes in two segments, segment 0 must hold a full 1048576 bytes.
    QTest::newRow("first of two segments short")
        << sendEach({Protocol::filePacket(Protocol::SegmentSize + 1, "f", 2, segmentDigest(five), five)})
        << Missing
        << QStringList{QStringLiteral("Received segment 0 of 5 bytes; it should hold 1048576 bytes.")}
        << QList<int>() << Missing;
    // Only 1 byte is left after the first segment, so a 2-byte last segment is refused while the
    // first stays written.
    const QByteArray twoBytes("ab");
    QTest::newRow("last segment longer than the rest of the file")
        << sendEach({two.at(0), Protocol::hashPacket(1, segmentDigest(twoBytes), twoBytes)}) << Missing
        << QStringList{QStringLiteral("Received segment 1 of 2 bytes; it should hold 1 bytes.")}
        << QList<int>{50} << firstSegment;
}

void DownloadReceptionTest::reception()
{
    QFETCH(PeerScript, script);
    QFETCH(QByteArray, existing);
    QFETCH(QStringList, errors);
    QFETCH(QList<int>, progress);
    QFETCH(QByteArray, expectedFile);

    const QString savePath = savePathHolding(QStringLiteral("reception"), existing);
    QVERIFY(!savePath.isEmpty());
    // The script waits for the whole request before its first step.
    ScriptedPeer peer({script}, Protocol::FileRequestSize);
    QVERIFY(peer.isListening());

    // Blocks until the worker and its thread are gone, at most 30 seconds, while the peer's thread
    // plays the script.
    const Run run = runDownload(peer.port(), savePath);

    QCOMPARE(run.errors, errors);
    QCOMPARE(run.progress, progress);
    QCOMPARE(run.finished, 1);
    QFile file(savePath);
    if (expectedFile.isNull()) {
        QVERIFY2(!file.exists(), "the download created its file");
    } else {
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        // Sizes first for a readable failure; the content check uses QVERIFY so that a mismatch
        // does not print megabytes.
        QCOMPARE(content.size(), expectedFile.size());
        QVERIFY(content == expectedFile);
    }
}

void DownloadReceptionTest::savePathFailures_data()
{
    QTest::addColumn<QString>("savePath");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expectedStart");

    // Made inside m_dir; the folder "missing" of noParent is never made.
    QDir(m_dir.path()).mkdir(QStringLiteral("a folder"));
    const QString folder = path(QStringLiteral("a folder"));
    const QString noParent = path(QStringLiteral("missing/file"));
    QTest::newRow("a folder in the way")
        << folder << QByteArray("abc") << QStringLiteral("Could not open %1 for writing: ").arg(folder);
    QTest::newRow("no such folder")
        << noParent << QByteArray("abc") << QStringLiteral("Could not open %1 for writing: ").arg(noParent);
    // /dev/full takes every open and refuses every write: a full disk.
    QTest::newRow("disk full on a whole segment")
        << QStringLiteral("/dev/full") << fileContent(Protocol::SegmentSize + 1, 5)
        << QStringLiteral("Could not write to /dev/full: ");
    QTest::newRow("disk full on a small file")
        << QStringLiteral("/dev/full") << QByteArray("abc")
        << QStringLiteral("Could not write to /dev/full: ");
}

void DownloadReceptionTest::savePathFailures()
{
    QFETCH(QString, savePath);
    QFETCH(QByteArray, content);
    QFETCH(QString, expectedStart);

    // The same kind of script for every row: the packets of the row's content.
    ScriptedPeer peer({sendEach(packetsFor(content))}, Protocol::FileRequestSize);
    const Run run = runDownload(peer.port(), savePath);

    QVERIFY2(textsMatch(run.errors, {expectedStart}), qPrintable(run.errors.join(QLatin1Char('|'))));
    // The system's reason must follow the colon, not be left empty.
    QVERIFY(!run.errors.first().endsWith(QLatin1String(": ")));  // a reason follows
    // Progress may run part of the way but never reaches 100.
    QVERIFY(!run.progress.contains(100));
    QCOMPARE(run.finished, 1);
}

void DownloadReceptionTest::fileNameMustMatch_data()
{
    // The name in the FILE packet, and the name the listing showed for the
    // row the download started from.
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("listed");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("existing");  // at the save path before, or null
    QTest::addColumn<bool>("accepted");

    const QByteArray small = fileContent(1000, 12);
    const QByteArray twoSegments = fileContent(Protocol::SegmentSize + 1, 13);
    QTest::newRow("same name") << QByteArray("report.pdf") << QStringLiteral("report.pdf")
                               << small << Missing << true;
    // Byte 0xE9 must match é, the character a Latin-1 reading gives it.
    QTest::newRow("Latin-1 byte, shown as the listing shows it")
        << QByteArray("caf\xe9.txt") << QStringLiteral("caf\u00e9.txt") << small << Missing << true;
    // Ten bytes are sent, a zero after "a.txt"; only what comes before the zero counts.
    QTest::newRow("a zero byte ends the name, as in the listing")
        << QByteArray("a.txt\0tail", 10) << QStringLiteral("a.txt") << small << Missing << true;
    QTest::newRow("empty name") << QByteArray("") << QString() << small << Missing << true;
    // Two segments, so the longest name comes with a download of several packets.
    QTest::newRow("name of the largest length")
        << QByteArray(int(Protocol::MaxNameLength), 'n')
        << QString(Protocol::MaxNameLength, QLatin1Char('n')) << twoSegments << Missing << true;

    // The refusals below: another name, other letter case, a longer name and a shorter one, all by
    // exact comparison.
    QTest::newRow("another file") << QByteArray("b.txt") << QStringLiteral("a.txt") << small
                                  << Missing << false;
    QTest::newRow("another file of several segments keeps an existing one")
        << QByteArray("b.txt") << QStringLiteral("a.txt") << twoSegments
        << QByteArray("keep me") << false;
    // Even an empty file under another name leaves the existing content alone.
    QTest::newRow("another file, empty") << QByteArray("b.txt") << QStringLiteral("a.txt")
                                         << QByteArray("") << QByteArray("keep me") << false;
    QTest::newRow("letter case differs") << QByteArray("A.TXT") << QStringLiteral("a.txt")
                                         << small << Missing << false;
    QTest::newRow("the chosen name with more behind it")
        << QByteArray("a.txt.bak") << QStringLiteral("a.txt") << small << Missing << false;
    QTest::newRow("the chosen name cut short")
        << QByteArray("a.tx") << QStringLiteral("a.txt") << small << Missing << false;
}

void DownloadReceptionTest::fileNameMustMatch()
{
    QFETCH(QByteArray, sent);
    QFETCH(QString, listed);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, existing);
    QFETCH(bool, accepted);

    const QString savePath = savePathHolding(QStringLiteral("named"), existing);
    QVERIFY(!savePath.isEmpty());
    // The sent name goes into the FILE packet; listed is what the worker holds it up against.
    ScriptedPeer peer({sendEach(packetsFor(content, sent))}, Protocol::FileRequestSize);
    const Run run = runDownload(peer.port(), savePath, 0, listed);

    QCOMPARE(run.finished, 1);
    QFile file(savePath);
    if (accepted) {
        QCOMPARE(run.errors, QStringList());
        QCOMPARE(run.progress.last(), 100);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == content);
    } else {
        // Nothing of the other file is written, whatever it holds.
        QCOMPARE(run.errors, QStringList{SharesChangedText});
        // No progress at all: the name is refused with the FILE packet, before its segment is
        // written.
        QCOMPARE(run.progress, QList<int>());
        if (existing.isNull()) {
            QVERIFY2(!file.exists(), "the download created its file");
        } else {
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), existing);
        }
    }
}

void DownloadReceptionTest::silenceInsidePacket()
{
    // Half a packet, then five seconds and more of nothing: the time-out is
    // reported first, then the failed read; nothing of the packet is written.
    const QList<QByteArray> packets = packetsFor(fileContent(Protocol::SegmentSize + 1, 6));
    // Half of the HASH packet, its length field whole, so the worker waits for the rest.
    const QByteArray half = packets.at(1).first(packets.at(1).size() / 2);
    // The close comes 8 seconds after the half packet, past the time-out.
    ScriptedPeer peer({PeerScript{sendStep(packets.at(0)), sendStep(half), closeStep(8000)}},
                      Protocol::FileRequestSize);
    const QString savePath = path(QStringLiteral("silence"));
    const Run run = runDownload(peer.port(), savePath);

    QCOMPARE(run.errors, (QStringList{TimeoutText, ShortText}));
    QCOMPARE(run.finished, 1);
    QCOMPARE(run.progress, QList<int>{50});
    QCOMPARE(QFileInfo(savePath).size(), Protocol::SegmentSize);
}

void DownloadReceptionTest::silenceBetweenPackets()
{
    // A peer that keeps the connection open and sends nothing more: before
    // any packet, and after the first. Both end after the bound with one
    // text, the worker, its thread and its connection gone. A third peer
    // pauses between packets for less than the bound each time, longer in
    // all: its download completes. They run side by side, so the test waits
    // for the bound once.
    const QByteArray content = fileContent(2 * Protocol::SegmentSize + 1, 14);
    const QList<QByteArray> packets = packetsFor(content);
    // Answers with nothing: silence from the very start.
    HoldingPeer mute(QByteArray{});
    // Sends only the FILE packet, then holds.
    HoldingPeer stalled(packets.at(0));
    QVERIFY(mute.port() != 0 && stalled.port() != 0);
    // Gaps of 17 seconds: each under the 30-second bound, 34 in all above it, so the bound counts
    // from the last data and not from the start.
    ScriptedPeer slow({PeerScript{sendStep(packets.at(0)), sendStep(packets.at(1), 17000),
                                  sendStep(packets.at(2), 17000)}},
                      Protocol::FileRequestSize);

    std::array<Run, 3> runs;
    QObject context;
    const QStringList saved{path(QStringLiteral("mute")), path(QStringLiteral("stalled")),
                            path(QStringLiteral("slow"))};
    startDownload(runs[0], context, mute.port(), saved.at(0), 0, QStringLiteral("f"));
    startDownload(runs[1], context, stalled.port(), saved.at(1), 0, QStringLiteral("f"));
    startDownload(runs[2], context, slow.port(), saved.at(2), 0, QStringLiteral("f"));
    // The waits are one after another, but the downloads run together, so the total is about the
    // longest one.
    for (const Run &run : runs)
        waitUntilGone(run, 60000);

    // The request reached the mute peer, so its silence is what ended that download.
    QVERIFY(mute.answered());
    QCOMPARE(runs[0].errors, QStringList{SilentText});
    QCOMPARE(runs[0].progress, QList<int>());
    QCOMPARE(runs[0].finished, 1);
    QVERIFY(!QFileInfo::exists(saved.at(0)));

    QCOMPARE(runs[1].errors, QStringList{SilentText});
    QCOMPARE(runs[1].progress, QList<int>{33});
    QCOMPARE(runs[1].finished, 1);
    QCOMPARE(QFileInfo(saved.at(1)).size(), Protocol::SegmentSize);  // as other failures leave it

    // The worker's connection went with it.
    QTRY_VERIFY_WITH_TIMEOUT(mute.closed() && stalled.closed(), 5000);

    QCOMPARE(runs[2].errors, QStringList());
    QCOMPARE(runs[2].progress, (QList<int>{33, 66, 100}));
    QCOMPARE(QFileInfo(saved.at(2)).size(), content.size());
}

void DownloadReceptionTest::peerClosing_data()
{
    QTest::addColumn<PeerScript>("script");
    QTest::addColumn<QStringList>("errors");
    QTest::addColumn<QList<int>>("progress");
    QTest::addColumn<qint64>("written");  // -1: no file

    const QByteArray content = fileContent(2 * Protocol::SegmentSize + 1, 7);
    const QList<QByteArray> packets = packetsFor(content);
    // A close between packets gives PeerClosedText; a close inside a packet, even inside its
    // length field, gives ShortText.
    QTest::newRow("before any packet") << PeerScript{closeStep()} << QStringList{PeerClosedText}
                                       << QList<int>() << qint64(-1);
    QTest::newRow("after a complete packet")
        << PeerScript{sendStep(packets.at(0)), closeStep(200)} << QStringList{PeerClosedText}
        << QList<int>{33} << qint64(Protocol::SegmentSize);
    // 1000 bytes of the second packet, each step 200 ms after the last so that the pieces arrive
    // apart.
    QTest::newRow("inside a packet")
        << PeerScript{sendStep(packets.at(0)), sendStep(packets.at(1).first(1000), 200), closeStep(200)}
        << QStringList{ShortText} << QList<int>{33} << qint64(Protocol::SegmentSize);
    QTest::newRow("inside the length field")
        << PeerScript{sendStep(packets.at(0).first(2)), closeStep(200)} << QStringList{ShortText}
        << QList<int>() << qint64(-1);
    // All packets in one write and an immediate close: a close after the last packet is no error.
    QTest::newRow("after the last packet")
        << PeerScript{sendStep(concat(packets)), closeStep()} << QStringList()
        << QList<int>{33, 66, 100} << qint64(content.size());
}

void DownloadReceptionTest::peerClosing()
{
    QFETCH(PeerScript, script);
    QFETCH(QStringList, errors);
    QFETCH(QList<int>, progress);
    QFETCH(qint64, written);

    ScriptedPeer peer({script}, Protocol::FileRequestSize);
    const QString savePath = path(QStringLiteral("closing-%1").arg(++m_case));
    const Run run = runDownload(peer.port(), savePath);

    QCOMPARE(run.errors, errors);
    QCOMPARE(run.progress, progress);
    QCOMPARE(run.finished, 1);
    QCOMPARE(QFileInfo::exists(savePath) ? QFileInfo(savePath).size() : qint64(-1), written);
}

void DownloadReceptionTest::refusedConnection()
{
    quint16 closedPort = 0;
    {
        // No scripts and requestSize 0; the peer only finds a free port, which closes again at the
        // end of this block.
        ScriptedPeer gone({}, 0);
        closedPort = gone.port();
    }
    // Nothing listens there now, so the connect is refused and no file is made.
    const Run run = runDownload(closedPort, path(QStringLiteral("refused")));
    QCOMPARE(run.errors, QStringList{QStringLiteral("Socket error: Connection refused")});
    QCOMPARE(run.finished, 1);
    QVERIFY(run.progress.isEmpty());
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("refused"))));
}

void DownloadReceptionTest::requestAndTraces()
{
    const QByteArray content = fileContent(Protocol::SegmentSize + 1, 8);
    ScriptedPeer peer({sendEach(packetsFor(content))}, Protocol::FileRequestSize);
    // Made before the download, so the download's trace lines land in it.
    TraceLog log;
    const Run run = runDownload(peer.port(), path(QStringLiteral("traced")), 0xFFFFFFF0u);
    QVERIFY(run.errors.isEmpty());

    // The id goes out unchanged, even above 2^31.
    QCOMPARE(peer.received(0), Protocol::fileRequest(0xFFFFFFF0u));
    const QStringList lines = log.lines();
    // SegmentSize + 1 bytes give the write of 1048576 bytes and then the write of 1 byte.
    const QStringList inOrder{
        QStringLiteral("Hooked up new thread."), QStringLiteral("Connecting to host..."),
        QStringLiteral("Connected."), QStringLiteral("Sending data..."), QStringLiteral("Sent."),
        QStringLiteral("Receiving Data..."), QStringLiteral("datasize: 1048631"),
        QStringLiteral("Parsing header..."), QStringLiteral("Writing 1048576 bytes to file..."),
        QStringLiteral("datasize: 43"), QStringLiteral("Writing 1 bytes to file..."),
        QStringLiteral("Written. Emitting finished()."),
    };
    // Each search starts where the last match was, so other lines may come between but the order
    // must hold: "Sent." before "Sending data..." would fail.
    qsizetype at = 0;
    for (const QString &expected : inOrder) {
        at = lines.indexOf(expected, at);
        QVERIFY2(at >= 0, qPrintable(QStringLiteral("missing or out of order: ") + expected));
    }
    QVERIFY(!lines.contains(QStringLiteral("Written. Continuing with next segment.")));
}

void DownloadReceptionTest::digestTraceLines_data()
{
    // The digest a packet carries, which never matches its segment.
    QTest::addColumn<QByteArray>("carried");
    QTest::addColumn<bool>("inHashPacket");
    QTest::addColumn<QString>("carriedShown");

    // Twenty bytes with a zero at index 12; shown up to that zero.
    const QByteArray percentThenZero("50%s %n %1%%\0%d tail", 20);
    QTest::newRow("percent signs, then a zero byte")
        << percentThenZero << false << QStringLiteral("50%s %n %1%%");
    // A zero first shows nothing at all.
    QTest::newRow("zero byte first") << QByteArray("\0%s%s%s%s%s%s%s%s%s%", 20) << false
                                     << QString();
    // Bytes 0xE9 and 0xFF show as their Latin-1 characters.
    const QByteArray noZero("%s%n%x\xe9\xff%1%2%3%4%5%%", 20);
    QTest::newRow("no zero byte, Latin-1 bytes")
        << noZero << false << QString::fromLatin1(noZero);
    // The same digest, now carried by the HASH packet of segment 1.
    QTest::newRow("in a HASH packet") << percentThenZero << true << QStringLiteral("50%s %n %1%%");
}

void DownloadReceptionTest::digestTraceLines()
{
    QFETCH(QByteArray, carried);
    QFETCH(bool, inHashPacket);
    QFETCH(QString, carriedShown);
    // Every carried digest must have the size a real one has.
    QCOMPARE(carried.size(), Protocol::DigestSize);

    const QByteArray awkward = segmentWithAwkwardDigest();
    QList<QByteArray> packets;
    if (inHashPacket) {
        const QByteArray first = fileContent(Protocol::SegmentSize, 9);
        // A full first segment, then the awkward one as segment 1, its packet rebuilt to carry the
        // wrong digest.
        packets = packetsFor(first + awkward);
        packets[1] = Protocol::hashPacket(1, carried, awkward);
    } else {
        // A single FILE packet holding the whole file.
        packets = {Protocol::filePacket(quint64(awkward.size()), "f", 1, carried, awkward)};
    }
    ScriptedPeer peer({sendEach(packets)}, Protocol::FileRequestSize);
    TraceLog log;
    const Run run = runDownload(peer.port(), path(QStringLiteral("digest-%1").arg(++m_case)));
    QCOMPARE(run.errors, QStringList{HashText});
    QCOMPARE(run.finished, 1);

    // Each line whole, percent signs as sent, and nothing else written
    // between the header and the end of the download.
    const QStringList lines = log.lines();
    // lastIndexOf takes the occurrence nearest the end, in case the log holds more than one.
    const qsizetype parsing = lines.lastIndexOf(QStringLiteral("Parsing header..."));
    QVERIFY(parsing >= 0);
    const QStringList expected{
        QStringLiteral("Parsing header..."),
        QStringLiteral("File hash: ") + carriedShown,
        QStringLiteral("New hash: ") + shownDigest(sha1(awkward)),
    };
    // The log must end with exactly these three lines.
    QCOMPARE(lines.mid(parsing), expected);
    // Checks the case itself: the computed digest's shown form keeps a percent sign.
    QVERIFY(shownDigest(sha1(awkward)).contains(QLatin1Char('%')));
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(DownloadReceptionTest)
#include "tst_downloadreception.moc"
