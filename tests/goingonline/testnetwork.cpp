/*
 * Backs the online tests with helpers that each run on their own, sharing only environment
 * variables and the gateway's log file. The namespace check compares the kernel identity of this
 * process's network namespace with the named one. Both log counters reread the whole log from its
 * start on every call, so their counts are cumulative over the run. The firewall change runs nft
 * inside the gateway's namespace through `ip netns exec`, and readMapping asks the gateway through
 * miniupnpc at its fixed description URL, without discovery.
 */
#include "goingonline/testnetwork.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <cstring>
#include <sys/stat.h>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

namespace TestNetwork {

bool insideNamespace(const char *environmentVariable, QString *why)
{
    const QByteArray name = qgetenv(environmentVariable);
    // An unset variable gives an empty name and is refused; refusing '/' and a leading '.' keeps
    // the path built below a single entry under /run/netns.
    if (name.isEmpty() || name.contains('/') || name.startsWith('.')) {
        *why = QStringLiteral("%1 does not name a namespace: run this through tests/goingonline/gateway.sh")
                   .arg(QString::fromLatin1(environmentVariable));
        return false;
    }
    struct stat own {};
    struct stat expected {};
    if (stat("/proc/self/ns/net", &own) != 0
        || stat(("/run/netns/" + name).constData(), &expected) != 0) {
        *why = QStringLiteral("cannot compare with namespace %1").arg(QString::fromLatin1(name));
        return false;
    }
    // Two namespace files are the same namespace exactly when both device and inode match.
    if (own.st_dev != expected.st_dev || own.st_ino != expected.st_ino) {
        *why = QStringLiteral("not inside namespace %1").arg(QString::fromLatin1(name));
        return false;
    }
    return true;
}

QString gatewayVariant()
{
    return QString::fromLocal8Bit(qgetenv("QUILLMERE_GATEWAY"));
}

int gatewayRequests(const QString &action)
{
    QFile log(QString::fromLocal8Bit(qgetenv("QUILLMERE_GATEWAY_LOG")));
    // A log that is missing or unreadable counts as zero requests.
    if (!log.open(QIODevice::ReadOnly))
        return 0;
    // The gateway logs each request's sender, then its SOAP action.
    const QRegularExpression sender(QStringLiteral("HTTP REQUEST from ([0-9.]+):"));
    const QString soapAction = QStringLiteral("SOAPAction: ");
    const QString suffix = QLatin1Char('#') + action;
    const QString ours = QString::fromLatin1(LanAddress);
    QString lastSender;
    int count = 0;
    while (!log.atEnd()) {
        const QString line = QString::fromLatin1(log.readLine()).trimmed();
        const QRegularExpressionMatch match = sender.match(line);
        if (match.hasMatch())
            lastSender = match.captured(1);
        else if (line.contains(soapAction) && line.endsWith(suffix) && lastSender == ours)
            ++count;
    }
    return count;
}

int gatewayContacts()
{
    QFile log(QString::fromLocal8Bit(qgetenv("QUILLMERE_GATEWAY_LOG")));
    if (!log.open(QIODevice::ReadOnly))
        return 0;
    // Escaping the address makes its dots match only dots; discovery searches and HTTP requests
    // both count.
    const QRegularExpression contact(
        QStringLiteral("(?:HTTP REQUEST|SSDP M-SEARCH) from %1:")
            .arg(QRegularExpression::escape(QString::fromLatin1(LanAddress))));
    int count = 0;
    while (!log.atEnd()) {
        if (contact.match(QString::fromLatin1(log.readLine())).hasMatch())
            ++count;
    }
    return count;
}

bool refuseGatewayHttp(int allowed)
{
    const QString gateway = QString::fromLocal8Bit(qgetenv("QUILLMERE_GW_NETNS"));
    if (gateway.isEmpty())
        return false;
    // Declaring the table first lets the delete succeed when it is absent.
    QByteArray rules = "table inet testrefusal {}\ndelete table inet testrefusal\n";
    // A negative `allowed` only deletes the table, which lifts any earlier refusal. Only packets
    // with SYN set and ACK clear draw a number: with `allowed` 5, the first five draw 0 to 4 and
    // pass, and the sixth draws 5 and is reset.
    if (allowed >= 0) {
        // The counter advances only for connection attempts to the HTTP
        // port, so the first `allowed` of them still get through.
        rules += "table inet testrefusal {\n"
                 "    chain input {\n"
                 "        type filter hook input priority -20; policy accept;\n"
                 "        iifname \"lan0\" tcp dport 5000 tcp flags & (syn | ack) == syn "
                 "numgen inc mod 1000000 >= "
                 + QByteArray::number(allowed)
                 + " reject with tcp reset\n"
                   "    }\n"
                   "}\n";
    }
    QProcess nft;
    nft.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), gateway,
                                     QStringLiteral("nft"), QStringLiteral("-f"),
                                     QStringLiteral("-")});
    // The rules go in on standard input, and closing the write channel ends that input. Success
    // needs a start, a normal exit and code 0, each within ten seconds.
    if (!nft.waitForStarted(10000))
        return false;
    nft.write(rules);
    nft.closeWriteChannel();
    return nft.waitForFinished(10000) && nft.exitStatus() == QProcess::NormalExit
           && nft.exitCode() == 0;
}

QStringList outsideCommand(const QString &program, const QStringList &arguments)
{
    // The list is the argument list for the `ip` program. An unset variable leaves the namespace
    // name empty.
    return QStringList{QStringLiteral("netns"), QStringLiteral("exec"),
                       QString::fromLocal8Bit(qgetenv("QUILLMERE_WAN_NETNS")), program}
           + arguments;
}

namespace {

// The gateway's control URL and service type, fetched from its description.
struct Gateway
{
    UPNPUrls urls{};
    IGDdatas data{};
    bool ok = false;

    Gateway()
    {
        char lanAddress[64] = {};
        // Only a return value of 1 sets ok. The LAN address that the library writes is not kept.
        ok = UPNP_GetIGDFromUrl(GatewayDescriptionUrl, &urls, &data, lanAddress,
                                sizeof lanAddress) == 1;
    }
    ~Gateway() { FreeUPNPUrls(&urls); }
    // The destructor frees the URLs, so a copy would free them a second time.
    Gateway(const Gateway &) = delete;
    Gateway &operator=(const Gateway &) = delete;
};

} // namespace

PortMapping readMapping(quint16 port, bool *ok)
{
    PortMapping mapping;
    Gateway gateway;
    *ok = gateway.ok;
    // An unreachable gateway leaves result at -1 and every text empty.
    if (!gateway.ok)
        return mapping;
    // The buffers start zeroed, so a field the library leaves unwritten converts to an empty
    // string. The enabled flag is read but not returned.
    char client[40] = {}, internalPort[8] = {}, description[96] = {}, enabled[8] = {},
         lease[16] = {};
    const QByteArray portText = QByteArray::number(port);
    mapping.result = UPNP_GetSpecificPortMappingEntry(
        gateway.urls.controlURL, gateway.data.first.servicetype, portText.constData(), "TCP",
        nullptr, client, internalPort, description, enabled, lease);
    mapping.internalClient = QString::fromLatin1(client);
    mapping.internalPort = QString::fromLatin1(internalPort);
    mapping.description = QString::fromLatin1(description);
    mapping.lease = QString::fromLatin1(lease);
    return mapping;
}

} // namespace TestNetwork
