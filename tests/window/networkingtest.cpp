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

#include "app/mainwindow.h"
#include "support/modal.h"
#include "share/messageframe.h"
#include "app/socketlayer.h"
#include "support/windowaccess.h"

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
    template <typename T> T *child(const char *name) { return windowChild<T>(window, name); }
    void buildWindow(bool networking);

    // Stands where a peer would be, to see whether anything connects.
    QTcpServer peer;
    MainWindow *window = nullptr;
    ModalAnswerer *answerer = nullptr;
};

void NetworkingTest::init()
{
    QVERIFY2(peer.listen(QHostAddress::LocalHost, Protocol::SharePort),
             qPrintable(peer.errorString()));
    answerer = new ModalAnswerer;
}

void NetworkingTest::cleanup()
{
    delete window;
    window = nullptr;
    delete answerer;
    peer.close();
    setSocketLayerFailsForTesting(false);
}

void NetworkingTest::buildWindow(bool networking)
{
    setSocketLayerFailsForTesting(!networking);
    window = new MainWindow;
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
}

void NetworkingTest::failedStartSaysSoBeforeTheWindowShows()
{
    buildWindow(false);

    QCOMPARE(answerer->boxes().size(), 1);
    const SeenBox box = answerer->boxes().first();
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.title, QStringLiteral("Error"));
    QCOMPARE(box.text, QStringLiteral("WSAStartup() failed."));
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.parent, window);
    QVERIFY(!box.parentVisible);

    // The window comes up all the same, without networking.
    QVERIFY(window->isVisible());
    MainWindowTestAccess access(window);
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
    answerer->clearBoxes();

    // Everything a working action would need is in place: an address typed
    // and stored earlier, a remote row to download.
    MainWindowTestAccess access(window);
    // The field differs from the stored address, so a "Go" that stored the
    // field before giving up would show.
    access.setRemoteHost(QStringLiteral("127.0.0.1"));
    child<QLineEdit>("remoteAddress")->setText(QStringLiteral("127.0.0.2"));
    auto *remoteList = child<QTreeWidget>("remoteList");
    auto *row = new QTreeWidgetItem(QStringList{"remote.bin", "12"});
    row->setData(0, Qt::UserRole, 0u);
    remoteList->addTopLevelItem(row);
    remoteList->setCurrentItem(row);

    if (action == QLatin1String("goOnline"))
        child<QAction>("actionGo_online")->trigger();
    else if (action == QLatin1String("goOffline"))
        QVERIFY(QMetaObject::invokeMethod(window, "goOffline"));  // its action is disabled
    else if (action == QLatin1String("loadAddress"))
        QTest::mouseClick(child<QPushButton>("Goto"), Qt::LeftButton);
    else if (action == QLatin1String("refreshAddress"))
        QTest::mouseClick(child<QPushButton>("refresh"), Qt::LeftButton);
    else
        child<QAction>("actionDownload_selected")->trigger();

    // Give a connection that should not have been made the time to arrive.
    QVERIFY(!peer.waitForNewConnection(300));
    QTest::qWait(50);
    QVERIFY2(answerer->boxes().isEmpty(), qPrintable(answerer->boxes().value(0).text));
    QCOMPARE(answerer->dialogsAnswered(), 0);
    QVERIFY(!access.online());
    QCOMPARE(access.remoteHost(), QStringLiteral("127.0.0.1"));
    QCOMPARE(child<QStatusBar>("statusView")->currentMessage(), QString());
    QVERIFY(child<QAction>("actionGo_online")->isEnabled());
    QVERIFY(!child<QAction>("actionGo_offline")->isEnabled());
    QCOMPARE(remoteList->topLevelItemCount(), 1);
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

    answerer->answerFileDialog({file.fileName()});
    child<QAction>("actionAdd")->trigger();
    auto *localList = child<QTreeWidget>("localList");
    QCOMPARE(localList->topLevelItemCount(), 1);
    QCOMPARE(localList->topLevelItem(0)->text(1), QStringLiteral("2 kB"));

    localList->setCurrentItem(localList->topLevelItem(0));
    child<QAction>("actionRemove")->trigger();
    QCOMPARE(localList->topLevelItemCount(), 0);
    QVERIFY(MainWindowTestAccess(window).sharedFiles().isEmpty());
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
    MainWindowTestAccess access(window);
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
