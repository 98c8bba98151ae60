#include "gatewayanswers.h"

#include <miniupnpc/upnperrors.h>

GatewaySearch searchGateway(UPNPDev *devices, UPNPUrls *urls, IGDdatas *data)
{
    // The library writes the LAN address it used here; going online picks
    // its own address from the interface list instead.
    char lanAddress[64] = {};
#if MINIUPNPC_API_VERSION >= 18
    char wanAddress[64] = {};
    switch (UPNP_GetValidIGD(devices, urls, data, lanAddress, sizeof lanAddress,
                             wanAddress, sizeof wanAddress)) {
    case 1: return GatewaySearch::Connected;
    case 2: // connected, but with a reserved (private) external address
    case 3: return GatewaySearch::NotConnected;
    case 4: return GatewaySearch::NotAGateway;
    default: return GatewaySearch::NoGateway;
    }
#else
    switch (UPNP_GetValidIGD(devices, urls, data, lanAddress, sizeof lanAddress)) {
    case 1: return GatewaySearch::Connected;
    case 2: return GatewaySearch::NotConnected;
    case 3: return GatewaySearch::NotAGateway;
    default: return GatewaySearch::NoGateway;
    }
#endif
}

QString upnpFailureText(int code)
{
    const char *text = strupnperror(code);   // null for unknown codes
    return QString::number(code) + QStringLiteral(" (") + QString::fromLatin1(text ? text : "")
           + QLatin1Char(')');
}
