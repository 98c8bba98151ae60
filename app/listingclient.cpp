// The listing client: fetches a peer's shares list into the Remote tab.
#include "app/mainwindow.h"

#include <QList>
#include <QMessageBox>
#include <QTcpSocket>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QVariant>

#include "share/listingreply.h"
#include "share/messageframe.h"
#include "share/tracing.h"

namespace {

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
    const ListingReply reply = ListingReply::collect(clientSocket);
    QList<Protocol::ListEntryView> entries;
    const auto inform = [this](const QString &title, const QString &text) {
        QMessageBox::information(this, title, text, QMessageBox::Ok, QMessageBox::NoButton);
    };
    switch (reply.judge(entries)) {
    case ListingReply::Verdict::Short:
        // The wait that failed has already ended the connection.
        inform(tr("Read Failure"), tr("Failed to read the response data."));
        return;
    case ListingReply::Verdict::WrongMagic:
        // Ignored: the connection stays as it is.
        return;
    case ListingReply::Verdict::TookTooLong:
        inform(tr("Read Failure"), tr("Failed to read the response data."));
        break;
    case ListingReply::Verdict::TooLong:
        inform(tr("Read Failure"), tr("The peer's list of shared files is too long to show."));
        break;
    case ListingReply::Verdict::OtherCommand:
        inform(tr("Unknown Response"), tr("Received unknown response."));
        break;
    case ListingReply::Verdict::List:
        fillRemoteList(remoteList, entries);
        break;
    }
    clientSocket->close();
}
