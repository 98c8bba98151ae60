#include "online/gateway.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QNetworkInterface>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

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

// This computer's address by its interfaces alone: the last IPv4 address of
// the last interface that is up and not a loopback. Empty when there is none.
// Often wrong where a container bridge or a VPN tunnel comes after the
// network card, so only the fallback when the library names no address.
QByteArray interfaceIPv4Address()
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
                candidate = entry.ip().toString().toLatin1();
        }
    }
    return candidate;
}

// The library's answer in this class's terms. From API 18 on, the library
// reports a connected gateway without a public address separately, and
// earlier versions call that "not connected"; both mean the same here.
// *lanAddress receives the local address of the connection over which the
// library fetched the chosen gateway's description; empty when it names none.
Gateway::Search searchDevices(UPNPDev *devices, UPNPUrls *urls, IGDdatas *data,
                              QByteArray *lanAddress)
{
    char reported[64] = {};
    Gateway::Search search;
#if MINIUPNPC_API_VERSION >= 18
    char wanAddress[64] = {};
    switch (UPNP_GetValidIGD(devices, urls, data, reported, sizeof reported, wanAddress,
                             sizeof wanAddress)) {
    case 1: search = Gateway::Search::Connected; break;
    case 2: // connected, but with a reserved (private) external address
    case 3: search = Gateway::Search::NotConnected; break;
    case 4: search = Gateway::Search::NotAGateway; break;
    default: search = Gateway::Search::NoGateway; break;
    }
#else
    switch (UPNP_GetValidIGD(devices, urls, data, reported, sizeof reported)) {
    case 1: search = Gateway::Search::Connected; break;
    case 2: search = Gateway::Search::NotConnected; break;
    case 3: search = Gateway::Search::NotAGateway; break;
    default: search = Gateway::Search::NoGateway; break;
    }
#endif
    *lanAddress = QByteArray(reported, int(qstrnlen(reported, sizeof reported)));
    return search;
}

// The address the gateway forwards to: the one through which this computer
// reached it, as the library reported it, in dotted form. Only where the
// library named no IPv4 address, the interfaces decide. Empty when neither
// gives one.
QByteArray internalClient(const QByteArray &lanAddress)
{
    QHostAddress reached;
    if (reached.setAddress(QString::fromLatin1(lanAddress))
        && reached.protocol() == QAbstractSocket::IPv4Protocol)
        return reached.toString().toLatin1();
    return interfaceIPv4Address();
}

} // namespace

Gateway::Gateway()
    : upnpUrls(std::make_unique<UPNPUrls>()), igdData(std::make_unique<IGDdatas>())
{
}

Gateway::~Gateway()
{
    releaseDevices();
    releaseUrls();
}

int Gateway::discover()
{
    releaseDevices();
    int error = 0;
    devices = upnpDiscover(DiscoveryWaitMs, nullptr, nullptr, 0, 0, DiscoveryTtl, &error);
    if (error != 0)
        releaseDevices();
    return error;
}

Gateway::Search Gateway::findGateway()
{
    // The search allocates fresh control URLs whenever it finds a device;
    // release the ones from an earlier going online first. With no device
    // at all it leaves both members untouched.
    if (devices)
        releaseUrls();
    const Search search = searchDevices(devices, upnpUrls.get(), igdData.get(), &lanAddress);
    releaseDevices();
    igdConnected = search == Search::Connected;
    if (!igdConnected)
        lanAddress.clear();
    mappingAdded = false;
    return search;
}

int Gateway::readExternalAddress()
{
    Q_ASSERT(igdConnected);
    // The library writes at most 16 bytes, zero-terminated.
    char address[40] = {};
    const int result =
        UPNP_GetExternalIPAddress(upnpUrls->controlURL, igdData->first.servicetype, address);
    if (result == 0)
        globalURL = QString::fromLatin1(address, int(qstrnlen(address, sizeof address)));
    return result;
}

int Gateway::addMapping()
{
    Q_ASSERT(igdConnected);
    const QByteArray port = sharePortText();
    const QByteArray client = internalClient(lanAddress);
    const int result = UPNP_AddPortMapping(
        upnpUrls->controlURL, igdData->first.servicetype, port.constData(), port.constData(),
        client.isEmpty() ? nullptr : client.constData(), MappingDescription, MappingProtocol,
        nullptr, MappingLease);
    if (result == 0)
        mappingAdded = true;
    return result;
}

int Gateway::deleteMapping()
{
    if (!mappingAdded)
        return 0;
    const QByteArray port = sharePortText();
    const int result = UPNP_DeletePortMapping(upnpUrls->controlURL, igdData->first.servicetype,
                                              port.constData(), MappingProtocol, nullptr);
    // A refused deletion leaves the forwarding ours: it may still be there.
    if (result == 0)
        mappingAdded = false;
    return result;
}

QString Gateway::failureText(int code)
{
    const char *text = strupnperror(code);   // null for unknown codes
    return QString::number(code) + QStringLiteral(" (") + QString::fromLatin1(text ? text : "")
           + QLatin1Char(')');
}

void Gateway::releaseDevices()
{
    if (devices)
        freeUPNPDevlist(devices);
    devices = nullptr;
}

void Gateway::releaseUrls()
{
    // Safe on the zeroed URLs of a gateway never found: the library frees
    // null pointers only.
    FreeUPNPUrls(upnpUrls.get());
}
