#ifndef LISTINGREPLY_H
#define LISTINGREPLY_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTimer>
#include <QtGlobal>

#include "share/messageframe.h"

class QTcpSocket;

// One listing's answer, from the moment the listing starts (before its
// connection is even made) until a verdict on it. It never waits: the
// listing client hands it what the socket holds on every readyRead(), its
// own timers give up on a peer that goes quiet for a step or takes too long
// in all, and it notices the peer closing. It says ended() exactly once and
// from then on takes nothing more from the socket.
//
// What one listing may cost is bounded: its time, its size and the entries
// it may list (each row, with its trace lines, costs the window about
// 40 us). A real listing is a few hundred kilobytes and a few thousand files;
// at these bounds a hostile one adds well under 100 MiB and holds the window
// only while its rows are made, about 2 s.
class ListingReply : public QObject
{
    Q_OBJECT

public:
    static constexpr int StepMs = 1000;       // the longest pause inside a reply
    static constexpr int ListingMs = 30000;   // from the start to the whole reply
    static constexpr quint32 MaxLength = 8 * 1024 * 1024;
    static constexpr qsizetype MaxEntries = 50000;

    enum class Verdict {
        NoReply,       // ListingMs passed without a byte: never connected, or silent
        PeerClosed,    // the peer closed the connection without a byte
        Short,         // a step brought nothing, or the peer closed, before the reply was whole
        TookTooLong,   // the reply was still arriving ListingMs after the start
        TooLong,       // more bytes or entries than may be shown
        WrongMagic,
        OtherCommand,
        LengthBelowHead,  // a `length` that cannot hold the reply's own head
        List,          // a listing that may be shown: entries()
    };

    // Starts the listing's time. Reads from `socket` only when asked to
    // collect() and when the peer closes the connection.
    ListingReply(QTcpSocket *socket, QObject *parent = nullptr);

    // Takes what the socket holds and goes as far as the bytes allow.
    // Writes the "datasize: " trace line once `length` is known.
    void collect();

    // The listing's entries, once ended() said Verdict::List.
    const QList<Protocol::ListEntryView> &entries() const { return listed; }

signals:
    void ended(ListingReply::Verdict verdict);

private:
    void peerClosed();
    void stepPassed();
    void timeIsUp();
    void judge();
    void end(Verdict verdict);

    QTcpSocket *socket;
    QByteArray bytes;
    bool lengthKnown = false;
    bool over = false;
    QList<Protocol::ListEntryView> listed;
    QTimer step{this};
    QTimer deadline{this};
};

#endif
