// The window with and without networking. When the socket layer cannot be
// started the window still comes up, says so once, and every action that
// needs the network does nothing. With networking, "Go" and "Refresh" act
// as soon as their button goes down.
//
// Runs in a network namespace of its own: it listens on the share port, and
// a "Go online" that wrongly went ahead must not reach any real network.

#include <QAction>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <memory>

#include "share/messageframe.h"
#include "support/windowfixture.h"

class NetworkingTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void failedStartSaysSoBeforeTheWindowShows();
    void networkActionDoesNothingWithoutNetworking_data();
    void networkActionDoesNothingWithoutNetworking();
    void sharesListWorksWithoutNetworking();
    void buttonActsWhenPressedDown_data();
    void buttonActsWhenPressedDown();

private:
    template <typename T> T *child(const char *name) { return fixture->child<T>(name); }
    void buildWindow(bool networking);

    // Stands where a peer would be, to see whether anything connects.
    QTcpServer peer;
    std::unique_ptr<WindowFixture> fixture;
};

void NetworkingTest::init()
{
    QVERIFY2(peer.listen(QHostAddress::LocalHost, Protocol::SharePort),
             qPrintable(peer.errorString()));
}

void NetworkingTest::cleanup()
{
    fixture.reset();
    peer.close();
}

void NetworkingTest::buildWindow(bool networking)
{
    fixture = std::make_unique<WindowFixture>(networking ? WindowFixture::Options()
                                                         : WindowFixture::WithoutNetworking);
    QVERIFY(QTest::qWaitForWindowExposed(&fixture->window));
}

void NetworkingTest::failedStartSaysSoBeforeTheWindowShows()
{
    buildWindow(false);

    QCOMPARE(fixture->answerer.boxes().size(), 1);
    const SeenBox box = fixture->answerer.boxes().first();
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.title, QStringLiteral("Error"));
    QCOMPARE(box.text, QStringLiteral("WSAStartup() failed."));
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.parent, &fixture->window);
    QVERIFY(!box.parentVisible);

    // The window comes up all the same, without networking.
    QVERIFY(fixture->window.isVisible());
    const MainWindowTestAccess &access = fixture->access;
    QVERIFY(!access.server());
    QVERIFY(!access.clientSocket());
    QVERIFY(!access.online());
    QCOMPARE(child<QStatusBar>("statusView")->currentMessage(), QString());
    QVERIFY(child<QAction>("actionGo_online")->isEnabled());
    QVERIFY(!child<QAction>("actionGo_offline")->isEnabled());
}

void NetworkingTest::networkActionDoesNothingWithoutNetworking_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("Go online") << "goOnline";
    QTest::newRow("Go offline") << "goOffline";
    QTest::newRow("Go") << "loadAddress";
    QTest::newRow("Refresh") << "refreshAddress";
    QTest::newRow("Download selected") << "downloadFile";
}

void NetworkingTest::networkActionDoesNothingWithoutNetworking()
{
    QFETCH(QString, action);

    buildWindow(false);
    fixture->answerer.clearBoxes();

    // Everything a working action would need is in place: an address typed
    // and stored earlier, a remote row to download.
    MainWindowTestAccess &access = fixture->access;
    fixture->pretendListed(QStringLiteral("127.0.0.1"));
    // The field differs from the stored address, so a "Go" that stored the
    // field before giving up would show.
    child<QLineEdit>("remoteAddress")->setText(QStringLiteral("127.0.0.2"));

    if (action == QLatin1String("goOnline"))
        child<QAction>("actionGo_online")->trigger();
    else if (action == QLatin1String("goOffline"))
        // Its action is disabled.
        QVERIFY(QMetaObject::invokeMethod(&fixture->window, "goOffline"));
    else if (action == QLatin1String("loadAddress"))
        QTest::mouseClick(child<QPushButton>("Goto"), Qt::LeftButton);
    else if (action == QLatin1String("refreshAddress"))
        fixture->pressRefresh();
    else
        fixture->downloadSelected();

    // Give a connection that should not have been made the time to arrive.
    QVERIFY(!peer.waitForNewConnection(300));
    QTest::qWait(50);
    QVERIFY2(fixture->answerer.boxes().isEmpty(),
             qPrintable(fixture->answerer.boxes().value(0).text));
    QCOMPARE(fixture->answerer.dialogsAnswered(), 0);
    QVERIFY(!access.online());
    QCOMPARE(access.remoteHost(), QStringLiteral("127.0.0.1"));
    QCOMPARE(child<QStatusBar>("statusView")->currentMessage(), QString());
    QVERIFY(child<QAction>("actionGo_online")->isEnabled());
    QVERIFY(!child<QAction>("actionGo_offline")->isEnabled());
    QCOMPARE(fixture->remoteList()->topLevelItemCount(), 1);
    QCOMPARE(child<QTreeWidget>("downloadsView")->topLevelItemCount(), 0);
}

void NetworkingTest::sharesListWorksWithoutNetworking()
{
    buildWindow(false);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("offered.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray(2048, 'x')) == 2048);
    file.close();

    fixture->share({file.fileName()});
    auto *localList = child<QTreeWidget>("localList");
    QCOMPARE(localList->topLevelItemCount(), 1);
    QCOMPARE(localList->topLevelItem(0)->text(1), QStringLiteral("2 kB"));

    localList->setCurrentItem(localList->topLevelItem(0));
    child<QAction>("actionRemove")->trigger();
    QCOMPARE(localList->topLevelItemCount(), 0);
    QVERIFY(fixture->access.sharedFiles().isEmpty());
}

void NetworkingTest::buttonActsWhenPressedDown_data()
{
    QTest::addColumn<QString>("button");
    QTest::newRow("Go") << "Goto";
    QTest::newRow("Refresh") << "refresh";
}

void NetworkingTest::buttonActsWhenPressedDown()
{
    QFETCH(QString, button);

    buildWindow(true);
    MainWindowTestAccess &access = fixture->access;
    if (button == QLatin1String("Goto"))
        child<QLineEdit>("remoteAddress")->setText(QStringLiteral("127.0.0.1"));
    else
        access.setRemoteHost(QStringLiteral("127.0.0.1"));  // as from an earlier "Go"

    auto *pushButton = child<QPushButton>(qPrintable(button));
    QTest::mousePress(pushButton, Qt::LeftButton);
    // The peer is reached while the button is still down.
    QVERIFY(peer.waitForNewConnection(10000));
    QCOMPARE(access.remoteHost(), QStringLiteral("127.0.0.1"));
    // Letting go elsewhere, which cancels a click, takes nothing back.
    QTest::mouseRelease(pushButton, Qt::LeftButton, {}, QPoint(-20, -20));
    QVERIFY(!pushButton->isDown());
    QTRY_COMPARE(access.clientSocket()->state(), QAbstractSocket::ConnectedState);
}

QTEST_MAIN(NetworkingTest)
#include "networkingtest.moc"
