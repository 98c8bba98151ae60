#ifndef SCRIPTEDPEER_H
#define SCRIPTEDPEER_H

// A raw share-protocol peer for the client's tests: it listens on loopback
// in a thread of its own (the window blocks its own thread while it collects
// a reply) and, on every connection, waits for the client's request and then
// plays a script of byte chunks, pauses and a close.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QThread>

class QTcpServer;
class QTcpSocket;

struct PeerStep
{
    int delayMs = 0;       // pause before this step
    QByteArray bytes;      // written in one write
    bool close = false;    // then closes the connection (after the bytes went out)
    // Stops reading what the client sends (its bytes pile up in the
    // connection until the client can write no more), or reads on again.
    bool pauseReading = false;
    bool resumeReading = false;
};

// Steps of one connection.
using PeerScript = QList<PeerStep>;

PeerStep sendStep(const QByteArray &bytes, int delayMs = 0);
PeerStep closeStep(int delayMs = 0);
PeerStep pauseReadingStep(int delayMs = 0);
PeerStep resumeReadingStep(int delayMs = 0);

class PeerCore;

class ScriptedPeer
{
public:
    // Connection n plays scripts[n]; later connections play the last one.
    // The script starts once `requestSize` bytes have arrived (0: at once).
    // Port 0 picks a free port; another loopback address (127.0.0.2, ...)
    // stands for another computer.
    ScriptedPeer(const QList<PeerScript> &scripts, qsizetype requestSize, quint16 port = 0,
                 const QHostAddress &address = QHostAddress(QHostAddress::LocalHost));
    ~ScriptedPeer();

    bool isListening() const { return m_listening; }
    quint16 port() const { return m_port; }
    int connectionCount() const;
    // The bytes that connection n received from the client.
    QByteArray received(int connection) const;

    // Leaves new connections in their handshake: the listening queue is
    // filled with a connection of the peer's own, so that the kernel drops
    // a client's connection requests and the client stays connecting until
    // releaseHandshakes(); it then connects at its next retry (within about
    // a second or two). That own connection is never counted or played to.
    void holdHandshakes();
    void releaseHandshakes();

private:
    QThread m_thread;
    PeerCore *m_core = nullptr;
    bool m_listening = false;
    quint16 m_port = 0;
};

#endif
