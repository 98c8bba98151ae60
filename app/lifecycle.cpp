#include "app/lifecycle.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include "app/mainwindow.h"
#include "share/workerthread.h"

int runMainWindow(QApplication &app)
{
    int status = 0;
    {
        MainWindow window;
        window.show();
        status = app.exec();
    }
    // Transfers under way are neither stopped nor waited for: they end
    // with the process.
    if (WorkerThread::alive() > 0)
        endProcessNow(status);
    return status;
}

void endProcessNow(int status)
{
    std::fflush(nullptr);
    std::_Exit(status);
}
