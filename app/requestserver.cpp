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
#include <QTimer>

#include "share/messageframe.h"
#include "share/requestcollector.h"
#include "share/tracing.h"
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

// How long the server stops accepting after accepting failed before it
// tries again.
constexpr int AcceptPauseMs = 500;

} // namespace

void MainWindow::incomingConnection()
{
    QTcpSocket *connection = server->nextPendingConnection();
    if (!connection)
        return;
    connect(connection, &QAbstractSocket::disconnected, connection, &QObject::deleteLater);
    const QHostAddress peer = connection->peerAddress();
    if (!servedConnections.take(peer)) {
        trace(QStringLiteral("Connection refused: too many connections from one address."));
        connection->disconnectFromHost();
        return;
    }
    connect(connection, &QIODevice::readyRead, this, &MainWindow::serverRead);
    // Each connection collects its requests on its own, so that a peer that
    // stalls holds up neither the window nor any other peer.
    auto *collector = new RequestCollector(connection);
    // The collector goes when its connection does, or when the connection
    // is handed to an upload, which counts among the uploads instead.
    connect(collector, &QObject::destroyed, this,
            [this, peer] { servedConnections.release(peer); });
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
        answerListing(connection);
        return;
    }

    if (quint64(request.fileId) >= quint64(sharedFiles.size())) {
        collector->refuse();
        return;
    }
    const QHostAddress peer = connection->peerAddress();
    if (!uploads.take(peer)) {
        trace(QStringLiteral("Upload refused: too many uploads at once."));
        collector->refuse();
        return;
    }
    // The upload worker owns the connection from here on; what came behind
    // the request goes with the collector.
    delete collector;
    startUpload(connection, peer, sharedFiles.at(qsizetype(request.fileId))->fileName());
}

// A connection holds at most one reply that its peer has not taken. A
// request that comes while the previous reply still waits in the connection
// is dropped, as bytes behind a request are: a peer that asks and never
// reads would otherwise pile up a whole listing per request. A peer that
// reads its reply before it asks again never meets this.
void MainWindow::answerListing(QTcpSocket *connection)
{
    if (connection->bytesToWrite() > 0) {
        trace(QStringLiteral("Request dropped: the previous reply is not taken yet."));
        return;
    }
    const QByteArray reply = Protocol::listReply(listEntries(sharedFiles, localList));
    if (connection->write(reply) == -1) {
        QMessageBox::critical(this, tr("Error"),
                              tr("Error writing data to server socket: %1")
                                  .arg(connection->errorString()),
                              QMessageBox::Ok, QMessageBox::NoButton);
    }
    // The connection stays open for further requests.
}

// Hands `connection` to a new upload worker that sends it the file at `path`,
// in a thread of its own. The place that `peer` took among the uploads is
// given back once that thread is gone, or at once when there is none.
void MainWindow::startUpload(QTcpSocket *connection, const QHostAddress &peer,
                             const QString &path)
{
    // From here on the window never reads this connection again.
    disconnect(connection, &QIODevice::readyRead, this, &MainWindow::serverRead);

    // The hand-over runs once this readyRead() delivery has fully returned:
    // the socket's own code still touches it after this slot, so it may not
    // belong to a running upload thread yet.
    QPointer<QTcpSocket> handed(connection);
    QMetaObject::invokeMethod(this, [this, handed, peer, path] {
        // A peer that left in the meantime can be sent nothing; its
        // connection deletes itself through its disconnected() link.
        if (!handed || handed->state() != QAbstractSocket::ConnectedState) {
            uploads.release(peer);
            return;
        }
        QTcpSocket *connection = handed.data();

        auto *worker = new UploadThread(path, connection);
        // Peers decide how many uploads fail: their failures share one box.
        const bool started = WorkerThread::launch(
            worker, &UploadThread::sendData, uploadFailures, &UploadFailureBox::add,
            [this, connection, peer](QThread *thread) {
                connect(thread, &QObject::destroyed, this,
                        [this, peer] { uploads.release(peer); });
                connection->setParent(nullptr);
                connection->moveToThread(thread);
            });
        if (!started) {
            // Refused like a request that cannot be served: the peer sees
            // its connection closed rather than wait for ever.
            uploads.release(peer);
            trace(QStringLiteral("Upload refused: no thread could be started."));
            connection->disconnectFromHost();
        }
    }, Qt::QueuedConnection);
}

// When accept() fails for any reason but a passing one, most often because
// every descriptor of the process is taken, Qt 6.4's QTcpServer stops
// accepting and never starts again by itself: the lock-out would outlive the
// flood that caused it. So it tries again after a short pause. (Its socket
// keeps only the first failure it meets: once accepting has run dry, which
// counts as a passing failure, later ones pass for passing too and are
// retried at once, so this is met when accepting fails before that.)
void MainWindow::acceptFailed()
{
    trace(QStringLiteral("Accepting paused: ") + server->errorString());
    QTimer::singleShot(AcceptPauseMs, server, [server = server] {
        // Going offline meanwhile has closed the server: nothing to resume.
        if (!server->isListening())
            return;
        trace(QStringLiteral("Accepting again."));
        server->resumeAccepting();
    });
}
