#ifndef BENCHPROCESS_H
#define BENCHPROCESS_H

// What the benchmark programs share: their own memory figures, and the end
// a script gives a program that serves until it is no longer needed.

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <unistd.h>

// A figure of this process's /proc/self/status in KiB ("VmRSS:" for the
// resident memory now, "VmHWM:" for its peak); -1 when it cannot be read.
inline long statusKib(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// Ends the event loop once standard input closes: the script closes it to
// stop the program.
inline void quitWhenInputCloses(QCoreApplication &app)
{
    auto *input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
    QObject::connect(input, &QSocketNotifier::activated, &app, [&app] {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) <= 0)
            app.quit();
    });
}

#endif
