// The request server: answers the requests on accepted connections.
#include "mainwindow.h"

void MainWindow::incomingConnection() {}    // TODO(request server)
void MainWindow::serverRead() {}            // TODO(request server)
