// The listing client: fetches a peer's shares list into the Remote tab.
#include "mainwindow.h"

#include <QElapsedTimer>
#include <QList>
#include <QMessageBox>
#include <QTcpSocket>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QVariant>

#include "share/messageframe.h"
#include "share/tracing.h"

namespace {

// How long one wait for more of a reply may pass without bytes.
constexpr int WaitStepMs = 1000;
// The window is blocked while a reply is collected and listed, so what one
// listing may cost is bounded: its size, the rows it makes (each row, with
// its trace lines, holds the window about 40 us) and the time spent
// collecting it. A real listing is a few hundred kilobytes and a few
// thousand rows; at these bounds a hostile one holds the window about 2 s
// and adds well under 100 MiB.
constexpr quint32 MaxReplyLength = 8 * 1024 * 1024;
constexpr qsizetype MaxListRows = 50000;
constexpr qint64 MaxCollectMs = 30000;

// What one ready-read gathered of a reply.
struct CollectedReply
{
    QByteArray bytes;
    bool tookTooLong = false;  // the collection ran out of time, not of bytes
};

// The collected bytes against the reply's `length`: the one place where
// both are judged, while collecting and afterwards.
enum class ReplySize { Short, Whole, TooLong };

ReplySize judgeSize(QByteArrayView collected)
{
    quint32 length = 0;
    if (!Protocol::readLength(collected, length))
        return ReplySize::Short;
    // Refused before a byte more is waited for.
    if (length > MaxReplyLength)
        return ReplySize::TooLong;
    // The walk covers bytes beyond `length` too, so more is not too long.
    return quint64(collected.size()) < length ? ReplySize::Short : ReplySize::Whole;
}

CollectedReply collectReply(QTcpSocket *socket)
{
    CollectedReply reply;
    reply.bytes = socket->readAll();
    QElapsedTimer collecting;
    collecting.start();

    // One wait for more bytes; false when it brought none or the reply has
    // held the window too long.
    auto waitForMore = [&]() {
        if (collecting.elapsed() >= MaxCollectMs) {
            reply.tookTooLong = true;
            return false;
        }
        // A time-out raises the socket's error signal while this waits, so
        // its "Error" box comes before the "Read Failure" box.
        if (!socket->waitForReadyRead(WaitStepMs))
            return false;
        reply.bytes += socket->readAll();
        return true;
    };

    while (reply.bytes.size() < 4 && waitForMore()) {}
    quint32 length = 0;
    if (Protocol::readLength(reply.bytes, length)) {
        trace(QStringLiteral("datasize: ") + QString::number(length));
        while (judgeSize(reply.bytes) == ReplySize::Short && waitForMore()) {}
    }
    return reply;
}

enum class ReplyVerdict { Short, TookTooLong, TooLong, WrongMagic, OtherCommand, List };

// Judges a collected reply; for a listing that may be shown, `entries`
// holds its entries.
ReplyVerdict checkReply(const CollectedReply &reply, QList<Protocol::ListEntryView> &entries)
{
    switch (judgeSize(reply.bytes)) {
    case ReplySize::TooLong:
        return ReplyVerdict::TooLong;
    case ReplySize::Short:
        return reply.tookTooLong ? ReplyVerdict::TookTooLong : ReplyVerdict::Short;
    case ReplySize::Whole:
        break;
    }
    if (!Protocol::hasMagic(reply.bytes))
        return ReplyVerdict::WrongMagic;
    if (!Protocol::hasCommand(reply.bytes, Protocol::CommandList))
        return ReplyVerdict::OtherCommand;
    // One entry more than may be shown tells that there are too many,
    // without walking the rest.
    entries = Protocol::walkListEntries(reply.bytes, MaxListRows + 1);
    if (entries.size() > MaxListRows)
        return ReplyVerdict::TooLong;
    return ReplyVerdict::List;
}

void traceEntry(const Protocol::ListEntryView &entry)
{
    const quint64 p = quint64(entry.offset);
    trace(QStringLiteral("StartIndex: ") + QString::number(p));
    trace(QStringLiteral("FileID: ") + QString::number(entry.fileId));
    trace(QStringLiteral("StartIndex: ") + QString::number(p + 4));
    trace(QStringLiteral("filesize: ") + QString::number(entry.size));
    trace(QStringLiteral("StartIndex: ") + QString::number(p + 12));
    trace(QStringLiteral("Length: ") + QString::number(entry.nameLength));
    trace(QStringLiteral("StartIndex: ") + QString::number(p + 16));
    trace(QStringLiteral("StartIndex: ") + QString::number(p + 16 + entry.nameLength));
    trace(QStringLiteral("Adding Item to List: ") + entry.name);
}

QTreeWidgetItem *remoteRow(const Protocol::ListEntryView &entry)
{
    auto *row = new QTreeWidgetItem;
    row->setText(0, entry.name);
    // Kept unsigned so that every id reaches the peer unchanged.
    row->setData(0, Qt::UserRole, QVariant::fromValue<uint>(entry.fileId));
    row->setText(1, QString::number(entry.size));
    return row;
}

// Replaces the remote rows with one row per entry, in the peer's order.
void fillRemoteList(QTreeWidget *list, const QList<Protocol::ListEntryView> &entries)
{
    list->clear();
    trace(QStringLiteral("Starting loop"));
    QList<QTreeWidgetItem *> rows;
    rows.reserve(entries.size());
    for (const Protocol::ListEntryView &entry : entries) {
        traceEntry(entry);
        rows.append(remoteRow(entry));
    }
    list->addTopLevelItems(rows);
}

// Qt 6 answers a connect request on a socket that is not unconnected with an
// OperationError, which would show as a socket error and close the listing
// under way. A press while the socket is busy only stores the address (and a
// "Refresh" adds its request), so the request is refused here, quietly.
bool connectIfUnconnected(QTcpSocket *socket, const QString &host)
{
    if (socket->state() != QAbstractSocket::UnconnectedState) {
        trace(QStringLiteral("Connect request refused: the listing socket is busy."));
        return false;
    }
    socket->connectToHost(host, Protocol::SharePort, QIODevice::ReadWrite);
    return true;
}

} // namespace

void MainWindow::loadAddress()
{
    if (!clientSocket)
        return;
    remoteHost = remoteAddress->text();
    connectIfUnconnected(clientSocket, remoteHost);
}

void MainWindow::refreshAddress()
{
    if (!clientSocket || remoteHost.isEmpty())
        return;
    // From an unconnected socket the request below waits in the socket and
    // connected() adds a second one behind it; while connecting it also
    // waits, and on an open connection it goes out at once.
    connectIfUnconnected(clientSocket, remoteHost);
    // A closing socket was closed by this window and takes no more writes: a
    // request now could only end in a write error for a listing that is over.
    if (clientSocket->state() == QAbstractSocket::ClosingState)
        return;
    sendData();
}

void MainWindow::sendData()
{
    if (clientSocket->write(Protocol::listRequest()) == -1) {
        QMessageBox::critical(this, tr("Error"),
                              tr("Error writing data to client socket: %1")
                                  .arg(clientSocket->errorString()),
                              QMessageBox::Ok, QMessageBox::NoButton);
    }
}

void MainWindow::socketError(QAbstractSocket::SocketError)
{
    if (clientSocket->error() == QAbstractSocket::RemoteHostClosedError)
        return;
    QMessageBox::critical(this, tr("Error"),
                          tr("Socket error: %1.").arg(clientSocket->errorString()),
                          QMessageBox::Ok, QMessageBox::NoButton);
    clientSocket->close();
}

void MainWindow::receiveData()
{
    const CollectedReply reply = collectReply(clientSocket);
    QList<Protocol::ListEntryView> entries;
    switch (checkReply(reply, entries)) {
    case ReplyVerdict::Short:
        // The wait that failed has already ended the connection.
        QMessageBox::information(this, tr("Read Failure"), tr("Failed to read the response data."),
                                 QMessageBox::Ok, QMessageBox::NoButton);
        return;
    case ReplyVerdict::TookTooLong:
        QMessageBox::information(this, tr("Read Failure"), tr("Failed to read the response data."),
                                 QMessageBox::Ok, QMessageBox::NoButton);
        clientSocket->close();
        return;
    case ReplyVerdict::TooLong:
        QMessageBox::information(this, tr("Read Failure"),
                                 tr("The peer's list of shared files is too long to show."),
                                 QMessageBox::Ok, QMessageBox::NoButton);
        clientSocket->close();
        return;
    case ReplyVerdict::WrongMagic:
        // Ignored: the connection stays as it is.
        return;
    case ReplyVerdict::OtherCommand:
        QMessageBox::information(this, tr("Unknown Response"), tr("Received unknown response."),
                                 QMessageBox::Ok, QMessageBox::NoButton);
        clientSocket->close();
        return;
    case ReplyVerdict::List:
        fillRemoteList(remoteList, entries);
        clientSocket->close();
        return;
    }
}
