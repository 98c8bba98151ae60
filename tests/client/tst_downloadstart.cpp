// Starting a download from a real window: which peer and which id the
// request names, what the save dialog offers, and when nothing starts.

#include <QFileDialog>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "client/clientsupport.h"
#include "client/scriptedpeer.h"
#include "share/messageframe.h"
#include "support/windowfixture.h"

namespace {

// Address every test types into the window; each ScriptedPeer is expected to answer there on
// Protocol::SharePort.
const QString Loopback = QStringLiteral("127.0.0.1");

// Builds a listing row in the order id, size, name, so tests can pick ids that differ from a row's
// position.
Protocol::ListEntry entry(quint32 id, quint64 size, const QByteArray &name)
{
    return Protocol::ListEntry{id, size, name};
}

} // namespace

// QtTest runs these private slots in declaration order. They share m_dir, so each test saves under
// its own name there ("big", "refused", or a name carrying the data tag).
class DownloadStartTest : public QObject
{
    Q_OBJECT

private slots:
    // If the temporary directory cannot be created, the whole run fails here instead of in each
    // test that writes into it.
    void initTestCase() { QVERIFY(m_dir.isValid()); }
    void requestNamesStoredPeerAndRowId();
    void suggestedName_data();
    void suggestedName();
    void cancelledDialog();
    void nothingToStartFrom();
    void networkingUnavailable();
    void refusedPeer();
    void peerSharesChanged_data();
    void peerSharesChanged();

private:
    QTemporaryDir m_dir;
};

// The peer serves two connections in turn: the first answers the listing with two rows and the
// second streams the file. The chosen row's id is near the top of the 32-bit range and its size is
// one byte over Protocol::SegmentSize.
void DownloadStartTest::requestNamesStoredPeerAndRowId()
{
    const QByteArray content = fileContent(Protocol::SegmentSize + 1, 11);
    PeerScript file;
    for (const QByteArray &packet : packetsFor(content, "big id"))
        file.append(sendStep(packet));
    // received(1) below is whatever the second connection, the download, sent to the peer.
    ScriptedPeer peer({PeerScript{sendStep(Protocol::listReply(
                           {entry(5, 1, "small"), entry(0xFFFFFFF0u, quint64(content.size()), "big id")}))},
                       file},
                      Protocol::ListRequestSize, Protocol::SharePort);
    WindowFixture fixture;
    // Two rows are expected, matching the two entries in the listing reply.
    QVERIFY(fixture.listFrom(Loopback, 2));

    // Edited after "Go": the download still goes to the stored address.
    fixture.child<QLineEdit>("remoteAddress")->setText(QStringLiteral("192.0.2.1"));
    const QString savePath = m_dir.filePath(QStringLiteral("big"));
    fixture.download(QStringLiteral("big id"), savePath);

    // Waits up to ten seconds for the first progress bar to reach 100 before checking the request
    // and the saved bytes.
    QTRY_VERIFY_WITH_TIMEOUT(fixture.bar(0) && fixture.bar(0)->value() == 100, 10000);
    // The request must carry 0xFFFFFFF0, the id stored with the row, not the row's position in the
    // list.
    QCOMPARE(peer.received(1), Protocol::fileRequest(0xFFFFFFF0u));
    QTreeWidgetItem *row = fixture.downloadsView()->topLevelItem(0);
    QCOMPARE(row->text(0), QStringLiteral("big id"));
    QCOMPARE(row->text(1), QString());
    QCOMPARE(row->text(2), savePath);
    QCOMPARE(fixture.bar(0)->minimum(), 0);
    QCOMPARE(fixture.bar(0)->maximum(), 100);
    QFile saved(savePath);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QVERIFY(saved.readAll() == content);
    // A finished download must raise no message box.
    QVERIFY(fixture.boxes().isEmpty());
}

// Each remote name is reduced to what follows its last slash or backslash. When nothing usable is
// left, the offered name falls back to "download".
void DownloadStartTest::suggestedName_data()
{
    QTest::addColumn<QByteArray>("remoteName");
    QTest::addColumn<QString>("suggested");

    QTest::newRow("plain name") << QByteArray("report.pdf") << QStringLiteral("report.pdf");
    QTest::newRow("folders") << QByteArray("a/b/c.txt") << QStringLiteral("c.txt");
    QTest::newRow("absolute path") << QByteArray("/etc/passwd") << QStringLiteral("passwd");
    QTest::newRow("climbing up") << QByteArray("../../x.bin") << QStringLiteral("x.bin");
    QTest::newRow("backslashes") << QByteArray("..\\..\\evil.exe") << QStringLiteral("evil.exe");
    QTest::newRow("only dots") << QByteArray("..") << QStringLiteral("download");
    QTest::newRow("trailing separator") << QByteArray("folder/") << QStringLiteral("download");
    QTest::newRow("empty") << QByteArray("") << QStringLiteral("download");
}

// Reads the caption, the offered name and the starting folder from the save dialog, then rejects
// it so no download starts.
void DownloadStartTest::suggestedName()
{
    QFETCH(QByteArray, remoteName);
    QFETCH(QString, suggested);

    ScriptedPeer peer({PeerScript{sendStep(Protocol::listReply({entry(0, 1, remoteName)}))}},
                      Protocol::ListRequestSize, Protocol::SharePort);
    WindowFixture fixture;
    QVERIFY(fixture.listFrom(Loopback, 1));
    fixture.remoteList()->setCurrentItem(fixture.remoteList()->topLevelItem(0));

    QString offered;
    QString caption;
    QString folder;
    // The callback must check the widget type, because a message box could be the next modal
    // instead of the file dialog.
    fixture.answerer.onNextDialog([&](QWidget *widget) {
        auto *dialog = qobject_cast<QFileDialog *>(widget);
        if (!dialog)
            return;
        caption = dialog->windowTitle();
        offered = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->text();
        folder = dialog->directory().absolutePath();
        dialog->reject();
    });
    fixture.downloadSelected();

    QCOMPARE(fixture.answerer.dialogsAnswered(), 1);
    QCOMPARE(caption, QStringLiteral("Save Location."));
    QCOMPARE(offered, suggested);
    // The dialog is expected to open in the process's current directory, not in m_dir.
    QCOMPARE(folder, QDir::currentPath());
}

void DownloadStartTest::cancelledDialog()
{
    ScriptedPeer peer({PeerScript{sendStep(Protocol::listReply({entry(0, 1, "a")}))}},
                      Protocol::ListRequestSize, Protocol::SharePort);
    WindowFixture fixture;
    QVERIFY(fixture.listFrom(Loopback, 1));
    fixture.remoteList()->setCurrentItem(fixture.remoteList()->topLevelItem(0));
    // An empty answer cancels the dialog without choosing a file.
    fixture.answerer.answerFileDialog({});
    fixture.downloadSelected();
    QCOMPARE(fixture.answerer.dialogsAnswered(), 1);
    QTest::qWait(300);  // room for a connection to show
    QCOMPARE(fixture.downloadsView()->topLevelItemCount(), 0);
    // One connection means only the listing reached the peer; cancelling opened no download
    // connection.
    QCOMPARE(peer.connectionCount(), 1);
}

// Two windows share one answerer, so the single dialogsAnswered check covers both cases.
void DownloadStartTest::nothingToStartFrom()
{
    ScriptedPeer peer({PeerScript{sendStep(Protocol::listReply({}))}}, Protocol::ListRequestSize,
                      Protocol::SharePort);

    // No "Go" yet: a row alone does not start anything.
    WindowFixture fresh;
    auto *row = new QTreeWidgetItem(QStringList{QStringLiteral("a"), QStringLiteral("1")});
    // The hand-made row carries id 0 like a listed row, so only the missing "Go" keeps it from
    // starting.
    row->setData(0, Qt::UserRole, QVariant::fromValue<uint>(0));
    fresh.remoteList()->addTopLevelItem(row);
    fresh.remoteList()->setCurrentItem(row);
    fresh.downloadSelected();

    // An address, but no current row.
    WindowFixture listed(&fresh.answerer);
    // The listing is empty, so the window has an address but no row to make current.
    QVERIFY(listed.listFrom(Loopback, 0));
    listed.downloadSelected();

    QTest::qWait(300);
    QCOMPARE(fresh.answerer.dialogsAnswered(), 0);
    QCOMPARE(fresh.downloadsView()->topLevelItemCount(), 0);
    QCOMPARE(listed.downloadsView()->topLevelItemCount(), 0);
    QCOMPARE(peer.connectionCount(), 1);  // the listing alone
}

// Without networking there is no client socket, and Go, Refresh and a download request must all be
// silently ignored.
void DownloadStartTest::networkingUnavailable()
{
    WindowFixture fixture(WindowFixture::WithoutNetworking);
    QCOMPARE(fixture.access.clientSocket(), nullptr);
    // Drops any boxes raised while the window was built, so the isEmpty check below sees only
    // those caused by the actions that follow.
    fixture.answerer.clearBoxes();

    auto *row = new QTreeWidgetItem(QStringList{QStringLiteral("a"), QStringLiteral("1")});
    fixture.remoteList()->addTopLevelItem(row);
    fixture.remoteList()->setCurrentItem(row);
    fixture.go(Loopback);
    fixture.pressRefresh();
    fixture.downloadSelected();
    QTest::qWait(200);
    QCOMPARE(fixture.access.remoteHost(), QString());
    QCOMPARE(fixture.answerer.dialogsAnswered(), 0);
    QVERIFY(fixture.boxes().isEmpty());
    QCOMPARE(fixture.downloadsView()->topLevelItemCount(), 0);
}

void DownloadStartTest::refusedPeer()
{
    // The peer lives only in this block. Its listener is gone before the download connects, so the
    // connection is refused.
    WindowFixture fixture;
    {
        ScriptedPeer peer({PeerScript{sendStep(Protocol::listReply({entry(0, 1, "a")}))}},
                          Protocol::ListRequestSize, Protocol::SharePort);
        QVERIFY(fixture.listFrom(Loopback, 1));
    }
    fixture.download(QStringLiteral("a"), m_dir.filePath(QStringLiteral("refused")));
    QVERIFY(fixture.answerer.waitForBoxes(1));
    QTest::qWait(300);  // room for a second box
    QCOMPARE(fixture.boxes(), QStringList{QStringLiteral("Error|Socket error: Connection refused")});
    // The download row is still added even though the connection fails.
    QCOMPARE(fixture.downloadsView()->topLevelItemCount(), 1);
    QCOMPARE(fixture.bar(0)->value(), -1);  // never given a value
}

void DownloadStartTest::peerSharesChanged_data()
{
    // A null QByteArray means no file; isNull, not isEmpty, tells the two rows apart.
    QTest::addColumn<QByteArray>("existing");  // at the save path before, or null
    QTest::newRow("no file at the save path") << QByteArray();
    QTest::newRow("a file at the save path") << QByteArray("keep me");
}

// The listing promised "chosen.txt" of 3 bytes. The second connection instead sends packets naming
// "other.txt" with SegmentSize + 1 bytes, and the window must report the change without touching
// the save path.
void DownloadStartTest::peerSharesChanged()
{
    // Listed as "chosen.txt" under id 0; by the time of the download id 0
    // names another of the peer's files.
    QFETCH(QByteArray, existing);
    const QByteArray other = fileContent(Protocol::SegmentSize + 1, 12);
    PeerScript file;
    for (const QByteArray &packet : packetsFor(other, "other.txt"))
        file.append(sendStep(packet));
    ScriptedPeer peer({PeerScript{sendStep(Protocol::listReply({entry(0, 3, "chosen.txt")}))}, file},
                      Protocol::ListRequestSize, Protocol::SharePort);
    WindowFixture fixture;
    QVERIFY(fixture.listFrom(Loopback, 1));

    // The data tag keeps the two rows from sharing a save path in m_dir.
    const QString savePath = m_dir.filePath(QStringLiteral("chosen-%1.txt").arg(QTest::currentDataTag()));
    if (!existing.isNull()) {
        QFile saved(savePath);
        QVERIFY(saved.open(QIODevice::WriteOnly));
        saved.write(existing);
    }
    QTreeWidget *remote = fixture.remoteList();
    remote->setCurrentItem(remote->topLevelItem(0));
    fixture.answerer.onNextDialog([&savePath](QWidget *dialog) {
        // The user has confirmed replacing the file: the dialog's own
        // question would otherwise wait for an answer.
        if (auto *files = qobject_cast<QFileDialog *>(dialog))
            files->setOption(QFileDialog::DontConfirmOverwrite);
        // Answers the save dialog with savePath, the file prepared above when a row supplies one.
        ModalAnswerer::chooseFiles(dialog, {savePath});
    });
    fixture.downloadSelected();
    QVERIFY(fixture.answerer.waitForBoxes(1));
    QTest::qWait(300);  // room for a second box
    QCOMPARE(fixture.boxes(),
             QStringList{QStringLiteral("Error|The peer's shared files have changed since they were "
                                        "listed; press Refresh and choose the file again.")});
    // The request still names id 0, the id the row was listed under.
    QCOMPARE(peer.received(1), Protocol::fileRequest(0));
    QCOMPARE(fixture.bar(0)->value(), -1);  // never given a value
    QFile saved(savePath);
    // Without a previous file nothing may be created; with one, its bytes must be left as they
    // were.
    if (existing.isNull()) {
        QVERIFY2(!saved.exists(), "the other file was saved");
    } else {
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), existing);
    }
}

// QTEST_MAIN builds the application object that the widgets need, then runs the slots.
QTEST_MAIN(DownloadStartTest)
#include "tst_downloadstart.moc"
