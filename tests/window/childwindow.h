#ifndef CHILDWINDOW_H
#define CHILDWINDOW_H

// The program's own run in a child process of a test binary, on a real X
// display: the child starts through the same runMainWindow() that main()
// calls, reports what happens in lines on its standard output, and is
// driven from outside through the X server (tests/window/x11window), as a
// user and a window manager drive it.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class MainWindow;
class ModalAnswerer;
class QObject;

// One line on standard output, at once: the parent reads it.
void say(const QString &line);

// Calls `step` every 20 ms until it returns true.
void repeatUntil(QObject *context, std::function<bool()> step);

// The child's run: the program's own, titled `title` so that the test can
// find this window and no other, with `setUp` working the window once the
// event loop runs. Says "window destroyed" when the window goes.
int runChild(int argc, char **argv, const char *title,
             const std::function<void(MainWindow *, ModalAnswerer *)> &setUp);

// Shares `path` through "Add" and listens on the share port on every
// address; says "serving".
void serve(MainWindow *window, ModalAnswerer *answerer, const QString &path);

// A child process of the test binary, on the X display.
struct Child
{
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    QString said;

    void start(const QStringList &arguments);
    // The lines said so far.
    QStringList lines();
    bool waitToSay(const QString &line, int timeoutMs = 20000);
    // How it ended, for a failure message.
    QString ending();
    ~Child();
};

// Runs tests/window/x11window with `arguments`; its exit status, and what it
// printed in `output`.
int x11window(const QStringList &arguments, QString *output = nullptr);

// A file of 1 GiB in `dir`, sparse so that it costs no disk: an upload of it
// is far from done whenever a test acts. Its path, or an empty one when it
// cannot be made.
QString largeSparseFile(const QString &dir);

// Closes the window titled `title` as a window manager does.
bool closeWindow(const QString &title);

#endif
