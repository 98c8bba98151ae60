#include "share/downloadthread.h"

#include <QTcpSocket>

#include "share/messageframe.h"
#include "share/tracing.h"
#include "share/segmentdigest.h"

namespace {

// How long one wait for more of a packet may pass without bytes.
constexpr int WaitStepMs = 5000;

// How long a connected peer may send nothing between packets, as long as an
// upload waits for a peer that takes nothing.
constexpr int SilenceLimitMs = 30000;

} // namespace

DownloadThread::DownloadThread(const QByteArray &fileRequest, QString path, QString peer,
                               quint16 peerPort, QString name)
    : QObject(nullptr), file(this), silence(this)  // children, so that they move with the worker
{
    trace(QStringLiteral("Hooked up new thread."));
    request = fileRequest;
    savePath = path;
    host = peer;
    port = peerPort;
    remoteName = name;
    silence.setSingleShot(true);
    silence.setInterval(SilenceLimitMs);
    connect(&silence, &QTimer::timeout, this, &DownloadThread::peerFellSilent);
}

DownloadThread::~DownloadThread()
{
    // Closes the connection to the peer at once; `file` closes itself.
    delete socket;
}

void DownloadThread::connectHost()
{
    state = State::AwaitingFile;
    // Made here, not in the constructor, so that the socket belongs to this
    // worker's thread.
    socket = new QTcpSocket;
    connect(socket, &QIODevice::readyRead, this, &DownloadThread::receiveData);
    connect(socket, &QAbstractSocket::connected, this, &DownloadThread::sendData);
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
    // Connecting is bounded by the socket itself; from here on only the
    // peer's bytes move the download on.
    silence.start();
}

void DownloadThread::socketError(QAbstractSocket::SocketError)
{
    if (state == State::Ended || !socket)
        return;
    if (socket->error() == QAbstractSocket::RemoteHostClosedError) {
        // Inside receiveData() the close cuts the packet being collected
        // short, and that handler says so. Between packets every packet
        // received has been handled, so none will ever complete the file.
        if (state != State::MidPacket)
            fail(QStringLiteral("The peer closed the connection before the download was complete."));
        return;
    }
    fail(QStringLiteral("Socket error: ") + socket->errorString());
}

void DownloadThread::receiveData()
{
    if (state == State::Ended || !socket)
        return;
    trace(QStringLiteral("Receiving Data..."));
    // Every packet already received is handled before returning; the bytes
    // of the packets behind the one being handled wait in the socket.
    while (state != State::Ended) {
        if (receiveBuffer.isEmpty() && socket->bytesAvailable() <= 0)
            break;
        if (!collectPacket() || state == State::Ended)
            break;
        if (handlePacket() == Outcome::Ended)
            break;
    }
    if (state != State::Ended)
        silence.start();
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

// One wait of at most WaitStepMs for more of a packet; true when bytes came.
bool DownloadThread::waitForMore()
{
    const State between = state;
    state = State::MidPacket;
    const bool arrived = socket->waitForReadyRead(WaitStepMs);
    // A socket error during the wait may have ended the download.
    if (state == State::MidPacket)
        state = between;
    return arrived;
}

// Gathers one whole packet at the front of receiveBuffer. False when the
// download has ended on the way (a packet cut short or a length no writer
// produces).
bool DownloadThread::collectPacket()
{
    appendSocketBytes(4);
    while (receiveBuffer.size() < 4) {
        if (!waitForMore()) {
            fail(QStringLiteral("Failed to read the response data."));
            return false;
        }
        appendSocketBytes(4);
    }

    quint32 length = 0;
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
        if (!waitForMore())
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
    switch (Protocol::classifyHead(receiveBuffer)) {
    case Protocol::HeadKind::WrongMagic:
        fail(QStringLiteral("Received a packet with a wrong magic."));
        return Outcome::Ended;
    case Protocol::HeadKind::File:
        return handleFilePacket();
    case Protocol::HeadKind::Hash:
        return handleHashPacket();
    case Protocol::HeadKind::List:
    case Protocol::HeadKind::OtherCommand:
        break;
    }
    emit error(QStringLiteral("Received unknown response."));
    trace(QStringLiteral("Unknown response."));
    endDownload();
    return Outcome::Ended;
}

DownloadThread::Outcome DownloadThread::handleFilePacket()
{
    if (state == State::Receiving) {
        fail(QStringLiteral("Received FILE command with download in progress."));
        return Outcome::Ended;
    }
    Protocol::FilePacketView packet;
    if (Protocol::parseFilePacket(receiveBuffer, packet) != Protocol::ParseResult::Complete) {
        fail(QStringLiteral("Received a malformed FILE packet."));
        return Outcome::Ended;
    }
    // The peer's user may have added or removed shares since the listing,
    // and then the same id names another file. Compared as the listing
    // shows names, so that the file the user chose is the one accepted.
    if (Protocol::decodeName(packet.name) != remoteName) {
        fail(QStringLiteral("The peer's shared files have changed since they were listed; "
                            "press Refresh and choose the file again."));
        return Outcome::Ended;
    }
    fileSize = packet.fileSize;
    segmentCount = packet.segmentCount;
    segmentsDone = 0;

    // A count that disagrees with the size could never add up to the file,
    // and a download must not be reported complete when it is not.
    if (Protocol::segmentCountFor(fileSize) != segmentCount) {
        fail(QStringLiteral("Received FILE packet announcing ") + QString::number(segmentCount)
             + QStringLiteral(" segments for a file of ") + QString::number(fileSize)
             + QStringLiteral(" bytes."));
        return Outcome::Ended;
    }
    if (!takeSegment(0, packet.digest, packet.segment))
        return Outcome::Ended;
    // From here on HASH packets carry the rest, and another FILE packet is
    // refused.
    if (moreSegmentsFollow())
        state = State::Receiving;
    return segmentWritten(packet.length);
}

DownloadThread::Outcome DownloadThread::handleHashPacket()
{
    // Nothing is open and no count is known before the FILE packet: such a
    // packet must never pass for segment 0.
    if (state != State::Receiving) {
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
    if (!takeSegment(packet.segmentIndex, packet.digest, packet.segment))
        return Outcome::Ended;
    trace(moreSegmentsFollow() ? QStringLiteral("Written. Continuing with next segment.")
                               : QStringLiteral("Written. Emitting finished()."));
    return segmentWritten(packet.length);
}

// Checks segment `index` and writes it to the file; false when the download
// has ended instead.
bool DownloadThread::takeSegment(quint32 index, QByteArrayView digest, QByteArrayView segment)
{
    return checkSegmentSize(index, segment.size()) && checkDigest(digest, segment)
           && writeSegment(segment);
}

// Every segment but the last holds exactly SegmentSize bytes and the last
// the remainder, so the segments add up to the announced size.
bool DownloadThread::checkSegmentSize(quint32 index, qsizetype size)
{
    const qint64 expected = Protocol::segmentSizeAt(index, fileSize);
    if (size == expected)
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
    // One character per byte up to the first zero byte, never hexadecimal.
    trace(QStringLiteral("File hash: ") + Protocol::decodeName(digest));
    trace(QStringLiteral("New hash: ") + Protocol::decodeName(computedView));
    fail(QStringLiteral("Hash failure; possibly corrupted download."));
    return false;
}

bool DownloadThread::writeSegment(QByteArrayView segment)
{
    trace(QStringLiteral("Writing ") + QString::number(segment.size())
          + QStringLiteral(" bytes to file..."));
    // The file is made only once its first segment has passed its checks,
    // so that a refused download leaves a file already there as it was.
    if (segmentsDone == 0) {
        file.setFileName(savePath);
        if (!file.open(QIODevice::WriteOnly)) {
            fail(QStringLiteral("Could not open ") + savePath + QStringLiteral(" for writing: ")
                 + file.errorString());
            return false;
        }
    }
    if (file.write(segment.data(), segment.size()) == segment.size()) {
        ++segmentsDone;
        return true;
    }
    fail(QStringLiteral("Could not write to ") + savePath + QStringLiteral(": ")
         + file.errorString());
    return false;
}

// The tail of every packet whose segment is written: the download goes on
// with the next packet, or it is complete.
DownloadThread::Outcome DownloadThread::segmentWritten(qsizetype packetLength)
{
    if (moreSegmentsFollow()) {
        emit progress(int(quint64(segmentsDone) * 100 / segmentCount));
        // The buffer holds this packet alone; emptying it keeps its room.
        receiveBuffer.remove(0, packetLength);
        return Outcome::Continue;
    }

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

void DownloadThread::peerFellSilent()
{
    if (state == State::Ended)
        return;
    fail(QStringLiteral("Socket error: the peer sent no data for %1 seconds.")
             .arg(SilenceLimitMs / 1000));
}

void DownloadThread::endDownload()
{
    if (state == State::Ended)
        return;
    state = State::Ended;
    silence.stop();
    emit finished();
}
