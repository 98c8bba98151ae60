// The real window under the offscreen platform, sharing the files named on
// the command line and serving them on the share port of loopback, for the
// serving benchmark. Prints "ready" once it listens; ends when its standard
// input closes.

#include <QApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

#include "app/mainwindow.h"
#include "support/modal.h"
#include "support/windowaccess.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    MainWindow window;
    ModalAnswerer answerer(&window);

    // Files go in through the "Add" dialog, as a user shares them; the last
    // one named ends up as file id 0.
    for (const QString &path : app.arguments().mid(1)) {
        answerer.answerFileDialog({path});
        window.addFile();
    }
    if (!MainWindowTestAccess(&window).listen(QHostAddress::LocalHost)) {
        std::fprintf(stderr, "cannot listen on the share port\n");
        return 1;
    }

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) <= 0)
            app.quit();
    });

    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
