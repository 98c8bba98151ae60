// Going online and offline through the local network's UPnP gateway, and
// handing the gateway's external address to the clipboard. What is said to
// the user lives here; the talk with the gateway lives in Gateway.
#include "app/mainwindow.h"

#include <QApplication>
#include <QClipboard>
#include <QHostAddress>
#include <QMessageBox>
#include <QTcpServer>

#include "share/messageframe.h"

void MainWindow::goOnline()
{
    if (!server)
        return;

    const int discoveryError = gateway.discover();
    if (discoveryError != 0) {
        // Plain texts on purpose: this box is not translated.
        QMessageBox::critical(this, QStringLiteral("Error"),
                              QStringLiteral("UPnP discovery failed: ")
                                  + QString::number(discoveryError),
                              QMessageBox::Ok, QMessageBox::NoButton);
        return;
    }

    const Gateway::Search search = gateway.findGateway();
    if (search != Gateway::Search::Connected)
        reportMissingGateway(search);   // online all the same, for the local network
    else if (!forwardSharePort())
        return;

    if (!listenOnSharePort())
        return;

    statusView->clearMessage();
    statusView->showMessage(tr("Online"), 0);
    actionGo_offline->setEnabled(true);
    actionGo_online->setEnabled(false);
    online = true;
}

void MainWindow::goOffline()
{
    if (!server)
        return;

    // Connections already accepted, and uploads under way, go on.
    server->close();

    statusView->clearMessage();
    statusView->showMessage(tr("Offline"), 0);
    actionGo_offline->setEnabled(false);
    actionGo_online->setEnabled(true);
    online = false;

    // Asks the gateway only when going online added the forwarding: one
    // that it refused may be another computer's.
    const int result = gateway.deleteMapping();
    if (result != 0)
        reportDeletionFailure(result);
}

void MainWindow::copyGlobalURL()
{
    const QString globalURL = gateway.externalAddress();
    if (globalURL.isEmpty()) {
        QMessageBox::information(this, tr("Information"),
                                 tr("You need to be online to copy the external IP address"),
                                 QMessageBox::Ok, QMessageBox::NoButton);
        return;
    }
    QApplication::clipboard()->setText(globalURL, QClipboard::Clipboard);
}

void MainWindow::reportMissingGateway(Gateway::Search search)
{
    QString text;
    switch (search) {
    case Gateway::Search::NoGateway:
        text = tr("No IGD found.");
        break;
    case Gateway::Search::NotConnected:
        text = tr("A valid IGD has been found, but it reported as not connected.");
        break;
    case Gateway::Search::NotAGateway:
        text = tr("An UPnP device was found, but wasn't recognized as an IGD.");
        break;
    case Gateway::Search::Connected:
        return;
    }
    QMessageBox::critical(this, tr("Devices"), text, QMessageBox::Ok, QMessageBox::NoButton);
}

bool MainWindow::forwardSharePort()
{
    const int addressResult = gateway.readExternalAddress();
    if (addressResult != 0) {
        QMessageBox::critical(this, tr("Error"),
                              tr("GetExternalIPAddress() returned %1").arg(addressResult),
                              QMessageBox::Ok, QMessageBox::NoButton);
        return false;
    }

    // A refused forwarding leaves the program reachable from its own
    // network only; going online goes on.
    const int mapResult = gateway.addMapping();
    if (mapResult != 0) {
        QMessageBox::critical(this, tr("Error"),
                              tr("AddPortMapping() failed with error: %1")
                                  .arg(Gateway::failureText(mapResult)),
                              QMessageBox::Ok, QMessageBox::NoButton);
    }
    return true;
}

bool MainWindow::listenOnSharePort()
{
    // Qt 4's QHostAddress::Any was IPv4 only; Qt 6 calls that AnyIPv4.
    if (server->listen(QHostAddress::AnyIPv4, Protocol::SharePort))
        return true;

    // Another program holds the port. The forwarding just added would lead
    // the internet to it: take it back before the box waits for the user.
    const QString reason = server->errorString();
    const int deleteResult = gateway.deleteMapping();
    QMessageBox::critical(this, tr("Error"),
                          tr("Cannot listen on port %1: %2")
                              .arg(QString::number(Protocol::SharePort), reason),
                          QMessageBox::Ok, QMessageBox::NoButton);
    if (deleteResult != 0)
        reportDeletionFailure(deleteResult);
    return false;
}

void MainWindow::reportDeletionFailure(int result)
{
    QMessageBox::critical(this, tr("Error"),
                          tr("DeletePortMapping() failed with error: %1")
                              .arg(Gateway::failureText(result)),
                          QMessageBox::Ok, QMessageBox::NoButton);
}
