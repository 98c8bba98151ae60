/*
 * Runs a scripted TCP peer in a thread of its own. ScriptedPeer, used from the test's thread, owns
 * the QThread and moves a PeerCore into it, reaching it through blocking queued calls for
 * listening, holding, releasing and deleting, and directly for the received bytes, which a mutex
 * guards. PeerCore numbers the connections in arrival order, keeps each one's bytes, and once a
 * connection has sent requestSize bytes plays its script on single-shot timers. Pausing works by
 * shrinking Qt's read buffer so that the client's writes back up.
 */
#include "client/scriptedpeer.h"

#include <QHash>
#include <QHostAddress>
#include <QMetaObject>
#include <QMutexLocker>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <memory>

PeerStep sendStep(const QByteArray &bytes, int delayMs)
{
    return PeerStep{delayMs, bytes, false};
}

PeerStep closeStep(int delayMs)
{
    return PeerStep{delayMs, QByteArray(), true};
}

PeerStep pauseReadingStep(int delayMs)
{
    PeerStep step;
    step.delayMs = delayMs;
    step.pauseReading = true;
    return step;
}

PeerStep resumeReadingStep(int delayMs)
{
    PeerStep step;
    step.delayMs = delayMs;
    step.resumeReading = true;
    return step;
}

namespace {
// Set on a connection whose peer has stopped reading.
const char PausedProperty[] = "scriptedPeerPaused";
} // namespace

// Lives in the peer's thread.
class PeerCore : public QObject
{
public:
    PeerCore(const QList<PeerScript> &scripts, qsizetype requestSize)
        : m_scripts(scripts), m_requestSize(requestSize) {}

    // Returns 0 when listening fails, which ScriptedPeer turns into isListening() false; with port
    // 0 the port the system chose comes back.
    quint16 listen(const QHostAddress &address, quint16 port)
    {
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, &PeerCore::accept);
        return m_server->listen(address, port) ? m_server->serverPort() : 0;
    }

    int connectionCount() const
    {
        // The test's thread calls these directly while accept() and the takers append in the peer
        // thread, so every touch of m_received holds the mutex.
        QMutexLocker lock(&m_mutex);
        return int(m_received.size());
    }

    QByteArray received(int connection) const
    {
        QMutexLocker lock(&m_mutex);
        return connection < m_received.size() ? m_received.at(connection) : QByteArray();
    }

    void holdHandshakes()
    {
        // A backlog of 0 leaves room for one connection in the queue: the
        // filler's. Listening again is the only way to change the backlog.
        const QHostAddress address = m_server->serverAddress();
        const quint16 port = m_server->serverPort();
        // Listening again on the same address and port keeps the port the client already knows,
        // now with the smaller queue.
        m_server->close();
        m_server->setListenBacklogSize(0);
        m_server->listen(address, port);
        m_server->pauseAccepting();
        m_filler = new QTcpSocket(this);
        m_filler->connectToHost(address, port);
        // Runs in the peer thread, which blocks here up to five seconds; the kernel completes this
        // connection into the queue although accepting is paused, and that fills it.
        m_filler->waitForConnected(5000);
    }

    // accept() then drops the filler, and the client gets in at its next retry.
    void releaseHandshakes() { m_server->resumeAccepting(); }

private:
    void accept()
    {
        // Drains every pending connection, since one newConnection signal can stand for several.
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            socket->setParent(this);
            if (m_filler && socket->peerPort() == m_filler->localPort()) {
                socket->deleteLater();
                continue;
            }
            int index = 0;
            {
                // The index is the connection's order of arrival and also its slot in m_received.
                QMutexLocker lock(&m_mutex);
                index = int(m_received.size());
                m_received.append(QByteArray());
            }
            // With two scripts, connection 0 plays the first and connections 1, 2, ... the second;
            // no scripts give an empty script, which play() ends at once.
            const PeerScript script = m_scripts.isEmpty()
                ? PeerScript()
                : m_scripts.at(qMin(index, int(m_scripts.size()) - 1));
            // Shared because the lambda is copied into the connection and into m_takers; both
            // copies must see one flag so that the script starts only once.
            auto started = std::make_shared<bool>(false);
            auto take = [this, socket, index, script, started] {
                // While paused nothing is read, so the client's bytes stay in Qt's buffer and in
                // the kernel's.
                if (socket->property(PausedProperty).toBool())
                    return;
                const QByteArray bytes = socket->readAll();
                qsizetype held = 0;
                {
                    QMutexLocker lock(&m_mutex);
                    m_received[index] += bytes;
                    held = m_received[index].size();
                }
                if (!*started && held >= m_requestSize) {
                    *started = true;
                    play(socket, script, 0);
                }
            };
            connect(socket, &QIODevice::readyRead, this, take);
            m_takers.insert(socket, take);
            // Takes what arrived before the connect; with requestSize 0 this starts the script at
            // once, since 0 >= 0.
            take();
        }
    }

    void play(QTcpSocket *socket, PeerScript script, int step)
    {
        if (step >= script.size())
            return;
        const PeerStep current = script.at(step);
        // Each delay counts from the end of the previous step; with the socket as context, pending
        // steps are dropped if the socket is deleted first.
        QTimer::singleShot(current.delayMs, socket, [this, socket, script, step, current] {
            if (current.pauseReading) {
                // Qt stops reading from the connection once its own buffer
                // is full, so the client's bytes back up into the kernel's
                // buffers and then into the client.
                socket->setProperty(PausedProperty, true);
                socket->setReadBufferSize(1);
            }
            if (current.resumeReading) {
                socket->setProperty(PausedProperty, false);
                socket->setReadBufferSize(0);
                // Every playing socket has its taker, inserted in accept() before take() could
                // start play().
                m_takers.value(socket)();  // what waited in Qt's buffer
            }
            if (!current.bytes.isEmpty())
                socket->write(current.bytes);
            // A close ends the script: later steps never run, and disconnectFromHost lets the
            // bytes already written go out first.
            if (current.close) {
                socket->disconnectFromHost();
                return;
            }
            play(socket, script, step + 1);
        });
    }

    QList<PeerScript> m_scripts;
    qsizetype m_requestSize;
    QTcpServer *m_server = nullptr;
    mutable QMutex m_mutex;
    QList<QByteArray> m_received;
    QHash<QTcpSocket *, std::function<void()>> m_takers;
    QTcpSocket *m_filler = nullptr;
};

ScriptedPeer::ScriptedPeer(const QList<PeerScript> &scripts, qsizetype requestSize, quint16 port,
                           const QHostAddress &address)
{
    // Moved before the thread starts; listen() must then run in the peer thread so that the server
    // and its sockets belong to it.
    m_core = new PeerCore(scripts, requestSize);
    m_core->moveToThread(&m_thread);
    m_thread.start();
    quint16 listening = 0;
    // Blocks until the lambda has run, so the references to address and listening are still valid
    // inside it.
    QMetaObject::invokeMethod(
        m_core, [this, port, &address, &listening] { listening = m_core->listen(address, port); },
        Qt::BlockingQueuedConnection);
    m_port = listening;
    m_listening = listening != 0;
}

ScriptedPeer::~ScriptedPeer()
{
    // The core, its server and its sockets are deleted in their own thread before it quits, so no
    // step of a script can fire afterwards.
    QMetaObject::invokeMethod(m_core, [this] { delete m_core; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

int ScriptedPeer::connectionCount() const
{
    return m_core->connectionCount();
}

QByteArray ScriptedPeer::received(int connection) const
{
    return m_core->received(connection);
}

void ScriptedPeer::holdHandshakes()
{
    // Blocks the caller until the filler is connected or five seconds have passed.
    QMetaObject::invokeMethod(m_core, [this] { m_core->holdHandshakes(); },
                              Qt::BlockingQueuedConnection);
}

void ScriptedPeer::releaseHandshakes()
{
    QMetaObject::invokeMethod(m_core, [this] { m_core->releaseHandshakes(); },
                              Qt::BlockingQueuedConnection);
}
