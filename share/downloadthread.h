#ifndef DOWNLOADTHREAD_H
#define DOWNLOADTHREAD_H

#include <QAbstractSocket>
#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>

class QTcpSocket;

// One download, worked in a thread of its own: connects to the peer, sends
// the prepared FileRequest, then takes the FILE and HASH packets apart,
// checks each segment's SHA-1 and writes it to the save path. Talks to the
// window only through its three signals; emits finished() at most once.
class DownloadThread : public QObject
{
    Q_OBJECT

public:
    DownloadThread(const QByteArray &request, QString savePath, QString host, quint16 port);
    ~DownloadThread() override;

    // The order of the signals and slots fixes their method indices; keep it.
signals:
    void finished();
    void progress(int percentage);
    void error(QString err);

public slots:
    void connectHost();
    void sendData();
    void receiveData();
    void socketError(QAbstractSocket::SocketError);

private:
    // What became of one packet.
    enum class Outcome { Continue, Ended };

    void appendSocketBytes(qsizetype target);
    bool collectPacket(quint32 &length);
    Outcome handlePacket();
    Outcome handleFilePacket();
    Outcome handleHashPacket();
    bool checkSegmentSize(quint32 index, qsizetype size);
    bool checkDigest(QByteArrayView digest, QByteArrayView segment);
    bool writeSegment(QByteArrayView segment);
    Outcome segmentWritten(bool fromHashPacket, qsizetype packetLength);
    void fail(const QString &text);
    void endDownload();

    QTcpSocket *socket = nullptr;
    QByteArray receiveBuffer;
    QByteArray request;
    QString savePath;
    QString host;
    quint16 port = 0;
    bool downloadInProgress = false;
    QFile file;
    quint64 fileSize = 0;
    quint32 segmentCount = 0;
    quint32 segmentsDone = 0;
    bool finishedEmitted = false;

    // Set while receiveData() runs: a peer closing the connection then
    // shows up as a packet cut short, which that handler reports itself.
    bool receiving = false;
};

#endif
