/*
 * Opens a loopback listener and client, hands the accepted connection to an UploadThread started
 * through WorkerThread::launch, and records what the worker shows outside: bytes the client reads,
 * error texts, the finished() count, and the end of worker, thread and connection. Any failed
 * setup step returns early and leaves started() false. waitUntilEnded polls those flags, and
 * splitPackets parses the received stream by its own length fields.
 */
#include "serving/uploadharness.h"

#include <QTest>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "share/uploadthread.h"
#include "share/workerthread.h"

UploadRun::UploadRun(const QString &path, const Options &options)
{
    // Port 0 lets the system choose a free port.
    if (!m_listener.listen(QHostAddress::LocalHost, 0))
        return;
    if (options.kernelBufferSize > 0)
        m_client.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption,
                                 options.kernelBufferSize);
    if (options.readBufferSize > 0)
        m_client.setReadBufferSize(options.readBufferSize);
    if (options.readAsItArrives) {
        connect(&m_client, &QIODevice::readyRead, this, [this] { received += m_client.readAll(); });
    }
    m_client.connectToHost(QHostAddress::LocalHost, m_listener.serverPort());
    // Both ends must finish connecting; a timeout leaves the run not started.
    if (!m_listener.waitForNewConnection(10000) || !m_client.waitForConnected(10000))
        return;
    QTcpSocket *served = m_listener.nextPendingConnection();
    if (!served)
        return;
    if (options.kernelBufferSize > 0)
        served->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption,
                                options.kernelBufferSize);
    if (options.unacknowledgedLimitMs > 0) {
        const unsigned int limit = unsigned(options.unacknowledgedLimitMs);
        // TCP_USER_TIMEOUT takes milliseconds as an unsigned int; if the system refuses it the run
        // counts as not started.
        if (::setsockopt(int(served->socketDescriptor()), IPPROTO_TCP, TCP_USER_TIMEOUT, &limit,
                         sizeof limit)
            != 0)
            return;
    }

    // Deleting on disconnect is what later sets connectionDestroyed.
    connect(served, &QAbstractSocket::disconnected, served, &QObject::deleteLater);
    connect(served, &QObject::destroyed, this, [this] { connectionDestroyed = true; });
    // Runs in whichever thread takes the bytes in, so it reads the
    // connection from its own thread.
    connect(
        served, &QIODevice::readyRead, served,
        [served, mostHeld = m_mostHeld] {
            // A lock-free maximum: on failure compare_exchange_weak reloads seen, so the loop ends
            // once the stored value is at least held, e.g. stored 4096, held 65536 stores 65536.
            const qint64 held = served->bytesAvailable();
            qint64 seen = mostHeld->load();
            while (held > seen && !mostHeld->compare_exchange_weak(seen, held)) {}
        },
        Qt::DirectConnection);

    auto *worker = new UploadThread(path, served);
    WorkerThread::launch(
        worker, &UploadThread::sendData, this,
        [this](const QString &text) { errors << text; },
        [this, worker, served](QThread *thread) {
            // The connection is the listener's child, and Qt cannot move an object with a parent
            // to another thread.
            served->setParent(nullptr);
            served->moveToThread(thread);
            connect(worker, &UploadThread::finished, this, [this] { ++finishedCount; });
            connect(worker, &QObject::destroyed, this, [this] { workerDestroyed = true; });
            connect(thread, &QThread::finished, this, [this] { threadFinished = true; });
        });
    // Reached only when every step above succeeded.
    m_started = true;
}

UploadRun::~UploadRun() = default;

bool UploadRun::waitUntilEnded(int timeoutMs)
{
    return QTest::qWaitFor(
        [this] {
            // The client's state is checked too, so the close has reached the test's end as well.
            return threadFinished && workerDestroyed && connectionDestroyed
                   && m_client.state() == QAbstractSocket::UnconnectedState;
        },
        timeoutMs);
}

namespace {

// A little-endian field of `bytes`, read without the library under test.
template <typename T> T fieldAt(QByteArrayView bytes, qsizetype offset)
{
    T value = 0;
    // Works from the highest byte down, e.g. bytes 01 02 00 00 as quint32 give 0x0201, 513.
    for (qsizetype i = qsizetype(sizeof(T)) - 1; i >= 0; --i)
        value = T(value << 8) | T(quint8(bytes.at(offset + i)));
    return value;
}

} // namespace

QList<SeenPacket> splitPackets(const QByteArray &stream, QByteArray *rest)
{
    QList<SeenPacket> packets;
    qsizetype at = 0;
    // 18 bytes hold the 4-byte length and the 14-byte command.
    while (stream.size() - at >= 18) {
        const quint32 length = fieldAt<quint32>(stream, at);
        // A length under 18 or past the stream's end stops parsing; those bytes go to rest.
        if (length < 18 || stream.size() - at < qsizetype(length))
            break;
        const QByteArray bytes = stream.mid(at, length);
        SeenPacket packet;
        packet.length = length;
        packet.command = bytes.mid(4, 14);  // magic, separator and command
        // FILE layout with name length n: size at 18, n at 26, name at 30, segment count at 30+n,
        // digest at 34+n, data at 54+n.
        if (packet.command == QByteArray("VELMARKWT\0FILE", 14) && length >= 54) {
            packet.fileSize = fieldAt<quint64>(bytes, 18);
            const quint32 n = fieldAt<quint32>(bytes, 26);
            // A name running past the packet stops parsing here, leaving this packet in rest.
            if (54 + qsizetype(n) > bytes.size())
                break;
            packet.name = bytes.mid(30, n);
            packet.segmentCount = fieldAt<quint32>(bytes, 30 + n);
            packet.digest = bytes.mid(34 + n, 20);
            packet.segment = bytes.mid(54 + n);
        } else if (packet.command == QByteArray("VELMARKWT\0HASH", 14) && length >= 42) {
            packet.segmentIndex = fieldAt<quint32>(bytes, 18);
            packet.digest = bytes.mid(22, 20);
            packet.segment = bytes.mid(42);
        }
        // Packets of any other command are kept with only length and command set.
        packets.append(packet);
        at += length;
    }
    if (rest)
        *rest = stream.mid(at);
    return packets;
}
