#include "scriptedpeer.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QMutexLocker>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

PeerStep sendStep(const QByteArray &bytes, int delayMs)
{
    return PeerStep{delayMs, bytes, false};
}

PeerStep closeStep(int delayMs)
{
    return PeerStep{delayMs, QByteArray(), true};
}

// Lives in the peer's thread.
class PeerCore : public QObject
{
public:
    PeerCore(const QList<PeerScript> &scripts, qsizetype requestSize)
        : m_scripts(scripts), m_requestSize(requestSize) {}

    quint16 listen(quint16 port)
    {
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, &PeerCore::accept);
        return m_server->listen(QHostAddress::LocalHost, port) ? m_server->serverPort() : 0;
    }

    int connectionCount() const
    {
        QMutexLocker lock(&m_mutex);
        return int(m_received.size());
    }

    QByteArray received(int connection) const
    {
        QMutexLocker lock(&m_mutex);
        return connection < m_received.size() ? m_received.at(connection) : QByteArray();
    }

private:
    void accept()
    {
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            socket->setParent(this);
            int index = 0;
            {
                QMutexLocker lock(&m_mutex);
                index = int(m_received.size());
                m_received.append(QByteArray());
            }
            const PeerScript script = m_scripts.isEmpty()
                ? PeerScript()
                : m_scripts.at(qMin(index, int(m_scripts.size()) - 1));
            auto started = std::make_shared<bool>(false);
            auto take = [this, socket, index, script, started] {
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
            take();
        }
    }

    void play(QTcpSocket *socket, PeerScript script, int step)
    {
        if (step >= script.size())
            return;
        const PeerStep current = script.at(step);
        QTimer::singleShot(current.delayMs, socket, [this, socket, script, step, current] {
            if (!current.bytes.isEmpty())
                socket->write(current.bytes);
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
};

ScriptedPeer::ScriptedPeer(const QList<PeerScript> &scripts, qsizetype requestSize, quint16 port)
{
    m_core = new PeerCore(scripts, requestSize);
    m_core->moveToThread(&m_thread);
    m_thread.start();
    quint16 listening = 0;
    QMetaObject::invokeMethod(
        m_core, [this, port, &listening] { listening = m_core->listen(port); },
        Qt::BlockingQueuedConnection);
    m_port = listening;
    m_listening = listening != 0;
}

ScriptedPeer::~ScriptedPeer()
{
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
