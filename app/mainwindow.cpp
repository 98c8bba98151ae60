#include "app/mainwindow.h"

#include <QFile>
#include <QKeySequence>
#include <QMessageBox>
#include <QTcpServer>
#include <QTcpSocket>

#include "app/lifecycle.h"
#include "app/socketlayer.h"
#include "app/statustipfilter.h"
#include "app/uploadfailurebox.h"

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
{
    setupUi(this);
    installEventFilter(new StatusTipFilter(this));

    actionAdd->setShortcuts(QKeySequence::New);
    connect(actionAdd, &QAction::triggered, this, &MainWindow::addFile);
    actionRemove->setShortcuts(QKeySequence::Delete);
    connect(actionRemove, &QAction::triggered, this, &MainWindow::removeFile);
    connect(actionCopy_Global_URL, &QAction::triggered, this, &MainWindow::copyGlobalURL);
    connect(actionGo_online, &QAction::triggered, this, &MainWindow::goOnline);
    connect(actionGo_offline, &QAction::triggered, this, &MainWindow::goOffline);
    actionDownload_selected->setShortcuts(QKeySequence::Save);
    connect(actionDownload_selected, &QAction::triggered, this, &MainWindow::downloadFile);
    connect(actionAbout, &QAction::triggered, this, &MainWindow::about);
    connect(actionExit, &QAction::triggered, this, &MainWindow::quit);
    actionGo_offline->setEnabled(false);
    // The buttons act as soon as they go down, not when a click completes.
    connect(Goto, &QPushButton::pressed, this, &MainWindow::loadAddress);
    connect(refresh, &QPushButton::pressed, this, &MainWindow::refreshAddress);

    if (!startSocketLayer()) {
        // Plain texts on purpose: this box is not translated.
        QMessageBox::critical(this, QStringLiteral("Error"),
                              QStringLiteral("WSAStartup() failed."),
                              QMessageBox::Ok, QMessageBox::NoButton);
        return;
    }

    server = new QTcpServer;
    uploadFailures = new UploadFailureBox(this);
    connect(server, &QTcpServer::newConnection, this, &MainWindow::incomingConnection);
    connect(server, &QTcpServer::acceptError, this, &MainWindow::acceptFailed);

    clientSocket = new QTcpSocket;
    connect(clientSocket, &QIODevice::readyRead, this, &MainWindow::receiveData);
    connect(clientSocket, &QAbstractSocket::connected, this, &MainWindow::sendData);
    // Qt 6 names the socket's error signal errorOccurred; so do the
    // workers' connections.
    connect(clientSocket, &QAbstractSocket::errorOccurred, this, &MainWindow::socketError);

    statusView->showMessage(tr("Offline"), 0);
}

MainWindow::~MainWindow()
{
    if (online)
        goOffline();
    delete server;
    // Deleting the socket cuts its connection, which a listing under way
    // would take for the peer's closing and answer with a box.
    dropListing();
    delete clientSocket;
    qDeleteAll(sharedFiles);
}

void MainWindow::quit()
{
    // Leaves at once: no tear-down, so a port mapping stays on the gateway
    // and transfers under way are cut off.
    endProcessNow(0);
}

void MainWindow::about()
{
    QMessageBox::about(this, tr("About"),
                       tr("Quillmere 0.1 - by https://quillmere.example.org."));
}

void MainWindow::errorString(QString err)
{
    // The static critical() would guess rich text, and a worker's text can
    // carry a path that came from a peer's file name: show it as plain text.
    QMessageBox box(QMessageBox::Critical, tr("Error"), err, QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
