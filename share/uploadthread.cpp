#include "uploadthread.h"

#include <QDir>
#include <QFileInfo>
#include <QTcpSocket>

#include "messageframe.h"
#include "segmentdigest.h"
#include "tracing.h"

namespace {

// The connection may run this far ahead of the network before the worker
// waits: a few packets, so memory stays flat whatever the file's size.
constexpr qint64 MaxPendingBytes = 4 * Protocol::SegmentSize;

// A peer that takes no byte for this long is treated as gone; the socket
// reports the time-out through its error signal.
constexpr int WriteWaitMs = 30000;

qint64 segmentBytesAt(quint32 index, quint64 fileSize)
{
    const quint64 start = quint64(index) * quint64(Protocol::SegmentSize);
    if (start >= fileSize)
        return 0;
    return qint64(qMin(fileSize - start, quint64(Protocol::SegmentSize)));
}

} // namespace

UploadThread::UploadThread(const QString &filePath, QTcpSocket *socket)
    : socket(socket), file(filePath, this)  // a child, so that it moves with the worker
{
}

UploadThread::~UploadThread() = default;

void UploadThread::sendData()
{
    // Qt 6 names the socket's error signal errorOccurred.
    connect(socket, &QAbstractSocket::errorOccurred, this, &UploadThread::socketError);

    if (!file.open(QIODevice::ReadOnly)) {
        failUpload(file.errorString());
        return;
    }

    const quint64 fileSize = quint64(file.size());
    const QByteArray name = Protocol::encodeName(QFileInfo(file.fileName()).fileName());
    const quint32 segmentCount = Protocol::segmentCountFor(fileSize);

    packetCapacity = Protocol::FilePacketFixedSize + name.size()
                     + qMin(qint64(fileSize), Protocol::SegmentSize);
    // One more than the connection may hold back, so the buffer taken next
    // is normally free again.
    packets.resize(MaxPendingBytes / Protocol::SegmentSize + 2);

    // An empty file still travels as one FILE packet with an empty segment.
    for (quint32 index = 0; index == 0 || index < segmentCount; ++index) {
        if (finishedEmitted) {
            // socketError ended the upload during a wait.
            endUpload();
            return;
        }
        if (!sendSegment(index, fileSize, name, segmentCount))
            return;
    }

    // Everything handed over reaches the peer before the worker ends: the
    // thread runs no event loop that would send it later.
    waitUntilPendingAtMost(0);
    endUpload();
    if (!finishedEmitted)
        finish();
}

// Reads segment `index` into the packet buffer behind the fixed part,
// digests it there, writes the fixed part in front and hands the packet to
// the connection. False when the upload has ended.
bool UploadThread::sendSegment(quint32 index, quint64 fileSize, const QByteArray &name,
                               quint32 segmentCount)
{
    const qsizetype fixed = index == 0 ? Protocol::FilePacketFixedSize + name.size()
                                       : Protocol::HashPacketFixedSize;
    const qint64 wanted = segmentBytesAt(index, fileSize);
    QByteArray &packet = nextPacketBuffer();
    char *segment = packet.data() + fixed;

    // Exactly the bytes of this segment's place: a file that grew since the
    // upload began sends no more than its FILE packet announced.
    const qint64 got = file.read(segment, wanted);
    if (got != wanted) {
        failUpload(got < 0 ? file.errorString()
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

// Lets the connection send until it holds at most `bound` bytes, or the
// upload ends, or the connection stops taking bytes.
void UploadThread::waitUntilPendingAtMost(qint64 bound)
{
    while (!finishedEmitted && socket->state() == QAbstractSocket::ConnectedState
           && socket->bytesToWrite() > bound) {
        const bool wrote = socket->waitForBytesWritten(WriteWaitMs);
        discardIncoming();
        if (!wrote)
            break;
    }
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

bool UploadThread::handOver(const QByteArray &packet)
{
    waitUntilPendingAtMost(MaxPendingBytes);
    if (finishedEmitted) {
        endUpload();
        return false;
    }
    // A connection that the peer closed is not open any more; writing to it
    // would only warn and return -1, so it counts as the failed write.
    if (socket->state() != QAbstractSocket::ConnectedState || socket->write(packet) == -1) {
        const QString text = QStringLiteral("Error writing data to server socket: ")
                             + socket->errorString();
        endUpload();
        emit error(text);
        finish();
        return false;
    }
    return true;
}

void UploadThread::failUpload(const QString &reason)
{
    const QString text = QStringLiteral("Cannot send the shared file ")
                         + QDir::toNativeSeparators(file.fileName()) + QStringLiteral(": ")
                         + reason + QLatin1Char('.');
    endUpload();
    emit error(text);
    finish();
}

// Closes the file and closes and releases the connection, here in the
// worker's thread, which owns it.
void UploadThread::endUpload()
{
    file.close();
    if (!socket)
        return;
    disconnect(socket, nullptr, this, nullptr);
    discardIncoming();
    socket->disconnectFromHost();
    if (socket->state() != QAbstractSocket::UnconnectedState)
        socket->abort();
    socket->deleteLater();
    socket = nullptr;
}

void UploadThread::finish()
{
    finishedEmitted = true;
    emit finished();
}

void UploadThread::socketError(QAbstractSocket::SocketError)
{
    if (finishedEmitted || !socket)
        return;
    // The peer closing the connection is no error worth reporting.
    if (socket->error() == QAbstractSocket::RemoteHostClosedError)
        return;
    emit error(QStringLiteral("Socket error: ") + socket->errorString());
    finish();
}
