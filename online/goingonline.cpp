// Going online and offline through the local network's UPnP gateway.
#include "mainwindow.h"

void MainWindow::goOnline() {}              // TODO(going online)
void MainWindow::goOffline() {}             // TODO(going online)
void MainWindow::copyGlobalURL() {}         // TODO(going online)
