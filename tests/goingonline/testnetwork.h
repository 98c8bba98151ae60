#ifndef TESTNETWORK_H
#define TESTNETWORK_H

// What the online tests know about the private network that gateway.sh
// builds around them, and the one check that keeps discovery off any real
// network.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace TestNetwork {

// The fixture's fixed addresses.
inline const char LanAddress[] = "10.77.0.2";
inline const char GatewayWanAddress[] = "203.0.113.7";
inline const char ReportedExternalAddress[] = "1.2.3.4";
inline const char GatewayDescriptionUrl[] = "http://10.77.0.1:5000/rootDesc.xml";

// True when this process runs in the network namespace named by the
// environment variable (QUILLMERE_TEST_NETNS for the LAN computer,
// QUILLMERE_WAN_NETNS for the host outside). Anything else, the host's own
// namespace above all, is refused with the reason in *why.
bool insideNamespace(const char *environmentVariable, QString *why);

// The gateway variant that the fixture built ("working", "nodaemon", ...).
QString gatewayVariant();

// How many SOAP requests for the action (e.g. "DeletePortMapping") the
// gateway has received so far from this computer, from its own log.
int gatewayRequests(const QString &action);

// How many times this computer has turned to the gateway so far, by any
// means: discovery searches and HTTP requests alike, from its own log.
int gatewayContacts();

// Makes the gateway refuse (TCP reset) every HTTP connection from the LAN
// after the next `allowed` ones, as a gateway that hangs up or restarts
// would; refuseGatewayHttp(-1) lifts that again. False when the gateway's
// firewall could not be changed.
bool refuseGatewayHttp(int allowed);

// The command line that runs a program in the namespace outside the gateway.
QStringList outsideCommand(const QString &program, const QStringList &arguments);

// One forwarding as the gateway reports it.
struct PortMapping
{
    int result = -1;        // the library's answer; 0 when the entry exists
    QString internalClient;
    QString internalPort;
    QString description;
    QString lease;
};

// Asks the gateway directly (without discovery) for its forwarding of
// external TCP port `port`. `ok` is false when the gateway could not be
// reached at all.
PortMapping readMapping(quint16 port, bool *ok);

} // namespace TestNetwork

#endif
