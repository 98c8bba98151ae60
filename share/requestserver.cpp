// The request server: answers the requests that peers send on the
// connections the listening server accepts. Each request is read from, and
// answered on, the connection that delivered it.

#include "mainwindow.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include "share/messageframe.h"
#include "share/tracing.h"
#include "share/uploadthread.h"
#include "share/workerthread.h"

namespace {

// How long one step of collecting a request waits for more bytes.
constexpr int RequestWaitMs = 1000;
// How long one request may hold the window in all. A genuine request is 18
// or 22 bytes and comes whole; a peer that trickles bytes in just within
// each step would otherwise keep the window frozen for minutes.
constexpr int RequestDeadlineMs = 5000;

// One wait step: false when it brought nothing or the request has taken
// too long already.
bool collectMore(QTcpSocket *connection, QByteArray &buffer, const QDeadlineTimer &deadline)
{
    if (deadline.hasExpired())
        return false;
    const int waitMs = int(qMin<qint64>(RequestWaitMs, deadline.remainingTime()));
    if (!connection->waitForReadyRead(waitMs))
        return false;
    buffer += connection->readAll();
    return true;
}

// A refused request gets no answer: the connection is closed, and its
// disconnected() link deletes it.
void refuse(QTcpSocket *connection)
{
    connection->disconnectFromHost();
}

} // namespace

void MainWindow::incomingConnection()
{
    QTcpSocket *connection = server->nextPendingConnection();
    if (!connection)
        return;
    connect(connection, &QAbstractSocket::disconnected, connection, &QObject::deleteLater);
    connect(connection, &QIODevice::readyRead, this, &MainWindow::serverRead);
}

void MainWindow::serverRead()
{
    auto *connection = qobject_cast<QTcpSocket *>(sender());
    if (!connection)
        return;

    trace(QStringLiteral("Server read..."));
    const QDeadlineTimer deadline(RequestDeadlineMs);
    QByteArray buffer = connection->readAll();
    while (buffer.size() < 4) {
        if (!collectMore(connection, buffer, deadline)) {
            refuse(connection);
            return;
        }
    }

    quint32 length = 0;
    Protocol::readLength(buffer, length);
    trace(QStringLiteral("datasize: ") + QString::number(length));
    trace(QStringLiteral("Data size ") + QString::number(buffer.size()));
    trace(QStringLiteral("sSocket size: ") + QString::number(connection->bytesAvailable()));

    // Genuine requests say 17 or 18; waiting for the bytes that a larger
    // length names would only hold the window.
    if (length > Protocol::MaxRequestLength) {
        refuse(connection);
        return;
    }

    const qsizetype target = Protocol::requestTarget(length);
    while (buffer.size() < target) {
        if (!collectMore(connection, buffer, deadline))
            break;
    }
    trace(QStringLiteral("Data size ") + QString::number(buffer.size()));
    if (buffer.size() < target) {
        refuse(connection);
        return;
    }

    // The head is whole; a FILE request still needs its file id.
    Protocol::Request request;
    Protocol::ParseResult result = Protocol::parseRequest(buffer, request);
    while (result == Protocol::ParseResult::NeedMore) {
        if (!collectMore(connection, buffer, deadline)) {
            refuse(connection);
            return;
        }
        result = Protocol::parseRequest(buffer, request);
    }
    if (result == Protocol::ParseResult::Malformed) {
        refuse(connection);
        return;
    }

    if (request.kind == Protocol::Request::List) {
        QList<Protocol::ListEntry> entries;
        for (qsizetype i = 0; i < sharedFiles.size(); ++i) {
            const QTreeWidgetItem *row = localList->topLevelItem(int(i));
            // The size as the file system gives it now: 0 for a file gone.
            entries.append({quint32(i), quint64(QFileInfo(sharedFiles.at(i)->fileName()).size()),
                            Protocol::encodeName(row ? row->text(0) : QString())});
        }
        const QByteArray reply = Protocol::listReply(entries);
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
        refuse(connection);
        return;
    }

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
        WorkerThread::launch(worker, &UploadThread::sendData, this, &MainWindow::errorString,
                             [connection](QThread *thread) {
                                connection->setParent(nullptr);
                                connection->moveToThread(thread);
                            });
    }, Qt::QueuedConnection);
}
