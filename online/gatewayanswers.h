#ifndef GATEWAYANSWERS_H
#define GATEWAYANSWERS_H

#include <QString>

#include <miniupnpc/miniupnpc.h>

// What a search of the discovered devices found, in the window's terms.
enum class GatewaySearch {
    NoGateway,      // nothing usable answered
    Connected,      // a connected Internet Gateway Device; urls and data describe it
    NotConnected,   // a gateway, but it reports itself not connected
    NotAGateway,    // a UPnP device that is not a gateway
};

// Picks a gateway from the discovered devices and fills urls and data.
// Hides the difference between library versions: from API 18 on, the
// library reports a connected gateway without a public address separately,
// and earlier versions call that "not connected"; both mean the same here.
GatewaySearch searchGateway(UPNPDev *devices, UPNPUrls *urls, IGDdatas *data);

// "<code> (<library text>)", with empty parentheses for a code that the
// library has no text for.
QString upnpFailureText(int code);

#endif
