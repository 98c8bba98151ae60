#include "share/requestcollector.h"

#include <QTcpSocket>

#include "share/tracing.h"

RequestCollector::RequestCollector(QTcpSocket *connection)
    : QObject(connection), connection(connection)
{
    step.setSingleShot(true);
    step.setTimerType(Qt::PreciseTimer);
    connect(&step, &QTimer::timeout, this, &RequestCollector::giveUp);
    // A peer that leaves in the middle of a request ends the wait for its
    // next bytes just as a quiet step does.
    connect(connection, &QAbstractSocket::disconnected, this, &RequestCollector::giveUp);

    idle.setSingleShot(true);
    connect(&idle, &QTimer::timeout, this, &RequestCollector::closeIdle);
    idle.start(IdleMs);
    // An answer on its way counts as long as the peer takes its bytes: a
    // slow reader of a long listing is not cut off in the middle of it.
    connect(connection, &QIODevice::bytesWritten, &idle, qOverload<>(&QTimer::start));
}

RequestCollector *RequestCollector::of(QObject *connection)
{
    if (!connection)
        return nullptr;
    return connection->findChild<RequestCollector *>(QString(), Qt::FindDirectChildrenOnly);
}

RequestCollector::Outcome RequestCollector::collect(Protocol::Request &request)
{
    if (stage == Stage::Closed)
        return Outcome::Refused;
    if (stage == Stage::Idle) {
        trace(QStringLiteral("Server read..."));
        buffer.clear();
        deadline.setRemainingTime(RequestMs, Qt::PreciseTimer);
        stage = Stage::Length;
    }
    buffer += connection->readAll();
    return advance(request);
}

RequestCollector::Outcome RequestCollector::advance(Protocol::Request &request)
{
    if (stage == Stage::Length) {
        quint32 length = 0;
        if (!Protocol::readLength(buffer, length))
            return waitForMore();
        trace(QStringLiteral("datasize: ") + QString::number(length));
        trace(QStringLiteral("Data size ") + QString::number(buffer.size()));
        trace(QStringLiteral("sSocket size: ") + QString::number(connection->bytesAvailable()));
        // Genuine requests say 17 or 18; waiting for the bytes that a larger
        // length names would only tie up the connection.
        if (length > Protocol::MaxRequestLength) {
            refuse();
            return Outcome::Refused;
        }
        target = Protocol::requestTarget(length);
        stage = Stage::Head;
    }

    if (stage == Stage::Head) {
        if (buffer.size() < target)
            return waitForMore();
        trace(QStringLiteral("Data size ") + QString::number(buffer.size()));
        stage = Stage::Body;
    }

    // The head is whole; a FILE request may still lack its file id.
    switch (Protocol::parseRequest(buffer, request)) {
    case Protocol::ParseResult::NeedMore:
        return waitForMore();
    case Protocol::ParseResult::Malformed:
        refuse();
        return Outcome::Refused;
    case Protocol::ParseResult::Complete:
        break;
    }
    // Whatever came behind the request goes with the buffer: the next
    // request starts with the next bytes that arrive.
    step.stop();
    buffer = QByteArray();
    stage = Stage::Idle;
    return Outcome::Complete;
}

RequestCollector::Outcome RequestCollector::waitForMore()
{
    if (deadline.hasExpired()) {
        giveUp();
        return Outcome::Refused;
    }
    step.start(int(qMin<qint64>(StepMs, deadline.remainingTime())));
    return Outcome::Pending;
}

// A step without bytes, the request's time used up, or the peer gone: the
// request is short.
void RequestCollector::giveUp()
{
    switch (stage) {
    case Stage::Idle:
    case Stage::Closed:
        return;
    case Stage::Head:
        // How far the head came, as when it comes whole.
        trace(QStringLiteral("Data size ") + QString::number(buffer.size()));
        break;
    case Stage::Length:
    case Stage::Body:
        break;
    }
    refuse();
}

void RequestCollector::refuse()
{
    // Set first: closing can report the disconnection at once, back into
    // giveUp().
    stage = Stage::Closed;
    step.stop();
    buffer = QByteArray();
    connection->disconnectFromHost();
}

// Whatever the connection still holds for its peer goes with it: a peer that
// takes nothing would otherwise keep a closing connection, and its
// descriptor, for ever.
void RequestCollector::closeIdle()
{
    trace(QStringLiteral("Connection closed: idle for ") + QString::number(IdleMs / 1000)
          + QStringLiteral(" seconds."));
    stage = Stage::Closed;
    step.stop();
    buffer = QByteArray();
    connection->abort();
}
