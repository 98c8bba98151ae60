// The listing client: fetches a peer's shares list into the Remote tab.
#include "mainwindow.h"

void MainWindow::loadAddress() {}           // TODO(listing client)
void MainWindow::refreshAddress() {}        // TODO(listing client)
void MainWindow::sendData() {}              // TODO(listing client)
void MainWindow::socketError(QAbstractSocket::SocketError) {}  // TODO(listing client)
void MainWindow::receiveData() {}           // TODO(listing client)
