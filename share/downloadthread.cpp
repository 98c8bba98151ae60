#include "downloadthread.h"

#include <QTcpSocket>

#include "messageframe.h"
#include "tracing.h"
#include "segmentdigest.h"

namespace {

// How long one wait for more of a packet may pass without bytes.
constexpr int WaitStepMs = 5000;

// Raw digest bytes for a trace line: one character per byte, up to the
// first zero byte, never hexadecimal.
QString rawBytes(QByteArrayView bytes)
{
    const qsizetype zero = bytes.indexOf('\0');
    return QString::fromLatin1(zero >= 0 ? bytes.first(zero) : bytes);
}

// The number of segments of a file of `size` bytes, in 64 bits so that an
// absurd announced size cannot wrap into a plausible count.
quint64 segmentsFor(quint64 size)
{
    return (size >> Protocol::SegmentShift) + ((size & quint64(Protocol::SegmentSize - 1)) ? 1 : 0);
}

} // namespace

DownloadThread::DownloadThread(const QByteArray &fileRequest, QString path, QString peer,
                               quint16 peerPort)
    : QObject(nullptr), file(this)  // a child, so that it moves with the worker
{
    trace(QStringLiteral("Hooked up new thread."));
    request = fileRequest;
    savePath = path;
    host = peer;
    port = peerPort;
}

DownloadThread::~DownloadThread()
{
    // Closes the connection to the peer at once; `file` closes itself.
    delete socket;
}

void DownloadThread::connectHost()
{
    downloadInProgress = false;
    // Made here, not in the constructor, so that the socket belongs to this
    // worker's thread.
    socket = new QTcpSocket;
    connect(socket, &QIODevice::readyRead, this, &DownloadThread::receiveData);
    connect(socket, &QAbstractSocket::connected, this, &DownloadThread::sendData);
    // Qt 6 names the socket's error signal errorOccurred.
    connect(socket, &QAbstractSocket::errorOccurred, this, &DownloadThread::socketError);
    trace(QStringLiteral("Connecting to host..."));
    socket->connectToHost(host, port, QIODevice::ReadWrite);
    trace(QStringLiteral("Connected."));
}

void DownloadThread::sendData()
{
    trace(QStringLiteral("Sending data..."));
    if (socket->write(request) == -1) {
        emit error(QStringLiteral("Error writing data to socket: ") + socket->errorString());
        socket->close();
        socket->deleteLater();
        socket = nullptr;
        endDownload();
        return;
    }
    trace(QStringLiteral("Sent."));
}

void DownloadThread::socketError(QAbstractSocket::SocketError)
{
    if (finishedEmitted || !socket)
        return;
    if (socket->error() == QAbstractSocket::RemoteHostClosedError) {
        // Inside receiveData() the close cuts the packet being collected
        // short, and that handler says so. Between packets every packet
        // received has been handled, so none will ever complete the file.
        if (!receiving)
            fail(QStringLiteral("The peer closed the connection before the download was complete."));
        return;
    }
    fail(QStringLiteral("Socket error: ") + socket->errorString());
}

void DownloadThread::receiveData()
{
    if (finishedEmitted || !socket)
        return;
    receiving = true;
    trace(QStringLiteral("Receiving Data..."));
    // Every packet already received is handled before returning; the bytes
    // of the packets behind the one being handled wait in the socket.
    while (!finishedEmitted) {
        if (receiveBuffer.isEmpty() && socket->bytesAvailable() <= 0)
            break;
        quint32 length = 0;
        if (!collectPacket(length))
            break;
        if (handlePacket() == Outcome::Ended)
            break;
    }
    receiving = false;
}

// Moves bytes from the socket into receiveBuffer until it holds `target`
// bytes or the socket has no more. The bytes of the packets behind wait in
// the socket, so that receiveBuffer holds one packet at most: its room is
// reused for every packet and nothing is moved inside it.
void DownloadThread::appendSocketBytes(qsizetype target)
{
    const qint64 wanted = qMin<qint64>(socket->bytesAvailable(), target - receiveBuffer.size());
    if (wanted <= 0)
        return;
    const qsizetype held = receiveBuffer.size();
    receiveBuffer.resize(held + wanted);
    const qint64 got = socket->read(receiveBuffer.data() + held, wanted);
    receiveBuffer.resize(held + qMax<qint64>(got, 0));
}

// Gathers one whole packet at the front of receiveBuffer. False when the
// download has ended on the way (a packet cut short or a length no writer
// produces).
bool DownloadThread::collectPacket(quint32 &length)
{
    appendSocketBytes(4);
    while (receiveBuffer.size() < 4) {
        if (!socket->waitForReadyRead(WaitStepMs)) {
            fail(QStringLiteral("Failed to read the response data."));
            return false;
        }
        appendSocketBytes(4);
    }

    Protocol::readLength(receiveBuffer, length);
    trace(QStringLiteral("datasize: ") + QString::number(length));
    trace(QStringLiteral("Data size ") + QString::number(receiveBuffer.size()));
    trace(QStringLiteral("cSocket size: ") + QString::number(socket->bytesAvailable()));

    // Refused before collecting: a length outside what a writer produces
    // would otherwise make this thread gather up to 4 GiB for nothing.
    if (length < quint32(Protocol::HeadSize) || length > Protocol::MaxPacketLength) {
        fail(QStringLiteral("Received a packet with an invalid length of ")
             + QString::number(length) + QStringLiteral(" bytes."));
        return false;
    }

    appendSocketBytes(qsizetype(length));
    while (receiveBuffer.size() < qsizetype(length)) {
        if (!socket->waitForReadyRead(WaitStepMs))
            break;
        appendSocketBytes(qsizetype(length));
    }
    trace(QStringLiteral("Data size ") + QString::number(receiveBuffer.size()));

    if (receiveBuffer.size() < qsizetype(length)) {
        // A time-out has already been reported through socketError(); this
        // text follows it.
        fail(QStringLiteral("Failed to read the response data."));
        return false;
    }
    return true;
}

DownloadThread::Outcome DownloadThread::handlePacket()
{
    trace(QStringLiteral("Parsing header..."));
    if (!Protocol::hasMagic(receiveBuffer)) {
        endDownload();
        return Outcome::Ended;
    }
    if (Protocol::hasCommand(receiveBuffer, Protocol::CommandFile))
        return handleFilePacket();
    if (Protocol::hasCommand(receiveBuffer, Protocol::CommandHash))
        return handleHashPacket();

    emit error(QStringLiteral("Received unknown response."));
    trace(QStringLiteral("Unknown response."));
    endDownload();
    return Outcome::Ended;
}

DownloadThread::Outcome DownloadThread::handleFilePacket()
{
    if (downloadInProgress) {
        fail(QStringLiteral("Received FILE command with download in progress."));
        return Outcome::Ended;
    }
    Protocol::FilePacketView packet;
    if (Protocol::parseFilePacket(receiveBuffer, packet) != Protocol::ParseResult::Complete) {
        fail(QStringLiteral("Received a malformed FILE packet."));
        return Outcome::Ended;
    }
    fileSize = packet.fileSize;
    segmentCount = packet.segmentCount;
    segmentsDone = 0;

    // A count that disagrees with the size could never add up to the file,
    // and a download must not be reported complete when it is not.
    if (segmentsFor(fileSize) != segmentCount) {
        fail(QStringLiteral("Received FILE packet announcing ") + QString::number(segmentCount)
             + QStringLiteral(" segments for a file of ") + QString::number(fileSize)
             + QStringLiteral(" bytes."));
        return Outcome::Ended;
    }
    if (!checkSegmentSize(0, packet.segment.size()) || !checkDigest(packet.digest, packet.segment))
        return Outcome::Ended;

    trace(QStringLiteral("Writing ") + QString::number(packet.segment.size())
          + QStringLiteral(" bytes to file..."));
    file.setFileName(savePath);
    if (!file.open(QIODevice::WriteOnly)) {
        fail(QStringLiteral("Could not open ") + savePath + QStringLiteral(" for writing: ")
             + file.errorString());
        return Outcome::Ended;
    }
    if (!writeSegment(packet.segment))
        return Outcome::Ended;
    return segmentWritten(false, packet.length);
}

DownloadThread::Outcome DownloadThread::handleHashPacket()
{
    // Nothing is open and no count is known before the FILE packet: such a
    // packet must never pass for segment 0.
    if (!downloadInProgress) {
        fail(QStringLiteral("Received HASH packet before the FILE packet."));
        return Outcome::Ended;
    }
    Protocol::HashPacketView packet;
    if (Protocol::parseHashPacket(receiveBuffer, packet) != Protocol::ParseResult::Complete) {
        fail(QStringLiteral("Received a malformed HASH packet."));
        return Outcome::Ended;
    }
    if (packet.segmentIndex != segmentsDone) {
        fail(QStringLiteral("Next segment count is ") + QString::number(packet.segmentIndex)
             + QStringLiteral(" but should be ") + QString::number(segmentsDone));
        return Outcome::Ended;
    }
    if (!checkSegmentSize(packet.segmentIndex, packet.segment.size())
        || !checkDigest(packet.digest, packet.segment))
        return Outcome::Ended;

    trace(QStringLiteral("Writing ") + QString::number(packet.segment.size())
          + QStringLiteral(" bytes to file..."));
    if (!writeSegment(packet.segment))
        return Outcome::Ended;
    return segmentWritten(true, packet.length);
}

// Every segment but the last holds exactly SegmentSize bytes and the last
// the remainder, so the segments add up to the announced size.
bool DownloadThread::checkSegmentSize(quint32 index, qsizetype size)
{
    const quint64 before = quint64(index) * quint64(Protocol::SegmentSize);
    const quint64 expected = qMin(quint64(Protocol::SegmentSize), fileSize - before);
    if (quint64(size) == expected)
        return true;
    fail(QStringLiteral("Received segment ") + QString::number(index) + QStringLiteral(" of ")
         + QString::number(size) + QStringLiteral(" bytes; it should hold ")
         + QString::number(expected) + QStringLiteral(" bytes."));
    return false;
}

bool DownloadThread::checkDigest(QByteArrayView digest, QByteArrayView segment)
{
    char computed[Protocol::DigestSize];
    segmentDigest(segment, computed);
    const QByteArrayView computedView(computed, Protocol::DigestSize);
    if (digest.size() == Protocol::DigestSize && digest == computedView)
        return true;
    trace(QStringLiteral("File hash: ") + rawBytes(digest));
    trace(QStringLiteral("New hash: ") + rawBytes(computedView));
    fail(QStringLiteral("Hash failure; possibly corrupted download."));
    return false;
}

bool DownloadThread::writeSegment(QByteArrayView segment)
{
    if (file.write(segment.data(), segment.size()) == segment.size()) {
        ++segmentsDone;
        return true;
    }
    fail(QStringLiteral("Could not write to ") + savePath + QStringLiteral(": ")
         + file.errorString());
    return false;
}

DownloadThread::Outcome DownloadThread::segmentWritten(bool fromHashPacket, qsizetype packetLength)
{
    if (segmentsDone < segmentCount) {
        if (fromHashPacket)
            trace(QStringLiteral("Written. Continuing with next segment."));
        emit progress(int(quint64(segmentsDone) * 100 / segmentCount));
        // The buffer holds this packet alone; emptying it keeps its room.
        receiveBuffer.remove(0, packetLength);
        if (!fromHashPacket)
            downloadInProgress = true;
        return Outcome::Continue;
    }

    if (fromHashPacket)
        trace(QStringLiteral("Written. Emitting finished()."));
    // close() would drop a failed write of buffered bytes without a word.
    if (!file.flush()) {
        fail(QStringLiteral("Could not write to ") + savePath + QStringLiteral(": ")
             + file.errorString());
        return Outcome::Ended;
    }
    file.close();
    emit progress(100);
    endDownload();
    return Outcome::Ended;
}

// Reports one failure. The text goes out even after a socket error has
// ended the download, so that a time-out is followed by the failed read.
void DownloadThread::fail(const QString &text)
{
    emit error(text);
    endDownload();
}

void DownloadThread::endDownload()
{
    if (finishedEmitted)
        return;
    finishedEmitted = true;
    emit finished();
}
