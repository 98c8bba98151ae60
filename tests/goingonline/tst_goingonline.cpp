// Going online and offline against a real miniupnpd gateway. Every function
// runs inside the private network that gateway.sh builds, with the gateway
// variant that CTest names for it; see tests/goingonline.cmake.

#include <QAction>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QNetworkInterface>
#include <QProcess>
#include <QRandomGenerator>
#include <QStatusBar>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

#include "goingonline/testnetwork.h"
#include "support/markingtranslator.h"
#include "support/menus.h"
#include "support/windowfixture.h"

namespace {

constexpr quint16 SharePort = Protocol::SharePort;

QString status(WindowFixture &fixture)
{
    return fixture.child<QStatusBar>("statusView")->currentMessage();
}

// Whether a host outside the gateway gets a TCP connection to its WAN
// address on the share port (a refusal comes back at once).
bool reachableFromOutside()
{
    QProcess probe;
    probe.start(QStringLiteral("ip"),
                TestNetwork::outsideCommand(
                    QStringLiteral("timeout"),
                    {QStringLiteral("10"), QStringLiteral("bash"), QStringLiteral("-c"),
                     QStringLiteral("exec 3<>/dev/tcp/%1/%2")
                         .arg(QLatin1String(TestNetwork::GatewayWanAddress))
                         .arg(SharePort)}));
    // The kernel completes the handshake, so the window's event loop need
    // not run meanwhile.
    return probe.waitForFinished(20000) && probe.exitStatus() == QProcess::NormalExit
           && probe.exitCode() == 0;
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

} // namespace

class GoingOnlineTest : public QObject
{
    Q_OBJECT

private:
    // Every going online in this file passes through here: discovery sends
    // multicast, which must never leave the namespace that the test made.
    bool goOnline(WindowFixture &fixture)
    {
        QString why;
        if (!TestNetwork::insideNamespace("QUILLMERE_TEST_NETNS", &why)) {
            qWarning("refusing to go online: %s", qPrintable(why));
            return false;
        }
        fixture.child<QAction>("actionGo_online")->trigger();
        return true;
    }

    bool needsGateway(const QString &variant)
    {
        if (TestNetwork::gatewayVariant() == variant)
            return true;
        qWarning("this case needs the gateway variant '%s', not '%s'", qPrintable(variant),
                 qPrintable(TestNetwork::gatewayVariant()));
        return false;
    }

    static void verifyOnline(WindowFixture &fixture, bool online)
    {
        QCOMPARE(status(fixture), online ? QStringLiteral("Online") : QStringLiteral("Offline"));
        QCOMPARE(fixture.access.online(), online);
        QCOMPARE(fixture.child<QAction>("actionGo_online")->isEnabled(), !online);
        QCOMPARE(fixture.child<QAction>("actionGo_offline")->isEnabled(), online);
    }

    static void verifyOurMapping()
    {
        bool reached = false;
        const TestNetwork::PortMapping mapping = TestNetwork::readMapping(SharePort, &reached);
        QVERIFY(reached);
        QCOMPARE(mapping.result, 0);
        QCOMPARE(mapping.internalClient, QString::fromLatin1(TestNetwork::LanAddress));
        QCOMPARE(mapping.internalPort, QString::number(SharePort));
        QCOMPARE(mapping.description, QStringLiteral("Quillmere"));
    }

    static void verifyNoMapping()
    {
        bool reached = false;
        const TestNetwork::PortMapping mapping = TestNetwork::readMapping(SharePort, &reached);
        QVERIFY(reached);
        QVERIFY2(mapping.result != 0,
                 qPrintable(QStringLiteral("11310/TCP still forwarded to ") + mapping.internalClient));
    }

    // Who the gateway forwards 11310/TCP to; "" for no one.
    static void verifyForwardedTo(const QString &client)
    {
        if (client.isEmpty()) {
            verifyNoMapping();
            return;
        }
        bool reached = false;
        const TestNetwork::PortMapping mapping = TestNetwork::readMapping(SharePort, &reached);
        QVERIFY(reached);
        QCOMPARE(mapping.result, 0);
        QCOMPARE(mapping.internalClient, client);
    }

    // The fixture's promise that the named interfaces come after the LAN
    // interface in the system's list, up and with an IPv4 address each.
    static void verifyInterfacesAfterLan(const QStringList &names)
    {
        const QNetworkInterface lan = QNetworkInterface::interfaceFromName(QStringLiteral("eth0"));
        QVERIFY(lan.isValid());
        for (const QString &name : names) {
            const QNetworkInterface interface = QNetworkInterface::interfaceFromName(name);
            QVERIFY2(interface.isValid(), qPrintable(name));
            QVERIFY2(interface.index() > lan.index(), qPrintable(name));
            QVERIFY2(interface.flags().testFlag(QNetworkInterface::IsUp), qPrintable(name));
            const QList<QNetworkAddressEntry> entries = interface.addressEntries();
            QVERIFY2(std::any_of(entries.cbegin(), entries.cend(),
                                 [](const QNetworkAddressEntry &entry) {
                                     return entry.ip().protocol() == QAbstractSocket::IPv4Protocol;
                                 }),
                     qPrintable(name));
        }
    }

    // What QTcpServer says when it cannot listen on the share port because
    // something else holds it (this takes the port itself if it is free).
    static QString portTakenReason()
    {
        QTcpServer holder;
        holder.listen(QHostAddress::AnyIPv4, SharePort);
        QTcpServer probe;
        if (probe.listen(QHostAddress::AnyIPv4, SharePort))
            return QStringLiteral("(the share port could not be taken)");
        return probe.errorString();
    }

private slots:
    void initTestCase()
    {
        QString why;
        QVERIFY2(TestNetwork::insideNamespace("QUILLMERE_TEST_NETNS", &why), qPrintable(why));
    }

    // The whole cycle with a connected gateway: the forwarding appears and
    // goes again, the server listens and is reachable from outside only
    // while online, and the address copies before and after going offline.
    // The forwarding names the address through which this computer reached
    // the gateway, whatever other interfaces it has.
    void workingGateway_data()
    {
        // Interfaces that come after the one that reaches the gateway, each
        // up with an IPv4 address of its own.
        QTest::addColumn<QStringList>("laterInterfaces");

        // The tag is the gateway variant that the row runs against.
        QTest::newRow("working") << QStringList();
        // A container bridge and a VPN tunnel after the network card.
        QTest::newRow("extralinks") << QStringList{"docker0", "tun0"};
        // The address sits on the loopback interface; the network card that
        // carries it to the gateway has none of its own.
        QTest::newRow("noaddress") << QStringList();
    }

    void workingGateway()
    {
        QFETCH(QStringList, laterInterfaces);
        QVERIFY(needsGateway(QString::fromLatin1(QTest::currentDataTag())));
        verifyInterfacesAfterLan(laterInterfaces);
        WindowFixture fixture;
        QClipboard *clipboard = QGuiApplication::clipboard();

        clipboard->setText(QStringLiteral("untouched"));
        fixture.child<QAction>("actionCopy_Global_URL")->trigger();
        QCOMPARE(fixture.answerer.boxes().size(), 1);
        QCOMPARE(fixture.answerer.boxes()[0].icon, QMessageBox::Information);
        QCOMPARE(fixture.answerer.boxes()[0].title, QStringLiteral("Information"));
        QCOMPARE(fixture.answerer.boxes()[0].text,
                 QStringLiteral("You need to be online to copy the external IP address"));
        QCOMPARE(clipboard->text(), QStringLiteral("untouched"));
        fixture.answerer.clearBoxes();

        QVERIFY(goOnline(fixture));
        QVERIFY2(fixture.answerer.boxes().isEmpty(),
                 qPrintable(describeBoxes(fixture.answerer.boxes())));
        verifyOnline(fixture, true);
        QVERIFY(fixture.access.igdConnected());
        QVERIFY(fixture.access.server()->isListening());
        QCOMPARE(fixture.access.server()->serverPort(), SharePort);
        verifyOurMapping();
        QVERIFY(reachableFromOutside());
        // Looking through the menus leaves the status as it was.
        QVERIFY(browseMenus(&fixture.window));
        verifyOnline(fixture, true);

        fixture.child<QAction>("actionCopy_Global_URL")->trigger();
        QVERIFY(fixture.answerer.boxes().isEmpty());
        QCOMPARE(clipboard->text(), QString::fromLatin1(TestNetwork::ReportedExternalAddress));

        fixture.child<QAction>("actionGo_offline")->trigger();
        QVERIFY2(fixture.answerer.boxes().isEmpty(),
                 qPrintable(describeBoxes(fixture.answerer.boxes())));
        verifyOnline(fixture, false);
        QVERIFY(!fixture.access.server()->isListening());
        QCOMPARE(TestNetwork::gatewayRequests(QStringLiteral("DeletePortMapping")), 1);
        verifyNoMapping();
        QVERIFY(!reachableFromOutside());

        clipboard->setText(QStringLiteral("something else"));
        fixture.child<QAction>("actionCopy_Global_URL")->trigger();
        QVERIFY(fixture.answerer.boxes().isEmpty());
        QCOMPARE(clipboard->text(), QString::fromLatin1(TestNetwork::ReportedExternalAddress));

        // A second round finds the gateway afresh and works the same way.
        QVERIFY(goOnline(fixture));
        QVERIFY2(fixture.answerer.boxes().isEmpty(),
                 qPrintable(describeBoxes(fixture.answerer.boxes())));
        verifyOnline(fixture, true);
        verifyOurMapping();
        fixture.child<QAction>("actionGo_offline")->trigger();
        QVERIFY2(fixture.answerer.boxes().isEmpty(),
                 qPrintable(describeBoxes(fixture.answerer.boxes())));
        verifyNoMapping();
    }

    // Each gateway that does not simply work, from going online to going
    // offline again.
    void goingOnlineFails_data()
    {
        QTest::addColumn<QString>("boxTitle");
        QTest::addColumn<QString>("boxText");
        QTest::addColumn<bool>("online");
        QTest::addColumn<bool>("igdConnected");
        QTest::addColumn<QString>("globalURL");
        QTest::addColumn<int>("addRequests");
        // Who 11310/TCP is forwarded to afterwards ("" for no one, "-" when
        // the gateway cannot be asked).
        QTest::addColumn<QString>("forwardedTo");
        QTest::addColumn<QString>("offlineBoxText");   // "" for no box
        QTest::addColumn<int>("deleteRequests");

        const QString external = QString::fromLatin1(TestNetwork::ReportedExternalAddress);
        // The tag is the gateway variant that the row runs against.
        QTest::newRow("nodaemon") << "Devices" << "No IGD found." << true << false << QString()
                                  << 0 << "-" << QString() << 0;
        QTest::newRow("reserved") << "Devices"
                                  << "A valid IGD has been found, but it reported as not connected."
                                  << true << false << QString() << 0 << "" << QString() << 0;
        QTest::newRow("noroute") << "Error" << "UPnP discovery failed: -101" << false << false
                                 << QString() << 0 << "" << QString() << 0;
        // A forwarding that was refused is not ours: going offline leaves
        // the gateway alone.
        QTest::newRow("deny") << "Error"
                              << "AddPortMapping() failed with error: 606 (Action not authorized)"
                              << true << true << external << 1 << "" << QString() << 0;
        // The earlier forwarding belongs to another computer and stays.
        QTest::newRow("conflict")
            << "Error" << "AddPortMapping() failed with error: 718 (ConflictInMappingEntry)"
            << true << true << external << 1 << "10.77.0.3" << QString() << 0;
        // This gateway would let anyone delete it: going offline must not.
        QTest::newRow("insecure")
            << "Error" << "AddPortMapping() failed with error: 718 (ConflictInMappingEntry)"
            << true << true << external << 1 << "10.77.0.3" << QString() << 0;
        QTest::newRow("httpblocked") << "Error" << "GetExternalIPAddress() returned -3" << false
                                     << true << QString() << 0 << "-" << QString() << 0;
    }

    void goingOnlineFails()
    {
        QFETCH(QString, boxTitle);
        QFETCH(QString, boxText);
        QFETCH(bool, online);
        QFETCH(bool, igdConnected);
        QFETCH(QString, globalURL);
        QFETCH(int, addRequests);
        QFETCH(QString, forwardedTo);
        QFETCH(QString, offlineBoxText);
        QFETCH(int, deleteRequests);
        QVERIFY(needsGateway(QString::fromLatin1(QTest::currentDataTag())));

        WindowFixture fixture;

        QVERIFY(goOnline(fixture));
        QCOMPARE(fixture.answerer.boxes().size(), 1);
        const SeenBox box = fixture.answerer.boxes()[0];
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.title, boxTitle);
        QCOMPARE(box.text, boxText);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(box.parent, &fixture.window);
        fixture.answerer.clearBoxes();

        verifyOnline(fixture, online);
        QCOMPARE(fixture.access.server()->isListening(), online);
        QCOMPARE(fixture.access.igdConnected(), igdConnected);
        QCOMPARE(fixture.access.globalURL(), globalURL);
        QCOMPARE(TestNetwork::gatewayRequests(QStringLiteral("AddPortMapping")), addRequests);
        if (forwardedTo.isEmpty())
            verifyNoMapping();

        QClipboard *clipboard = QGuiApplication::clipboard();
        clipboard->setText(QStringLiteral("untouched"));
        fixture.child<QAction>("actionCopy_Global_URL")->trigger();
        if (globalURL.isEmpty()) {
            QCOMPARE(fixture.answerer.boxes().size(), 1);
            QCOMPARE(fixture.answerer.boxes()[0].title, QStringLiteral("Information"));
            QCOMPARE(clipboard->text(), QStringLiteral("untouched"));
        } else {
            QVERIFY(fixture.answerer.boxes().isEmpty());
            QCOMPARE(clipboard->text(), globalURL);
        }
        fixture.answerer.clearBoxes();

        if (online) {
            fixture.child<QAction>("actionGo_offline")->trigger();
            verifyOnline(fixture, false);
            QVERIFY(!fixture.access.server()->isListening());
            if (offlineBoxText.isEmpty()) {
                QVERIFY2(fixture.answerer.boxes().isEmpty(),
                         qPrintable(describeBoxes(fixture.answerer.boxes())));
            } else {
                QCOMPARE(fixture.answerer.boxes().size(), 1);
                QCOMPARE(fixture.answerer.boxes()[0].icon, QMessageBox::Critical);
                QCOMPARE(fixture.answerer.boxes()[0].title, QStringLiteral("Error"));
                QCOMPARE(fixture.answerer.boxes()[0].text, offlineBoxText);
            }
        } else {
            // Stopped before going online: the user can simply try again.
            QVERIFY(fixture.child<QAction>("actionGo_online")->isEnabled());
        }
        QCOMPARE(TestNetwork::gatewayRequests(QStringLiteral("DeletePortMapping")), deleteRequests);

        if (forwardedTo != QLatin1String("-"))
            verifyForwardedTo(forwardedTo);
    }

    // Another program already holds the port. Going online says so and
    // stays offline, and takes back the forwarding that it had just made,
    // so that the internet is not led to that other program; a forwarding
    // of another computer stays. Once the port is free, going online works.
    void portAlreadyTaken_data()
    {
        QTest::addColumn<QStringList>("gatewayBoxes");   // before the listening one
        QTest::addColumn<int>("deleteRequests");
        QTest::addColumn<QString>("forwardedTo");         // afterwards; "" for no one

        // The tag is the gateway variant that the row runs against.
        QTest::newRow("working") << QStringList() << 1 << QString();
        QTest::newRow("insecure")
            << QStringList{QStringLiteral(
                   "Error: AddPortMapping() failed with error: 718 (ConflictInMappingEntry)")}
            << 0 << "10.77.0.3";
    }

    void portAlreadyTaken()
    {
        QFETCH(QStringList, gatewayBoxes);
        QFETCH(int, deleteRequests);
        QFETCH(QString, forwardedTo);
        QVERIFY(needsGateway(QString::fromLatin1(QTest::currentDataTag())));

        auto otherProgram = std::make_unique<QTcpServer>();
        QVERIFY(otherProgram->listen(QHostAddress::AnyIPv4, SharePort));
        const QString reason = portTakenReason();

        WindowFixture fixture;
        QVERIFY(goOnline(fixture));
        QCOMPARE(boxLines(fixture.answerer.boxes()),
                 gatewayBoxes
                     + QStringList{QStringLiteral("Error: Cannot listen on port 11310: ") + reason});
        const SeenBox box = fixture.answerer.boxes().last();
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(box.parent, &fixture.window);
        fixture.answerer.clearBoxes();

        verifyOnline(fixture, false);
        QVERIFY(!fixture.access.server()->isListening());
        QCOMPARE(TestNetwork::gatewayRequests(QStringLiteral("AddPortMapping")), 1);
        QCOMPARE(TestNetwork::gatewayRequests(QStringLiteral("DeletePortMapping")), deleteRequests);
        verifyForwardedTo(forwardedTo);
        QVERIFY(!reachableFromOutside());

        // The other program leaves; the user tries again.
        otherProgram.reset();
        QVERIFY(goOnline(fixture));
        QCOMPARE(boxLines(fixture.answerer.boxes()), gatewayBoxes);
        fixture.answerer.clearBoxes();
        verifyOnline(fixture, true);
        QVERIFY(fixture.access.server()->isListening());
        if (forwardedTo.isEmpty()) {
            verifyOurMapping();
            QVERIFY(reachableFromOutside());
        } else {
            verifyForwardedTo(forwardedTo);
        }
    }

    // The gateway stops answering before our forwarding is deleted: the
    // user is told, the window is offline all the same, and the forwarding
    // is still there (nothing claims that it went).
    void deletionFails_data()
    {
        QTest::addColumn<bool>("portTaken");   // the deletion after failing to listen

        QTest::newRow("going-offline") << false;
        QTest::newRow("listening-failed") << true;
    }

    void deletionFails()
    {
        QFETCH(bool, portTaken);
        QVERIFY(needsGateway(QStringLiteral("working")));

        QStringList boxes;
        QTcpServer otherProgram;
        if (portTaken) {
            QVERIFY(otherProgram.listen(QHostAddress::AnyIPv4, SharePort));
            boxes << QStringLiteral("Error: Cannot listen on port 11310: ") + portTakenReason();
        }
        boxes << QStringLiteral(
            "Error: DeletePortMapping() failed with error: -3 (Miniupnpc HTTP error)");

        WindowFixture fixture;
        // Going online talks to the gateway over five connections before it
        // listens: the description, its status and external address while
        // it is chosen, then the external address and the forwarding.
        if (portTaken)
            QVERIFY(TestNetwork::refuseGatewayHttp(5));
        QVERIFY(goOnline(fixture));
        if (!portTaken) {
            QVERIFY2(fixture.answerer.boxes().isEmpty(),
                     qPrintable(describeBoxes(fixture.answerer.boxes())));
            verifyOnline(fixture, true);
            QVERIFY(TestNetwork::refuseGatewayHttp(0));
            fixture.child<QAction>("actionGo_offline")->trigger();
        }
        QCOMPARE(boxLines(fixture.answerer.boxes()), boxes);
        verifyOnline(fixture, false);
        QCOMPARE(TestNetwork::gatewayRequests(QStringLiteral("DeletePortMapping")), 0);

        QVERIFY(TestNetwork::refuseGatewayHttp(-1));
        verifyOurMapping();
    }

    // Closing the window while online takes the forwarding away with it.
    void windowClosedWhileOnline()
    {
        QVERIFY(needsGateway(QStringLiteral("working")));
        // Shared, so that it outlives the window and sees its tear-down.
        ModalAnswerer answerer;
        auto fixture = std::make_unique<WindowFixture>(&answerer);
        QVERIFY(goOnline(*fixture));
        QVERIFY2(answerer.boxes().isEmpty(), qPrintable(describeBoxes(answerer.boxes())));
        verifyOurMapping();

        fixture.reset();
        QVERIFY2(answerer.boxes().isEmpty(), qPrintable(describeBoxes(answerer.boxes())));
        QCOMPARE(TestNetwork::gatewayRequests(QStringLiteral("DeletePortMapping")), 1);
        verifyNoMapping();
    }

    // File > Exit leaves at once: the process ends with status 0 and the
    // forwarding stays on the gateway.
    void exitWhileOnline()
    {
        QVERIFY(needsGateway(QStringLiteral("working")));
        QProcess peer;
        // Leaving without tear-down leaves the window's memory to the end of
        // the process; a leak checker in a sanitizer build would call that
        // a failure.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString sanitizer = environment.value(QStringLiteral("ASAN_OPTIONS"));
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           sanitizer + (sanitizer.isEmpty() ? "" : ":") + "detect_leaks=0");
        peer.setProcessEnvironment(environment);
        peer.start(QStringLiteral(QUILLMERE_PEERWINDOW), {QStringLiteral("exit-online")});
        QVERIFY(peer.waitForFinished(60000));
        QVERIFY2(peer.exitStatus() == QProcess::NormalExit && peer.exitCode() == 0,
                 peer.readAllStandardError().constData());
        QCOMPARE(peer.readAllStandardOutput(), QByteArray("online\n"));
        QCOMPARE(TestNetwork::gatewayRequests(QStringLiteral("DeletePortMapping")), 0);
        verifyOurMapping();
    }

    // Closing the window the way a user does, in a process of its own that
    // ends as the program does: going offline on the way out asks the
    // gateway to delete the forwarding only when the window is online, and
    // a refusal still shows its box before the process ends with status 0.
    void closingTheWindow_data()
    {
        QTest::addColumn<QString>("variant");
        QTest::addColumn<QString>("route");      // see peerwindow.cpp
        QTest::addColumn<QStringList>("said");
        QTest::addColumn<int>("deleteRequests");
        QTest::addColumn<QString>("forwardedTo");  // "" for no one

        QTest::newRow("never-online")
            << "working" << "never"
            << QStringList{"event loop returned 0", "gateway contacts while closing: 0"} << 0
            << QString();
        QTest::newRow("offline-again")
            << "working" << "offline-again"
            << QStringList{"online", "offline", "event loop returned 0",
                           "gateway contacts while closing: 0"}
            << 1 << QString();
        QTest::newRow("online")
            << "working" << "online"
            << QStringList{"online", "event loop returned 0", "gateway contacts while closing: 1"}
            << 1 << QString();
        // The forwarding belongs to another computer: closing leaves it
        // alone, also where the gateway would let anyone delete it.
        for (const char *variant : {"conflict", "insecure"}) {
            QTest::addRow("online-refused-%s", variant)
                << variant << "online"
                << QStringList{"box: Error: AddPortMapping() failed with error: 718 "
                               "(ConflictInMappingEntry)",
                               "online", "event loop returned 0",
                               "gateway contacts while closing: 0"}
                << 0 << "10.77.0.3";
        }
        // Our forwarding, but the gateway hangs up on the way out: the box
        // still comes before the program ends, and the forwarding stays.
        QTest::newRow("online-gateway-gone")
            << "working" << "online-gateway-gone"
            << QStringList{"online", "event loop returned 0",
                           "box: Error: DeletePortMapping() failed with error: -3 "
                           "(Miniupnpc HTTP error)",
                           "gateway contacts while closing: 0"}
            << 0 << QString::fromLatin1(TestNetwork::LanAddress);
    }

    void closingTheWindow()
    {
        QFETCH(QString, variant);
        QFETCH(QString, route);
        QFETCH(QStringList, said);
        QFETCH(int, deleteRequests);
        QFETCH(QString, forwardedTo);
        QVERIFY(needsGateway(variant));

        // The child goes online itself, inside this same namespace.
        QProcess peer;
        peer.start(QStringLiteral(QUILLMERE_PEERWINDOW), {QStringLiteral("close"), route});
        QVERIFY(peer.waitForFinished(60000));
        const QByteArray errors = peer.readAllStandardError();
        QVERIFY2(peer.exitStatus() == QProcess::NormalExit, errors.constData());
        QVERIFY2(peer.exitCode() == 0, errors.constData());
        QCOMPARE(QString::fromUtf8(peer.readAllStandardOutput())
                     .split(QLatin1Char('\n'), Qt::SkipEmptyParts),
                 said);
        QCOMPARE(TestNetwork::gatewayRequests(QStringLiteral("DeletePortMapping")), deleteRequests);

        QVERIFY(TestNetwork::refuseGatewayHttp(-1));
        verifyForwardedTo(forwardedTo);
    }

    // Which texts of going online and offline pass through translation: the
    // window's own boxes and status texts do, the box of a failed discovery
    // does not.
    void translatedTexts_data()
    {
        QTest::addColumn<QString>("variant");
        // "port-taken": another program holds the port while going online;
        // "gateway-gone": the gateway refuses HTTP before going offline.
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QStringList>("onlineBoxes");
        QTest::addColumn<QString>("statusAfterGoingOnline");
        QTest::addColumn<QStringList>("offlineBoxes");

        const QString online = MarkingTranslator::marked(QStringLiteral("Online"));
        const QString offline = MarkingTranslator::marked(QStringLiteral("Offline"));
        const auto box = [](const char *title, const QString &text) {
            return MarkingTranslator::marked(QString::fromLatin1(title)) + QStringLiteral(": ")
                   + text;
        };
        QTest::newRow("nodaemon")
            << "nodaemon" << QString()
            << QStringList{box("Devices", MarkingTranslator::marked(QStringLiteral("No IGD found.")))}
            << online << QStringList();
        QTest::newRow("noroute") << "noroute" << QString()
                                 << QStringList{QStringLiteral("Error: UPnP discovery failed: -101")}
                                 << offline << QStringList();
        // The code's own text comes from the gateway library, untranslated.
        // The refused forwarding is not ours, so going offline asks nothing.
        QTest::newRow("conflict")
            << "conflict" << QString()
            << QStringList{box("Error", MarkingTranslator::marked(QStringLiteral(
                                            "AddPortMapping() failed with error: 718 "
                                            "(ConflictInMappingEntry)")))}
            << online << QStringList();
        // The reason is the toolkit's own text.
        QTest::newRow("port-taken")
            << "working" << "port-taken"
            << QStringList{box("Error", MarkingTranslator::marked(
                                            QStringLiteral("Cannot listen on port 11310: ")
                                            + portTakenReason()))}
            << offline << QStringList();
        QTest::newRow("gateway-gone")
            << "working" << "gateway-gone" << QStringList() << online
            << QStringList{box("Error", MarkingTranslator::marked(QStringLiteral(
                                            "DeletePortMapping() failed with error: -3 "
                                            "(Miniupnpc HTTP error)")))};
    }

    void translatedTexts()
    {
        QFETCH(QString, variant);
        QFETCH(QString, situation);
        QFETCH(QStringList, onlineBoxes);
        QFETCH(QString, statusAfterGoingOnline);
        QFETCH(QStringList, offlineBoxes);
        QVERIFY(needsGateway(variant));

        QTcpServer otherProgram;
        if (situation == QLatin1String("port-taken"))
            QVERIFY(otherProgram.listen(QHostAddress::AnyIPv4, SharePort));
        MarkingTranslator translator;   // before the window, which translates as it is built
        WindowFixture fixture;
        const QString offline = MarkingTranslator::marked(QStringLiteral("Offline"));
        QCOMPARE(status(fixture), offline);

        QVERIFY(goOnline(fixture));
        QCOMPARE(boxLines(fixture.answerer.boxes()), onlineBoxes);
        QCOMPARE(status(fixture), statusAfterGoingOnline);
        fixture.answerer.clearBoxes();

        if (fixture.access.online()) {
            if (situation == QLatin1String("gateway-gone"))
                QVERIFY(TestNetwork::refuseGatewayHttp(0));
            fixture.child<QAction>("actionGo_offline")->trigger();
            QCOMPARE(boxLines(fixture.answerer.boxes()), offlineBoxes);
            QCOMPARE(status(fixture), offline);
        }
    }

    // Two copies of the program, one on each side of the gateway: this one
    // shares files and goes online, the other types the gateway's address,
    // lists and downloads every file. The files arrive unchanged.
    void wholeRoad_data()
    {
        QTest::addColumn<QString>("variant");

        QTest::newRow("working") << "working";
        // Other interfaces that are up come after the network card.
        QTest::newRow("extralinks") << "extralinks";
    }

    void wholeRoad()
    {
        QFETCH(QString, variant);
        QVERIFY(needsGateway(variant));
        QTemporaryDir shared;
        QTemporaryDir received;
        QVERIFY(shared.isValid() && received.isValid());
        const QList<QPair<QString, QByteArray>> files = {
            {QStringLiteral("several-segments.bin"), randomBytes(2 * 1048576 + 12345)},
            {QStringLiteral("short.txt"), QByteArray("a few bytes\n")},
        };
        QStringList paths;
        for (const auto &file : files) {
            QFile out(shared.filePath(file.first));
            QVERIFY(out.open(QIODevice::WriteOnly));
            QCOMPARE(out.write(file.second), qint64(file.second.size()));
            paths << out.fileName();
        }

        WindowFixture fixture;
        fixture.share(paths);
        QCOMPARE(fixture.access.sharedFiles().size(), files.size());

        QVERIFY(goOnline(fixture));
        QVERIFY2(fixture.answerer.boxes().isEmpty(),
                 qPrintable(describeBoxes(fixture.answerer.boxes())));
        verifyOurMapping();

        // The other copy runs in its own process outside; this window keeps
        // its event loop running to serve it.
        QProcess peer;
        peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        peer.start(QStringLiteral("ip"),
                   TestNetwork::outsideCommand(
                       QStringLiteral(QUILLMERE_PEERWINDOW),
                       {QStringLiteral("fetch"), QString::fromLatin1(TestNetwork::GatewayWanAddress),
                        QString::number(files.size()), received.path()}));
        QVERIFY(peer.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(peer.state() == QProcess::NotRunning, 120000);
        QCOMPARE(peer.exitStatus(), QProcess::NormalExit);
        QCOMPARE(peer.exitCode(), 0);
        QVERIFY2(fixture.answerer.boxes().isEmpty(),
                 qPrintable(describeBoxes(fixture.answerer.boxes())));

        for (const auto &file : files) {
            QFile in(received.filePath(file.first));
            QVERIFY2(in.open(QIODevice::ReadOnly), qPrintable(in.fileName()));
            QVERIFY2(in.readAll() == file.second, qPrintable(file.first));
        }

        fixture.child<QAction>("actionGo_offline")->trigger();
        QVERIFY2(fixture.answerer.boxes().isEmpty(),
                 qPrintable(describeBoxes(fixture.answerer.boxes())));
        verifyNoMapping();
    }
};

QTEST_MAIN(GoingOnlineTest)
#include "tst_goingonline.moc"
