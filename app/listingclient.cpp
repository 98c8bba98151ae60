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

void inform(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox::information(parent, title, text, QMessageBox::Ok, QMessageBox::NoButton);
}

} // namespace

// A listing starts only from an unconnected socket. Qt 6 answers a connect
// request on a socket that is not unconnected with an OperationError, which
// would show as a socket error and close the listing under way; so a press
// while the socket is busy for the same address only stores the address (and
// a "Refresh" adds its request), and the request is refused here, quietly.
bool MainWindow::startListing()
{
    if (clientSocket->state() != QAbstractSocket::UnconnectedState) {
        trace(QStringLiteral("Connect request refused: the listing socket is busy."));
        return false;
    }
    dropListing();
    // Made before the connect request, so that the listing's time covers
    // the lookup and the connection attempt too.
    listing = new ListingReply(clientSocket, this);
    connect(listing, &ListingReply::ended, this, &MainWindow::listingEnded);
    clientSocket->connectToHost(remoteHost, Protocol::SharePort, QIODevice::ReadWrite);
    return true;
}

// Forgets the listing under way without a verdict: nothing it was still
// waiting for will show.
void MainWindow::dropListing()
{
    delete listing;
    listing = nullptr;
}

void MainWindow::loadAddress()
{
    if (!clientSocket)
        return;
    const QString typed = remoteAddress->text();
    if (typed != remoteHost && clientSocket->state() != QAbstractSocket::UnconnectedState) {
        // The socket still talks to the computer of the last "Go". Left
        // alone, the field and remoteHost would name this one while "Refresh"
        // asked that one, and a silent peer there would hold the socket.
        dropListing();
        clientSocket->abort();
    }
    remoteHost = typed;
    startListing();
}

void MainWindow::refreshAddress()
{
    if (!clientSocket || remoteHost.isEmpty())
        return;
    // From an unconnected socket the request below waits in the socket and
    // connected() adds a second one behind it; while connecting it also
    // waits, and on an open connection it goes out at once.
    startListing();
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
    // The listing's reply judges what the peer's closing left it.
    if (clientSocket->error() == QAbstractSocket::RemoteHostClosedError)
        return;
    // This box is the listing's one word on the failure.
    dropListing();
    QMessageBox::critical(this, tr("Error"),
                          tr("Socket error: %1.").arg(clientSocket->errorString()),
                          QMessageBox::Ok, QMessageBox::NoButton);
    clientSocket->close();
}

void MainWindow::receiveData()
{
    if (listing)
        listing->collect();
}

// The listing's verdict. The socket is done with before any box shows, so
// that nothing more of this listing reaches the window while the box is up.
void MainWindow::listingEnded(ListingReply::Verdict verdict)
{
    ListingReply *ended = listing;
    listing = nullptr;
    // Deferred: the verdict comes from inside the listing's own call.
    ended->deleteLater();

    using Verdict = ListingReply::Verdict;
    switch (verdict) {
    case Verdict::List:
        fillRemoteList(remoteList, ended->entries());
        clientSocket->close();
        return;
    case Verdict::PeerClosed:
        // The peer's closing shows nothing, as in socketError().
        return;
    case Verdict::NoReply: {
        const bool connected = clientSocket->state() == QAbstractSocket::ConnectedState;
        clientSocket->abort();
        const QString text = connected
            ? tr("The peer sent no list of shared files within %1 seconds.")
            : tr("Could not connect to the peer within %1 seconds.");
        QMessageBox::critical(this, tr("Error"), text.arg(ListingReply::ListingMs / 1000),
                              QMessageBox::Ok, QMessageBox::NoButton);
        return;
    }
    case Verdict::TookTooLong:
        clientSocket->abort();
        inform(this, tr("Read Failure"), tr("Failed to read the response data."));
        return;
    case Verdict::Short:
        clientSocket->close();
        inform(this, tr("Read Failure"), tr("Failed to read the response data."));
        return;
    case Verdict::TooLong:
        clientSocket->close();
        inform(this, tr("Read Failure"), tr("The peer's list of shared files is too long to show."));
        return;
    case Verdict::WrongMagic:
        clientSocket->close();
        inform(this, tr("Unknown Response"), tr("Received a reply with a wrong magic."));
        return;
    case Verdict::OtherCommand:
    case Verdict::LengthBelowHead:
        clientSocket->close();
        inform(this, tr("Unknown Response"), tr("Received unknown response."));
        return;
    }
}
