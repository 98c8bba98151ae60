#include "share/listingreply.h"

#include <QElapsedTimer>
#include <QTcpSocket>

#include "share/tracing.h"

namespace {

// The collected bytes against the reply's `length`: the one place where
// both are judged, while collecting and afterwards.
enum class Size { Short, Whole, TooLong };

Size judgeSize(QByteArrayView collected)
{
    quint32 length = 0;
    if (!Protocol::readLength(collected, length))
        return Size::Short;
    // Refused before a byte more is waited for.
    if (length > ListingReply::MaxLength)
        return Size::TooLong;
    // The walk covers bytes beyond `length` too, so more is not too long.
    return quint64(collected.size()) < length ? Size::Short : Size::Whole;
}

} // namespace

ListingReply ListingReply::collect(QTcpSocket *socket)
{
    ListingReply reply;
    reply.bytes = socket->readAll();
    QElapsedTimer collecting;
    collecting.start();

    // One wait for more bytes; false when it brought none or the reply has
    // held the caller too long.
    auto waitForMore = [&]() {
        if (collecting.elapsed() >= MaxCollectMs) {
            reply.tookTooLong = true;
            return false;
        }
        // A time-out raises the socket's error signal while this waits, so
        // the window's "Error" box comes before its "Read Failure" box.
        if (!socket->waitForReadyRead(WaitStepMs))
            return false;
        reply.bytes += socket->readAll();
        return true;
    };

    while (reply.bytes.size() < 4 && waitForMore()) {}
    quint32 length = 0;
    if (Protocol::readLength(reply.bytes, length)) {
        trace(QStringLiteral("datasize: ") + QString::number(length));
        while (judgeSize(reply.bytes) == Size::Short && waitForMore()) {}
    }
    return reply;
}

ListingReply::Verdict ListingReply::judge(QList<Protocol::ListEntryView> &entries) const
{
    switch (judgeSize(bytes)) {
    case Size::TooLong:
        return Verdict::TooLong;
    case Size::Short:
        return tookTooLong ? Verdict::TookTooLong : Verdict::Short;
    case Size::Whole:
        break;
    }
    if (!Protocol::hasMagic(bytes))
        return Verdict::WrongMagic;
    if (!Protocol::hasCommand(bytes, Protocol::CommandList))
        return Verdict::OtherCommand;
    // One entry more than may be shown tells that there are too many,
    // without walking the rest.
    entries = Protocol::walkListEntries(bytes, MaxEntries + 1);
    if (entries.size() > MaxEntries)
        return Verdict::TooLong;
    return Verdict::List;
}
