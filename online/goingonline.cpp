// Going online and offline through the local network's UPnP gateway, and
// handing the gateway's external address to the clipboard.
#include "mainwindow.h"

#include <QApplication>
#include <QClipboard>
#include <QHostAddress>
#include <QMessageBox>
#include <QNetworkInterface>
#include <QTcpServer>

#include <miniupnpc/upnpcommands.h>

#include "online/gatewayanswers.h"
#include "share/messageframe.h"

namespace {

constexpr int DiscoveryWaitMs = 1000;
// The library's default multicast TTL; the discovery call gained this
// argument after the 1.6 interface.
constexpr unsigned char DiscoveryTtl = 2;
// Describes the forwarding on the gateway: the product name.
constexpr char MappingDescription[] = "Quillmere";
constexpr char MappingProtocol[] = "TCP";
// "0" asks for a forwarding without expiry.
constexpr char MappingLease[] = "0";

QByteArray sharePortText()
{
    return QByteArray::number(Protocol::SharePort);
}

// The address the gateway forwards to: the last IPv4 address of the last
// interface that is up and not a loopback. Empty when there is none.
QByteArray localIPv4Address()
{
    QByteArray candidate;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &interface : interfaces) {
        const QNetworkInterface::InterfaceFlags flags = interface.flags();
        if (!(flags & QNetworkInterface::IsUp) || (flags & QNetworkInterface::IsLoopBack))
            continue;
        const QList<QNetworkAddressEntry> entries = interface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
                candidate = entry.ip().toString().toLatin1();   // toAscii in Qt 4
        }
    }
    return candidate;
}

} // namespace

void MainWindow::goOnline()
{
    if (!server)
        return;

    int discoveryError = 0;
    UPNPDev *devices = upnpDiscover(DiscoveryWaitMs, nullptr, nullptr, 0, 0, DiscoveryTtl,
                                    &discoveryError);
    if (discoveryError != 0) {
        if (devices)
            freeUPNPDevlist(devices);
        // Plain texts on purpose: this box is not translated.
        QMessageBox::critical(this, QStringLiteral("Error"),
                              QStringLiteral("UPnP discovery failed: ")
                                  + QString::number(discoveryError),
                              QMessageBox::Ok, QMessageBox::NoButton);
        return;
    }

    // The search allocates fresh control URLs whenever it finds a device;
    // release the ones from an earlier going online first. With no device
    // at all it leaves both members untouched.
    if (devices)
        FreeUPNPUrls(&upnpUrls);
    const GatewaySearch search = searchGateway(devices, &upnpUrls, &igdData);
    freeUPNPDevlist(devices);
    igdConnected = search == GatewaySearch::Connected;

    switch (search) {
    case GatewaySearch::NoGateway:
        QMessageBox::critical(this, tr("Devices"), tr("No IGD found."),
                              QMessageBox::Ok, QMessageBox::NoButton);
        break;
    case GatewaySearch::NotConnected:
        QMessageBox::critical(this, tr("Devices"),
                              tr("A valid IGD has been found, but it reported as not connected."),
                              QMessageBox::Ok, QMessageBox::NoButton);
        break;
    case GatewaySearch::NotAGateway:
        QMessageBox::critical(this, tr("Devices"),
                              tr("An UPnP device was found, but wasn't recognized as an IGD."),
                              QMessageBox::Ok, QMessageBox::NoButton);
        break;
    case GatewaySearch::Connected: {
        // The library writes at most 16 bytes, zero-terminated.
        char externalAddress[40] = {};
        const int addressResult = UPNP_GetExternalIPAddress(
            upnpUrls.controlURL, igdData.first.servicetype, externalAddress);
        if (addressResult != 0) {
            QMessageBox::critical(this, tr("Error"),
                                  tr("GetExternalIPAddress() returned %1").arg(addressResult),
                                  QMessageBox::Ok, QMessageBox::NoButton);
            return;
        }
        // fromAscii in Qt 4.
        globalURL = QString::fromLatin1(externalAddress,
                                        int(qstrnlen(externalAddress, sizeof externalAddress)));

        const QByteArray port = sharePortText();
        const QByteArray localAddress = localIPv4Address();
        // A null internal client is refused by the library (-2), which the
        // box below then reports.
        const int mapResult = UPNP_AddPortMapping(
            upnpUrls.controlURL, igdData.first.servicetype, port.constData(), port.constData(),
            localAddress.isEmpty() ? nullptr : localAddress.constData(), MappingDescription,
            MappingProtocol, nullptr, MappingLease);
        if (mapResult != 0) {
            QMessageBox::critical(this, tr("Error"),
                                  tr("AddPortMapping() failed with error: %1")
                                      .arg(upnpFailureText(mapResult)),
                                  QMessageBox::Ok, QMessageBox::NoButton);
        }
        break;
    }
    }

    // Qt 4's QHostAddress::Any was IPv4 only; Qt 6 calls that AnyIPv4. A
    // port that is taken goes unreported: the window is online all the same.
    server->listen(QHostAddress::AnyIPv4, Protocol::SharePort);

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

    if (!igdConnected)
        return;
    const QByteArray port = sharePortText();
    const int result = UPNP_DeletePortMapping(upnpUrls.controlURL, igdData.first.servicetype,
                                              port.constData(), MappingProtocol, nullptr);
    if (result != 0) {
        QMessageBox::critical(this, tr("Error"),
                              tr("DeletePortMapping() failed with error: %1")
                                  .arg(upnpFailureText(result)),
                              QMessageBox::Ok, QMessageBox::NoButton);
    }
}

void MainWindow::copyGlobalURL()
{
    if (globalURL.isEmpty()) {
        QMessageBox::information(this, tr("Information"),
                                 tr("You need to be online to copy the external IP address"),
                                 QMessageBox::Ok, QMessageBox::NoButton);
        return;
    }
    QApplication::clipboard()->setText(globalURL, QClipboard::Clipboard);
}
