#ifndef GATEWAY_H
#define GATEWAY_H

#include <QByteArray>
#include <QString>

#include <memory>

// The gateway library's own types, kept out of this header so that the
// window's users need not see the library.
struct UPNPDev;
struct UPNPUrls;
struct IGDdatas;

// The local network's UPnP Internet Gateway Device and the forwarding of the
// share port (TCP) to this computer. The steps run in this order: discover(),
// findGateway(), readExternalAddress(), addMapping(); deleteMapping() later.
// Every call waits for the gateway's answer (or the library's time-out) in
// the caller's thread. The answers are the library's codes; failureText()
// puts one in words.
class Gateway
{
public:
    // What findGateway() found among the discovered devices.
    enum class Search {
        NoGateway,      // nothing usable answered
        Connected,      // a connected Internet Gateway Device
        NotConnected,   // a gateway, but it reports itself not connected
        NotAGateway,    // a UPnP device that is not a gateway
    };

    Gateway();
    ~Gateway();
    Gateway(const Gateway &) = delete;
    Gateway &operator=(const Gateway &) = delete;

    // Asks the local network for UPnP devices (IPv4, waiting 1000 ms) and
    // keeps the answers for findGateway(). Returns the library's error code:
    // 0 when the search ran, also when nothing answered.
    int discover();

    // Picks the gateway among the devices that discover() found, then lets
    // the devices go. Only a connected gateway can be asked anything further:
    // the next two steps need Search::Connected.
    Search findGateway();

    // Asks the connected gateway for its external IPv4 address. On 0 the
    // address is kept (externalAddress()); on a failure the one read before
    // stays.
    int readExternalAddress();

    // Asks the connected gateway to forward the share port, without expiry,
    // to the same port of this computer's IPv4 address through which
    // findGateway() reached the gateway, as the library reports it. Other
    // interfaces (a container bridge, a VPN tunnel) do not matter: the
    // gateway forwards only to its own network, and many gateways refuse a
    // forwarding for another address than the asker's. Only where the
    // library reports no address, the last IPv4 address of the last
    // interface that is up and not a loopback stands in; with no such
    // address either the library refuses (-2) without asking the gateway.
    int addMapping();

    // Asks the gateway to delete the forwarding that addMapping() made in
    // the last going online. Without one it asks nothing and returns 0: a
    // forwarding of the share port that is not ours may well belong to
    // another computer, and many gateways let any computer delete it.
    int deleteMapping();

    // Whether the last findGateway() found a connected gateway.
    bool connected() const { return igdConnected; }
    // Whether the forwarding is ours to delete: added since the last
    // findGateway() and not deleted since.
    bool ownsMapping() const { return mappingAdded; }
    // The external address read last; empty until one was read.
    QString externalAddress() const { return globalURL; }

    // "<code> (<the library's text>)", with empty parentheses for a code
    // that the library has no text for.
    static QString failureText(int code);

private:
    void releaseDevices();
    void releaseUrls();

    UPNPDev *devices = nullptr;
    // Filled by the library when it finds a device; the control URLs are its
    // allocations.
    std::unique_ptr<UPNPUrls> upnpUrls;
    std::unique_ptr<IGDdatas> igdData;
    bool igdConnected = false;
    // The local address through which findGateway() reached the connected
    // gateway, as the library wrote it; empty without one.
    QByteArray lanAddress;
    QString globalURL;
    bool mappingAdded = false;
};

#endif
