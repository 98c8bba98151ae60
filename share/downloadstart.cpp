// Starting a download from the Remote tab's current row.
#include "mainwindow.h"

void MainWindow::downloadFile() {}          // TODO(download start)
