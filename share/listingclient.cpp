// The listing client: fetches a peer's shares list into the Remote tab.
#include "mainwindow.h"

#include <QElapsedTimer>
#include <QList>
#include <QMessageBox>
#include <QTcpSocket>
#include <QTreeWidgetItem>
#include <QVariant>

#include "share/messageframe.h"
#include "share/tracing.h"

namespace {

// How long one wait for more of a reply may pass without bytes.
constexpr int WaitStepMs = 1000;
// The window is blocked while a reply is collected, so both its size and the
// time spent on it are bounded; a real listing is far below either.
constexpr quint32 MaxReplyLength = 64 * 1024 * 1024;
constexpr qint64 MaxCollectMs = 30000;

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

} // namespace

void MainWindow::loadAddress()
{
    if (!clientSocket)
        return;
    remoteHost = remoteAddress->text();
    clientSocket->connectToHost(remoteHost, Protocol::SharePort, QIODevice::ReadWrite);
}

void MainWindow::refreshAddress()
{
    if (!clientSocket || remoteHost.isEmpty())
        return;
    // From an unconnected socket the request below waits in the socket and
    // connected() adds a second one behind it.
    clientSocket->connectToHost(remoteHost, Protocol::SharePort, QIODevice::ReadWrite);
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
    QByteArray reply = clientSocket->readAll();
    QElapsedTimer collecting;
    collecting.start();
    bool overLimit = false;

    // One wait for more bytes; false when it brought none or the reply has
    // held the window too long.
    auto waitForMore = [&]() {
        if (collecting.elapsed() >= MaxCollectMs) {
            overLimit = true;
            return false;
        }
        // A time-out raises the socket's error signal while this waits, so
        // its "Error" box comes before the "Read Failure" box.
        if (!clientSocket->waitForReadyRead(WaitStepMs))
            return false;
        reply += clientSocket->readAll();
        return true;
    };

    while (reply.size() < 4 && waitForMore()) {}

    quint32 length = 0;
    if (Protocol::readLength(reply, length)) {
        trace(QStringLiteral("datasize: ") + QString::number(length));
        if (length > MaxReplyLength)
            overLimit = true;
        else
            while (quint64(reply.size()) < length && waitForMore()) {}
    }

    if (overLimit || reply.size() < 4 || quint64(reply.size()) < length) {
        QMessageBox::information(this, tr("Read Failure"), tr("Failed to read the response data."),
                                 QMessageBox::Ok, QMessageBox::NoButton);
        if (overLimit)
            clientSocket->close();
        return;
    }

    if (!Protocol::hasMagic(reply))
        return;
    if (!Protocol::hasCommand(reply, Protocol::CommandList)) {
        QMessageBox::information(this, tr("Unknown Response"), tr("Received unknown response."),
                                 QMessageBox::Ok, QMessageBox::NoButton);
        clientSocket->close();
        return;
    }

    remoteList->clear();
    trace(QStringLiteral("Starting loop"));
    QList<QTreeWidgetItem *> rows;
    // The walk covers every byte collected, not only `length` of them.
    for (const Protocol::ListEntryView &entry : Protocol::walkListEntries(reply)) {
        traceEntry(entry);
        rows.append(remoteRow(entry));
    }
    remoteList->addTopLevelItems(rows);
    clientSocket->close();
}
