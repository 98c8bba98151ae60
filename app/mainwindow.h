#ifndef MAINWINDOW_H_QUILLMERE
#define MAINWINDOW_H_QUILLMERE

#include <QAbstractSocket>
#include <QDir>
#include <QList>
#include <QMainWindow>
#include <QString>

#include "online/gateway.h"
#include "share/listingreply.h"
#include "share/peerquota.h"
#include "ui_mainwindow.h"

class QFile;
class QTcpServer;
class QTcpSocket;
class UploadFailureBox;

// The one window of the program. It owns every long-lived piece of state:
// the shares list, the listening server, the listing socket and the gateway
// that going online found. Its slots live in one file per subsystem:
//   app/mainwindow.cpp     construction, tear-down, quit, about, errorString
//   app/shareslist.cpp     addFile, removeFile
//   app/requestserver.cpp  incomingConnection, serverRead
//   app/listingclient.cpp  loadAddress, refreshAddress, sendData,
//                          socketError, receiveData
//   app/downloads.cpp      downloadFile
//   app/goingonline.cpp    goOnline, goOffline, copyGlobalURL
// The work without widgets behind them lives in share/ (the protocol, the
// request collection, the listing reply, the transfer workers) and online/
// (the gateway).
class MainWindow : public QMainWindow, private Ui::MainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

public slots:
    // The order of these slots fixes their method indices; keep it.
    void addFile();
    void removeFile();
    void quit();
    void copyGlobalURL();
    void downloadFile();
    void goOnline();
    void goOffline();
    void about();
    void loadAddress();
    void sendData();
    void socketError(QAbstractSocket::SocketError);
    void errorString(QString err);
    void refreshAddress();
    void receiveData();
    void incomingConnection();
    void serverRead();

private:
    // Tests reach the window's private state through this one class.
    friend class MainWindowTestAccess;

    // Going online, step by step (app/goingonline.cpp).
    void reportMissingGateway(Gateway::Search search);
    bool forwardSharePort();
    bool listenOnSharePort();
    void reportDeletionFailure(int result);

    // One listing, from the press that connects until its verdict
    // (app/listingclient.cpp).
    bool startListing();
    void dropListing();
    void listingEnded(ListingReply::Verdict verdict);

    // Serving, step by step (app/requestserver.cpp).
    void answerListing(QTcpSocket *connection);
    void startUpload(QTcpSocket *connection, const QHostAddress &peer, const QString &path);
    void acceptFailed();

    // The gateway that going online found, its external address and our
    // forwarding on it.
    Gateway gateway;
    QTcpServer *server = nullptr;
    QTcpSocket *clientSocket = nullptr;
    // The listing under way on clientSocket, if any.
    ListingReply *listing = nullptr;
    bool online = false;
    QList<QFile *> sharedFiles;
    QString remoteHost;
    QDir shareDir{QString()};
    // The one box that failed uploads share.
    UploadFailureBox *uploadFailures = nullptr;
    // What peers may hold at once, so that none of them can take the
    // program's memory, threads or descriptors (app/requestserver.cpp):
    // connections still served, per address; uploads, per address and in
    // all. Our own listing client and downloads stay far below both.
    PeerQuota servedConnections{64};
    PeerQuota uploads{16, 64};
};

#endif
