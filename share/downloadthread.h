#ifndef DOWNLOADTHREAD_H
#define DOWNLOADTHREAD_H

#include <QAbstractSocket>
#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>
#include <QTimer>

class QTcpSocket;

// One download, worked in a thread of its own: connects to the peer, sends
// the prepared FileRequest, then takes the FILE and HASH packets apart,
// checks each segment's SHA-1 and writes it to the save path. Talks to the
// window only through its three signals; emits finished() at most once.
class DownloadThread : public QObject
{
    Q_OBJECT

public:
    // `remoteName` is the file's name as the listing showed it: a file id is
    // only a position in the peer's list, so the FILE packet must carry this
    // name for the file to be the one the user chose.
    DownloadThread(const QByteArray &request, QString savePath, QString host, quint16 port,
                   QString remoteName);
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

    // Where the download stands.
    enum class State {
        AwaitingFile,  // connecting, or connected with no FILE packet taken yet
        Receiving,     // the FILE packet's segment is written; HASH packets follow
        MidPacket,     // receiveData() waits for the rest of a packet; a close
                       // now cuts that packet short, which receiveData() reports
        Ended,         // finished() has gone out: nothing more is reported or handled
    };

    void appendSocketBytes(qsizetype target);
    bool waitForMore();
    bool collectPacket();
    Outcome handlePacket();
    Outcome handleFilePacket();
    Outcome handleHashPacket();
    bool takeSegment(quint32 index, QByteArrayView digest, QByteArrayView segment);
    bool checkSegmentSize(quint32 index, qsizetype size);
    bool checkDigest(QByteArrayView digest, QByteArrayView segment);
    bool writeSegment(QByteArrayView segment);
    bool moreSegmentsFollow() const { return segmentsDone < segmentCount; }
    Outcome segmentWritten(qsizetype packetLength);
    void fail(const QString &text);
    void peerFellSilent();
    void endDownload();

    QTcpSocket *socket = nullptr;
    QByteArray receiveBuffer;
    QByteArray request;
    QString savePath;
    QString host;
    quint16 port = 0;
    State state = State::AwaitingFile;
    QFile file;
    quint64 fileSize = 0;
    quint32 segmentCount = 0;
    quint32 segmentsDone = 0;
    QString remoteName;

    // Only the peer's bytes move a connected download on, so a peer that
    // keeps the connection open and sends nothing would hold it for ever.
    QTimer silence;
};

#endif
