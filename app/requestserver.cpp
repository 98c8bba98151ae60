// The request server: answers the requests that peers send on the
// connections the listening server accepts. Each request is read from, and
// answered on, the connection that delivered it.

#include "app/mainwindow.h"

#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include "share/messageframe.h"
#include "share/requestcollector.h"
#include "share/uploadthread.h"
#include "share/workerthread.h"
#include "app/uploadfailurebox.h"

namespace {

// One entry per row of the shares list, with each file's size as the file
// system gives it now: 0 for a file that is gone.
QList<Protocol::ListEntry> listEntries(const QList<QFile *> &sharedFiles,
                                       const QTreeWidget *localList)
{
    QList<Protocol::ListEntry> entries;
    for (qsizetype i = 0; i < sharedFiles.size(); ++i) {
        const QTreeWidgetItem *row = localList->topLevelItem(int(i));
        entries.append({quint32(i), quint64(QFileInfo(sharedFiles.at(i)->fileName()).size()),
                        Protocol::encodeName(row ? row->text(0) : QString())});
    }
    return entries;
}

} // namespace

void MainWindow::incomingConnection()
{
    QTcpSocket *connection = server->nextPendingConnection();
    if (!connection)
        return;
    connect(connection, &QAbstractSocket::disconnected, connection, &QObject::deleteLater);
    connect(connection, &QIODevice::readyRead, this, &MainWindow::serverRead);
    // Each connection collects its requests on its own, so that a peer that
    // stalls holds up neither the window nor any other peer.
    new RequestCollector(connection);
}

void MainWindow::serverRead()
{
    auto *connection = qobject_cast<QTcpSocket *>(sender());
    RequestCollector *collector = RequestCollector::of(connection);
    if (!collector)
        return;

    Protocol::Request request;
    if (collector->collect(request) != RequestCollector::Outcome::Complete)
        return;

    if (request.kind == Protocol::Request::List) {
        const QByteArray reply = Protocol::listReply(listEntries(sharedFiles, localList));
        if (connection->write(reply) == -1) {
            QMessageBox::critical(this, tr("Error"),
                                  tr("Error writing data to server socket: %1")
                                      .arg(connection->errorString()),
                                  QMessageBox::Ok, QMessageBox::NoButton);
        }
        // The connection stays open for further requests.
        return;
    }

    if (quint64(request.fileId) >= quint64(sharedFiles.size())) {
        collector->refuse();
        return;
    }

    // The upload worker owns the connection from here on; what came behind
    // the request goes with the collector.
    delete collector;
    // From here on the window never reads this connection again.
    disconnect(connection, &QIODevice::readyRead, this, &MainWindow::serverRead);
    const QString path = sharedFiles.at(qsizetype(request.fileId))->fileName();

    // The hand-over runs once this readyRead() delivery has fully returned:
    // the socket's own code still touches it after this slot, so it may not
    // belong to a running upload thread yet.
    QPointer<QTcpSocket> handed(connection);
    QMetaObject::invokeMethod(this, [this, handed, path] {
        // A peer that left in the meantime can be sent nothing; its
        // connection deletes itself through its disconnected() link.
        if (!handed || handed->state() != QAbstractSocket::ConnectedState)
            return;
        QTcpSocket *connection = handed.data();

        auto *worker = new UploadThread(path, connection);
        // Peers decide how many uploads fail: their failures share one box.
        WorkerThread::launch(worker, &UploadThread::sendData, uploadFailures,
                             &UploadFailureBox::add, [connection](QThread *thread) {
                                 connection->setParent(nullptr);
                                 connection->moveToThread(thread);
                             });
    }, Qt::QueuedConnection);
}
