#ifndef UPLOADTHREAD_H
#define UPLOADTHREAD_H

#include <QAbstractSocket>
#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>

class QEventLoop;
class QTcpSocket;

// The serving side of one download, run in a thread of its own: sends the
// file on the handed-over connection as one FILE packet and then one HASH
// packet per further segment, without reading anything from the peer.
// Reports problems only through error(QString) and emits finished() once.
class UploadThread : public QObject
{
    Q_OBJECT

public:
    UploadThread(const QString &filePath, QTcpSocket *socket);
    ~UploadThread() override;

    // The order of the signals and slots fixes their method indices; keep it.
signals:
    void finished();
    void error(QString err);

public slots:
    void sendData();
    void socketError(QAbstractSocket::SocketError);

private:
    bool sendFile();
    bool sendSegment(quint32 index, quint64 fileSize, const QByteArray &name,
                     quint32 segmentCount);
    QByteArray &nextPacketBuffer();
    bool handOver(const QByteArray &packet);
    bool waitUntilPendingAtMost(qint64 bound);
    bool waitForSendProgress();
    void runDroppingIncoming(QEventLoop &loop, int timeoutMs);
    void waitForPeerToClose();
    void discardIncoming();
    void failReading(const QString &reason);
    void fail(const QString &text);
    void endUpload();

    QTcpSocket *socket;
    QFile file;
    // A failure has been reported: nothing more is handed to the connection,
    // and sendData() ends the upload as soon as its current step returns.
    bool failed = false;
    bool finishedEmitted = false;
    // Packet buffers, reused in turn: the file is read straight into one
    // behind the packet's fixed part, and the connection keeps a reference
    // to it instead of a copy until the packet has gone out.
    QList<QByteArray> packets;
    qsizetype nextPacket = 0;
    qsizetype packetCapacity = 0;
};

#endif
