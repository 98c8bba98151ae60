#include "share/uploadthread.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTimer>

#include "share/messageframe.h"
#include "share/segmentdigest.h"
#include "share/tracing.h"

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace {

// The connection takes the next packet only once it has passed all it holds
// on to the system, whose own send buffer keeps the network busy while the
// worker reads and digests the segment after. Waiting no earlier costs no
// speed on loopback (bench/serve.sh), and an upload holds two packets at
// most, the one handed over and the one being made, however large the file
// and however slow the peer.
constexpr qint64 MaxPendingBytes = 0;

// The most of a peer's unsolicited bytes the connection holds at once.
constexpr qint64 PeerBytesHeld = 64 * 1024;

// A peer that takes no byte for this long is treated as gone.
constexpr int WriteWaitMs = 30000;

// How long a peer that has the whole file may keep the connection open
// before it is closed all the same.
constexpr int PeerCloseWaitMs = 10000;

// Ends our side of the conversation: the peer reads the end of the file's
// bytes, while its own bytes may still come in.
void shutDownSending(qintptr descriptor)
{
#ifdef Q_OS_WIN
    ::shutdown(SOCKET(descriptor), SD_SEND);
#else
    ::shutdown(int(descriptor), SHUT_WR);
#endif
}

} // namespace

UploadThread::UploadThread(const QString &filePath, QTcpSocket *socket)
    : socket(socket), file(filePath, this)  // a child, so that it moves with the worker
{
}

UploadThread::~UploadThread() = default;

void UploadThread::sendData()
{
    connect(socket, &QAbstractSocket::errorOccurred, this, &UploadThread::socketError);
    // The toolkit keeps reading the peer into memory while a write waits;
    // a small bound leaves the rest to the peer's TCP window instead.
    socket->setReadBufferSize(PeerBytesHeld);

    // Everything handed over reaches the peer before the worker ends: the
    // thread runs no event loop that would send it later.
    if (sendFile() && waitUntilPendingAtMost(0))
        waitForPeerToClose();
    endUpload();
}

// Hands the whole file to the connection, packet by packet. False when the
// upload failed on the way; the failure has been reported.
bool UploadThread::sendFile()
{
    if (!file.open(QIODevice::ReadOnly)) {
        failReading(file.errorString());
        return false;
    }

    const quint64 fileSize = quint64(file.size());
    const QByteArray name = Protocol::encodeName(QFileInfo(file.fileName()).fileName());
    const quint32 segmentCount = quint32(Protocol::segmentCountFor(fileSize));

    packetCapacity = Protocol::FilePacketFixedSize + name.size()
                     + qMin(qint64(fileSize), Protocol::SegmentSize);
    // The packet being made, and those the connection may still hold: up to
    // the bound and one more on top, so the buffer taken next is normally
    // free again.
    packets.resize(MaxPendingBytes / Protocol::SegmentSize + 2);

    // An empty file still travels as one FILE packet with an empty segment.
    for (quint32 index = 0; index == 0 || index < segmentCount; ++index) {
        if (!sendSegment(index, fileSize, name, segmentCount))
            return false;
    }
    return true;
}

// Reads segment `index` into the packet buffer behind the fixed part,
// digests it there, writes the fixed part in front and hands the packet to
// the connection. False when the upload failed instead.
bool UploadThread::sendSegment(quint32 index, quint64 fileSize, const QByteArray &name,
                               quint32 segmentCount)
{
    const qsizetype fixed = index == 0 ? Protocol::FilePacketFixedSize + name.size()
                                       : Protocol::HashPacketFixedSize;
    const qint64 wanted = Protocol::segmentSizeAt(index, fileSize);
    QByteArray &packet = nextPacketBuffer();
    char *segment = packet.data() + fixed;

    // Exactly the bytes of this segment's place: a file that grew since the
    // upload began sends no more than its FILE packet announced.
    const qint64 got = file.read(segment, wanted);
    if (got != wanted) {
        failReading(got < 0 ? file.errorString()
                            : QStringLiteral("the file became shorter while it was being sent"));
        return false;
    }

    char digest[Protocol::DigestSize];
    segmentDigest(QByteArrayView(segment, got), digest);
    const quint32 length = quint32(fixed + got);
    if (index == 0) {
        Protocol::writeFilePacketHead(packet.data(), length, fileSize, name, segmentCount, digest);
        trace(QStringLiteral("Data length: ") + QString::number(length));
    } else {
        Protocol::writeHashPacketHead(packet.data(), length, index, digest);
    }
    packet.resize(length);
    return handOver(packet);
}

QByteArray &UploadThread::nextPacketBuffer()
{
    QByteArray &buffer = packets[nextPacket];
    nextPacket = (nextPacket + 1) % packets.size();
    // Still held by the connection (or never made): a fresh one, rather
    // than writing into bytes that have not gone out yet.
    if (!buffer.isDetached() || buffer.capacity() < packetCapacity) {
        buffer = QByteArray();
        buffer.reserve(packetCapacity);
    }
    buffer.resize(packetCapacity);
    return buffer;
}

// Hands one packet to the connection once it holds at most MaxPendingBytes.
// False when the upload failed instead.
bool UploadThread::handOver(const QByteArray &packet)
{
    // The wait runs this thread's events: a failure met there stops the
    // upload before this packet.
    if (!waitUntilPendingAtMost(MaxPendingBytes))
        return false;
    // A connection that the peer closed is not open any more; writing to it
    // would only warn and return -1, so it counts as the failed write.
    if (socket->state() != QAbstractSocket::ConnectedState || socket->write(packet) == -1) {
        fail(QStringLiteral("Error writing data to server socket: ") + socket->errorString());
        return false;
    }
    return true;
}

// Lets the connection send until it holds at most `bound` bytes or is no
// longer connected. False when the upload failed meanwhile: an error of the
// connection, or a peer that took nothing for WriteWaitMs.
bool UploadThread::waitUntilPendingAtMost(qint64 bound)
{
    while (!failed && socket->state() == QAbstractSocket::ConnectedState
           && socket->bytesToWrite() > bound) {
        if (!waitForSendProgress() && !failed
            && socket->state() == QAbstractSocket::ConnectedState)
            fail(QStringLiteral("Socket error: the peer took no data for %1 seconds.")
                     .arg(WriteWaitMs / 1000));
    }
    return !failed;
}

// Runs this thread's events until the connection has sent some bytes (true),
// or it fails or closes, or WriteWaitMs pass without progress (false). An
// event loop rather than a blocking wait, so that what the peer sends
// meanwhile is dropped as it arrives instead of collecting for the whole
// wait.
bool UploadThread::waitForSendProgress()
{
    QEventLoop loop;
    bool sent = false;
    connect(socket, &QIODevice::bytesWritten, &loop, [&] {
        sent = true;
        loop.quit();
    });
    runDroppingIncoming(loop, WriteWaitMs);
    return sent;
}

// Runs this thread's events until `loop` quits, or the connection closes or
// fails, or `timeoutMs` pass; what the peer sends meanwhile is dropped.
void UploadThread::runDroppingIncoming(QEventLoop &loop, int timeoutMs)
{
    connect(socket, &QIODevice::readyRead, &loop, [this] { discardIncoming(); });
    connect(socket, &QAbstractSocket::disconnected, &loop, &QEventLoop::quit);
    connect(socket, &QAbstractSocket::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    discardIncoming();
    if (socket->state() == QAbstractSocket::ConnectedState)
        loop.exec();
}

// Closing a connection that still holds unread bytes from the peer makes the
// system reset it, and a reset throws away what is still on its way to the
// peer: the file's tail. So once every byte is handed over, our sending side
// is shut, and what the peer still sends is dropped until it closes the
// connection too (a downloader does so once it has the file), or a while
// has passed.
void UploadThread::waitForPeerToClose()
{
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    shutDownSending(socket->socketDescriptor());
    QEventLoop loop;
    runDroppingIncoming(loop, PeerCloseWaitMs);
}

// A peer has nothing more to send once its request is accepted. Whatever it
// sends anyway is dropped, so that it neither piles up in memory while the
// file goes out nor lies unread when the connection is closed (which would
// turn the close into a reset that can cut off the file's tail).
void UploadThread::discardIncoming()
{
    if (socket && socket->isReadable() && socket->bytesAvailable() > 0)
        socket->skip(socket->bytesAvailable());
}

void UploadThread::failReading(const QString &reason)
{
    fail(QStringLiteral("Cannot send the shared file ") + QDir::toNativeSeparators(file.fileName())
         + QStringLiteral(": ") + reason + QLatin1Char('.'));
}

// Reports a failure, once. The upload goes no further and ends through
// endUpload() when sendData() gets back from the step that failed.
void UploadThread::fail(const QString &text)
{
    if (failed || finishedEmitted)
        return;
    failed = true;
    emit error(text);
}

// The one end of every upload, whole or failed: closes the file, closes and
// releases the connection here in the worker's thread, which owns it, and
// emits finished() once. finished() has the worker deleted by the next event
// loop that runs in its thread, and each wait of sendData() runs one; so only
// sendData() calls this, as its last step, never from inside a wait.
void UploadThread::endUpload()
{
    if (finishedEmitted)
        return;
    file.close();
    disconnect(socket, nullptr, this, nullptr);
    discardIncoming();
    socket->disconnectFromHost();
    if (socket->state() != QAbstractSocket::UnconnectedState)
        socket->abort();
    socket->deleteLater();
    socket = nullptr;
    finishedEmitted = true;
    emit finished();
}

void UploadThread::socketError(QAbstractSocket::SocketError)
{
    if (finishedEmitted || failed)
        return;
    // The peer closing the connection is no error worth reporting.
    if (socket->error() == QAbstractSocket::RemoteHostClosedError)
        return;
    // Reaches this slot inside a wait of sendData(), which then stops.
    fail(QStringLiteral("Socket error: ") + socket->errorString());
}
