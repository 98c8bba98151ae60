#include "share/listingreply.h"

#include <QTcpSocket>

#include "share/tracing.h"

namespace {

// The collected bytes against the reply's `length`: whether more must come
// before the reply can be judged.
enum class Size { Short, Whole, TooLong };

Size judgeSize(QByteArrayView collected)
{
    quint32 length = 0;
    if (!Protocol::readLength(collected, length))
        return Size::Short;
    // Refused before a byte more is waited for.
    if (length > ListingReply::MaxLength)
        return Size::TooLong;
    // The head is gathered whatever `length` says, so that a reply is never
    // judged on a head that is still on its way. Bytes behind `length` are
    // not this reply's.
    const quint64 needed = qMax(quint64(length), quint64(Protocol::HeadSize));
    return quint64(collected.size()) < needed ? Size::Short : Size::Whole;
}

} // namespace

ListingReply::ListingReply(QTcpSocket *socket, QObject *parent)
    : QObject(parent), socket(socket)
{
    step.setSingleShot(true);
    step.setTimerType(Qt::PreciseTimer);
    step.setInterval(StepMs);
    connect(&step, &QTimer::timeout, this, &ListingReply::stepPassed);
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    connect(&deadline, &QTimer::timeout, this, &ListingReply::timeIsUp);
    deadline.start(ListingMs);
    connect(socket, &QAbstractSocket::disconnected, this, &ListingReply::peerClosed);
}

void ListingReply::collect()
{
    if (over)
        return;
    bytes += socket->readAll();
    judge();
    if (!over)
        step.start();
}

void ListingReply::peerClosed()
{
    if (over)
        return;
    // What came before the close may not have been handed over yet.
    if (socket->isReadable())
        bytes += socket->readAll();
    judge();
    if (!over)
        end(bytes.isEmpty() ? Verdict::PeerClosed : Verdict::Short);
}

void ListingReply::stepPassed()
{
    if (!over)
        end(Verdict::Short);
}

void ListingReply::timeIsUp()
{
    if (!over)
        end(bytes.isEmpty() ? Verdict::NoReply : Verdict::TookTooLong);
}

// Ends the listing when the bytes allow a verdict; otherwise leaves it
// collecting.
void ListingReply::judge()
{
    quint32 length = 0;
    if (!Protocol::readLength(bytes, length))
        return;
    if (!lengthKnown) {
        lengthKnown = true;
        trace(QStringLiteral("datasize: ") + QString::number(length));
        // One allocation for a reply that comes in many pieces.
        if (length <= MaxLength)
            bytes.reserve(qMax(qsizetype(length), Protocol::HeadSize));
    }
    switch (judgeSize(bytes)) {
    case Size::Short:
        return;
    case Size::TooLong:
        end(Verdict::TooLong);
        return;
    case Size::Whole:
        break;
    }
    switch (Protocol::classifyHead(bytes)) {
    case Protocol::HeadKind::List:
        break;
    case Protocol::HeadKind::WrongMagic:
        end(Verdict::WrongMagic);
        return;
    case Protocol::HeadKind::File:
    case Protocol::HeadKind::Hash:
    case Protocol::HeadKind::OtherCommand:
        end(Verdict::OtherCommand);
        return;
    }
    if (length < quint32(Protocol::HeadSize)) {
        end(Verdict::LengthBelowHead);
        return;
    }
    // One entry more than may be shown tells that there are too many,
    // without walking the rest.
    listed = Protocol::walkListEntries(bytes, MaxEntries + 1);
    if (listed.size() > MaxEntries) {
        listed.clear();
        end(Verdict::TooLong);
        return;
    }
    end(Verdict::List);
}

void ListingReply::end(Verdict verdict)
{
    over = true;
    step.stop();
    deadline.stop();
    disconnect(socket, nullptr, this, nullptr);
    bytes = QByteArray();
    emit ended(verdict);
}
