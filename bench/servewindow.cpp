// The real window under the offscreen platform, sharing the files named on
// the command line and serving them on the share port of loopback, for the
// serving benchmark. Prints "ready" once it listens; ends when its standard
// input closes.

#include <QApplication>

#include <cstdio>

#include "benchprocess.h"
#include "support/windowfixture.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    WindowFixture serving(WindowFixture::Hidden);

    // Files go in through the "Add" dialog, as a user shares them; the last
    // one named ends up as file id 0.
    for (const QString &path : app.arguments().mid(1))
        serving.share({path});
    if (!serving.listen(QHostAddress::LocalHost)) {
        std::fprintf(stderr, "cannot listen on the share port\n");
        return 1;
    }

    quitWhenInputCloses(app);
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
