#ifndef LISTINGREPLY_H
#define LISTINGREPLY_H

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include "share/messageframe.h"

class QTcpSocket;

// A peer's answer to a ListRequest, as the listing client collects it on one
// ready-read and judges it. Collecting blocks the caller's thread, so what
// one listing may cost is bounded: its size, the entries it may list (each
// row, with its trace lines, holds the window about 40 us) and the time
// spent collecting it. A real listing is a few hundred kilobytes and a few
// thousand files; at these bounds a hostile one holds the window about 2 s
// and adds well under 100 MiB.
class ListingReply
{
public:
    static constexpr int WaitStepMs = 1000;      // one wait for more bytes
    static constexpr quint32 MaxLength = 8 * 1024 * 1024;
    static constexpr qsizetype MaxEntries = 50000;
    static constexpr qint64 MaxCollectMs = 30000;

    enum class Verdict {
        Short,         // a wait brought nothing before the reply was whole
        TookTooLong,   // the reply kept coming for longer than MaxCollectMs
        TooLong,       // more bytes or entries than may be shown
        WrongMagic,
        OtherCommand,
        List,          // a listing that may be shown
    };

    // Takes what `socket` holds and waits, step by step, for the rest of the
    // reply that its `length` names. Writes the "datasize: " trace line once
    // `length` is known.
    static ListingReply collect(QTcpSocket *socket);

    // For Verdict::List, `entries` holds the listing's entries.
    Verdict judge(QList<Protocol::ListEntryView> &entries) const;

private:
    QByteArray bytes;
    bool tookTooLong = false;
};

#endif
