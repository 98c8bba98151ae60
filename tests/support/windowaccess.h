#ifndef WINDOWACCESS_H
#define WINDOWACCESS_H

// The tests' one way into MainWindow's private state (the window names this
// class as a friend). Widgets are found by object name instead, as a user
// would see them.

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include "app/mainwindow.h"
#include "share/messageframe.h"

// A widget of the window's form by its object name; a missing one ends the
// test at once rather than failing later on a null pointer.
template <typename T> T *windowChild(QWidget *window, const char *name)
{
    T *found = window->findChild<T *>(QLatin1String(name));
    if (!found)
        qFatal("no %s in the window", name);
    return found;
}

class MainWindowTestAccess
{
public:
    explicit MainWindowTestAccess(MainWindow *window) : w(window) {}

    QTcpServer *server() const { return w->server; }
    QTcpSocket *clientSocket() const { return w->clientSocket; }
    const QList<QFile *> &sharedFiles() const { return w->sharedFiles; }
    QString remoteHost() const { return w->remoteHost; }
    QString globalURL() const { return w->gateway.externalAddress(); }
    bool online() const { return w->online; }
    bool igdConnected() const { return w->gateway.connected(); }

    // Stands in for an earlier "Go", for tests that must not connect.
    void setRemoteHost(const QString &host) { w->remoteHost = host; }

    // Makes the window's server listen on the share port without going
    // online. Only for tests that run in a network namespace of their own.
    bool listen(const QHostAddress &address = QHostAddress::Any)
    {
        return w->server && w->server->listen(address, Protocol::SharePort);
    }

private:
    MainWindow *w;
};

#endif
