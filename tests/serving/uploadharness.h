#ifndef UPLOADHARNESS_H
#define UPLOADHARNESS_H

// Runs one upload worker the way the request server does (its own thread,
// the handed-over connection, the same links) on a loopback connection of
// the test's own, and records everything the worker shows to the outside.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <atomic>
#include <memory>

#include "share/messageframe.h"

class UploadThread;

class UploadRun : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        // Limits on how far the serving side can run ahead of a peer that
        // is slow to read, so a test can change the file mid-upload.
        int readBufferSize = 0;
        int kernelBufferSize = 0;
        bool readAsItArrives = true;
        // How long the served connection's sent bytes may stay unacknowledged
        // (TCP_USER_TIMEOUT) before the system gives the connection up: a
        // peer that stops reading then fails it within seconds instead of
        // the system's quarter of an hour.
        int unacknowledgedLimitMs = 0;
    };

    explicit UploadRun(const QString &path) : UploadRun(path, Options()) {}
    UploadRun(const QString &path, const Options &options);
    ~UploadRun() override;

    bool started() const { return m_started; }
    QTcpSocket &client() { return m_client; }
    // Spins the event loop until the worker, its thread and the connection
    // are all gone and the client has seen the connection close.
    bool waitUntilEnded(int timeoutMs = 30000);
    // The most bytes from the peer that the served connection ever held
    // unread, seen in the worker's thread each time the connection took
    // bytes in.
    qint64 mostHeldFromPeer() const { return m_mostHeld->load(); }

    QByteArray received;
    QStringList errors;
    int finishedCount = 0;
    bool threadFinished = false;
    bool workerDestroyed = false;
    bool connectionDestroyed = false;

private:
    QTcpServer m_listener;
    QTcpSocket m_client;
    bool m_started = false;
    // Shared with the worker's thread, where the served connection may
    // outlive this object when a test gives up early.
    std::shared_ptr<std::atomic<qint64>> m_mostHeld = std::make_shared<std::atomic<qint64>>(0);
};

// One packet as a reader with no trust in the code under test sees it.
struct SeenPacket
{
    QByteArray command;
    quint32 length = 0;
    quint64 fileSize = 0;
    QByteArray name;
    quint32 segmentCount = 0;
    quint32 segmentIndex = 0;
    QByteArray digest;
    QByteArray segment;
};

// Splits the received stream into packets by their length fields; `rest`
// gets whatever does not form a whole packet.
QList<SeenPacket> splitPackets(const QByteArray &stream, QByteArray *rest = nullptr);

#endif
