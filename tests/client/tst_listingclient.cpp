// The listing client of a real window against a scripted raw peer on the
// share port (in a network namespace of the test's own).

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>

#include "clientsupport.h"
#include "scriptedpeer.h"
#include "share/messageframe.h"
#include "windowfixture.h"

namespace {

const QString Loopback = QStringLiteral("127.0.0.1");

QByteArray reply(const QList<Protocol::ListEntry> &entries)
{
    return Protocol::listReply(entries);
}

Protocol::ListEntry entry(quint32 id, quint64 size, const QByteArray &name)
{
    return Protocol::ListEntry{id, size, name};
}

using Rows = QList<QStringList>;  // name, size text, id

Rows rowsOf(QTreeWidget *list)
{
    Rows rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *item = list->topLevelItem(i);
        const QVariant id = item->data(0, Qt::UserRole);
        rows << QStringList{item->text(0), item->text(1),
                            id.typeId() == QMetaType::UInt ? QString::number(id.toUInt())
                                                            : QStringLiteral("not a uint")};
    }
    return rows;
}

// A row that a listing must replace, or keep through a failure.
void addOldRow(QTreeWidget *list)
{
    auto *old = new QTreeWidgetItem(QStringList{QStringLiteral("old"), QStringLiteral("1")});
    old->setData(0, Qt::UserRole, QVariant::fromValue<uint>(7));
    list->addTopLevelItem(old);
}
const Rows OldRows{{QStringLiteral("old"), QStringLiteral("1"), QStringLiteral("7")}};

} // namespace

class ListingClientTest : public QObject
{
    Q_OBJECT

private slots:
    void walk_data();
    void walk();
    void entryTrace_data();
    void entryTrace();
    void failures_data();
    void failures();
    void refusedConnection();
    void refreshBeforeGo();
    void refreshSendsTwoRequests();
    void collectionTimeIsBounded();
};

void ListingClientTest::walk_data()
{
    QTest::addColumn<PeerScript>("script");
    QTest::addColumn<Rows>("rows");

    const QByteArray bac = reply({entry(0, 5, "b"), entry(1, 6, "a"), entry(2, 7, "c")});
    const Rows bacRows{{"b", "5", "0"}, {"a", "6", "1"}, {"c", "7", "2"}};
    QTest::newRow("entries in the peer's order") << PeerScript{sendStep(bac)} << bacRows;
    QTest::newRow("empty list") << PeerScript{sendStep(reply({}))} << Rows();
    QTest::newRow("zero byte inside a name")
        << PeerScript{sendStep(reply({entry(0, 1, QByteArray("ab\0cd", 5)), entry(1, 2, "next")}))}
        << Rows{{"ab", "1", "0"}, {"next", "2", "1"}};
    QTest::newRow("Latin-1 byte")
        << PeerScript{sendStep(reply({entry(0, 1, "\xE9t\xE9")}))}
        << Rows{{QString::fromUtf8("\xC3\xA9t\xC3\xA9"), "1", "0"}};
    QTest::newRow("percent signs are plain text")
        << PeerScript{sendStep(reply({entry(0, 1, "50%s %1 %n done")}))}
        << Rows{{"50%s %1 %n done", "1", "0"}};
    QTest::newRow("name length 0")
        << PeerScript{sendStep(reply({entry(0, 1, ""), entry(1, 2, "x")}))}
        << Rows{{"", "1", "0"}, {"x", "2", "1"}};
    QTest::newRow("largest size and id")
        << PeerScript{sendStep(reply({entry(0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull, "max")}))}
        << Rows{{"max", "18446744073709551615", "4294967295"}};

    QByteArray pastEnd = reply({entry(0, 1, "ok"), entry(1, 2, "abc")});
    patchU32(pastEnd, 18 + 16 + 2 + 12, 10);
    QTest::newRow("last name length past the end")
        << PeerScript{sendStep(pastEnd)} << Rows{{"ok", "1", "0"}, {"abc", "2", "1"}};
    QByteArray farPast = reply({entry(0, 1, "ok"), entry(1, 2, "abc")});
    patchU32(farPast, 18 + 12, 0xFFFFFFFFu);
    // The first name swallows the rest of the reply up to its zero byte
    // (the next entry's id, 01 00 00 00); no further row is made.
    QTest::newRow("name length 4294967295")
        << PeerScript{sendStep(farPast)} << Rows{{QStringLiteral("ok\x01"), "1", "0"}};

    for (int stray : {1, 8, 15}) {
        QTest::addRow("%d stray bytes", stray)
            << PeerScript{sendStep(reply({entry(0, 3, "a")}) + QByteArray(stray, '\x7F'))}
            << Rows{{"a", "3", "0"}};
    }
    QByteArray smallLength = bac;
    patchU32(smallLength, 0, 4);
    QTest::newRow("length smaller than the reply") << PeerScript{sendStep(smallLength)} << bacRows;
    QTest::newRow("reply in pieces")
        << PeerScript{sendStep(bac.first(3)), sendStep(bac.mid(3, 20), 300),
                      sendStep(bac.mid(23), 300)}
        << bacRows;
    QByteArray separator = bac;
    separator[13] = 'Z';
    QTest::newRow("separator byte is not examined") << PeerScript{sendStep(separator)} << bacRows;
}

void ListingClientTest::walk()
{
    QFETCH(PeerScript, script);
    QFETCH(Rows, rows);

    ScriptedPeer peer({script}, Protocol::ListRequestSize, Protocol::SharePort);
    QVERIFY(peer.isListening());
    WindowFixture fixture;
    addOldRow(fixture.remoteList());
    TraceLog log;

    fixture.go(Loopback);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Starting loop"))
                                 && fixture.access.clientSocket()->state()
                                        == QAbstractSocket::UnconnectedState,
                             10000);
    QCOMPARE(rowsOf(fixture.remoteList()), rows);
    QVERIFY(fixture.boxes().isEmpty());
    QCOMPARE(peer.received(0), Protocol::listRequest());
    QCOMPARE(fixture.access.remoteHost(), Loopback);
    for (const QStringList &row : rows)
        QVERIFY(log.contains(QStringLiteral("Adding Item to List: ") + row.at(0)));
}

void ListingClientTest::entryTrace_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("trace");  // the whole debug output of the listing

    QTest::newRow("two entries")
        << reply({entry(7, 5, "ab"), entry(0xFFFFFFFFu, 1099511627776ull, "%s x")})
        << QStringList{"datasize: 56",
                       "Starting loop",
                       "StartIndex: 18", "FileID: 7",
                       "StartIndex: 22", "filesize: 5",
                       "StartIndex: 30", "Length: 2",
                       "StartIndex: 34", "StartIndex: 36",
                       "Adding Item to List: ab",
                       "StartIndex: 36", "FileID: 4294967295",
                       "StartIndex: 40", "filesize: 1099511627776",
                       "StartIndex: 48", "Length: 4",
                       "StartIndex: 52", "StartIndex: 56",
                       "Adding Item to List: %s x"};
    QByteArray pastEnd = reply({entry(1, 2, "abc")});
    patchU32(pastEnd, 18 + 12, 10);
    QTest::newRow("name running past the end")
        << pastEnd
        << QStringList{"datasize: 37", "Starting loop",
                       "StartIndex: 18", "FileID: 1",
                       "StartIndex: 22", "filesize: 2",
                       "StartIndex: 30", "Length: 10",
                       "StartIndex: 34", "StartIndex: 44",
                       "Adding Item to List: abc"};
    QTest::newRow("stray bytes after the last entry")
        << reply({entry(3, 9, "z")}) + QByteArray(15, '\x7F')
        << QStringList{"datasize: 35", "Starting loop",
                       "StartIndex: 18", "FileID: 3",
                       "StartIndex: 22", "filesize: 9",
                       "StartIndex: 30", "Length: 1",
                       "StartIndex: 34", "StartIndex: 35",
                       "Adding Item to List: z"};
    QTest::newRow("no entries") << reply({}) << QStringList{"datasize: 18", "Starting loop"};
}

void ListingClientTest::entryTrace()
{
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, trace);

    ScriptedPeer peer({PeerScript{sendStep(reply)}}, Protocol::ListRequestSize, Protocol::SharePort);
    QVERIFY(peer.isListening());
    WindowFixture fixture;
    TraceLog log;
    fixture.go(Loopback);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Starting loop"))
                                 && fixture.access.clientSocket()->state()
                                        == QAbstractSocket::UnconnectedState,
                             10000);
    QCOMPARE(log.lines(), trace);
}

void ListingClientTest::failures_data()
{
    QTest::addColumn<PeerScript>("script");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<bool>("staysConnected");
    QTest::addColumn<QStringList>("trace");  // the whole debug output of the listing

    const QByteArray good = reply({entry(0, 5, "b")});
    const QStringList lengthOnly{QStringLiteral("datasize: 35")};
    QByteArray wrongMagic = good;
    wrongMagic[5] = 'x';
    QTest::newRow("wrong magic is ignored")
        << PeerScript{sendStep(wrongMagic)} << QStringList() << true << lengthOnly;
    QByteArray fileCommand = good;
    fileCommand.replace(14, 4, "FILE");
    QTest::newRow("FILE as the command")
        << PeerScript{sendStep(fileCommand)}
        << QStringList{QStringLiteral("Unknown Response|Received unknown response.")} << false
        << lengthOnly;
    QByteArray lowerCase = good;
    lowerCase.replace(14, 4, "list");
    QTest::newRow("command in lower case")
        << PeerScript{sendStep(lowerCase)}
        << QStringList{QStringLiteral("Unknown Response|Received unknown response.")} << false
        << lengthOnly;
    QTest::newRow("half a reply, then silence")
        << PeerScript{sendStep(good.first(good.size() / 2)), closeStep(5000)}
        << QStringList{QStringLiteral("Error|Socket error: Network operation timed out."),
                       QStringLiteral("Read Failure|Failed to read the response data.")}
        << false << lengthOnly;
    QTest::newRow("two bytes, then the peer closes")
        << PeerScript{sendStep(good.first(2)), closeStep(100)}
        << QStringList{QStringLiteral("Read Failure|Failed to read the response data.")} << false
        << QStringList();
    // Nothing is collected for a length that no listing comes near.
    QByteArray huge = good;
    patchU32(huge, 0, 64 * 1024 * 1024 + 1);
    QTest::newRow("length above the bound")
        << PeerScript{sendStep(huge)}
        << QStringList{QStringLiteral("Read Failure|Failed to read the response data.")} << false
        << QStringList{QStringLiteral("datasize: 67108865")};
}

void ListingClientTest::failures()
{
    QFETCH(PeerScript, script);
    QFETCH(QStringList, boxes);
    QFETCH(bool, staysConnected);
    QFETCH(QStringList, trace);

    ScriptedPeer peer({script}, Protocol::ListRequestSize, Protocol::SharePort);
    WindowFixture fixture;
    addOldRow(fixture.remoteList());
    TraceLog log;

    fixture.go(Loopback);
    if (boxes.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(log.lines().join(QLatin1Char('\n')).contains(QLatin1String("datasize: ")),
                                 10000);
    } else {
        QVERIFY(fixture.answerer.waitForBoxes(int(boxes.size())));
    }
    QTest::qWait(300);  // room for anything further to show
    QCOMPARE(fixture.boxes(), boxes);
    QCOMPARE(rowsOf(fixture.remoteList()), OldRows);
    QCOMPARE(log.lines(), trace);
    QCOMPARE(fixture.access.clientSocket()->state() == QAbstractSocket::ConnectedState,
             staysConnected);
    for (const SeenBox &box : fixture.answerer.boxes()) {
        QCOMPARE(box.parent, &fixture.window);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(box.icon, box.title == QLatin1String("Error") ? QMessageBox::Critical
                                                               : QMessageBox::Information);
    }
}

void ListingClientTest::refusedConnection()
{
    WindowFixture fixture;
    addOldRow(fixture.remoteList());
    fixture.go(Loopback);
    QVERIFY(fixture.answerer.waitForBoxes(1));
    QCOMPARE(fixture.boxes(), QStringList{QStringLiteral("Error|Socket error: Connection refused.")});
    QCOMPARE(rowsOf(fixture.remoteList()), OldRows);
    QCOMPARE(fixture.access.remoteHost(), Loopback);
    QCOMPARE(fixture.access.clientSocket()->state(), QAbstractSocket::UnconnectedState);
}

void ListingClientTest::refreshBeforeGo()
{
    ScriptedPeer peer({PeerScript{sendStep(reply({entry(0, 1, "a")}))}},
                      Protocol::ListRequestSize, Protocol::SharePort);
    WindowFixture fixture;
    fixture.child<QLineEdit>("remoteAddress")->setText(Loopback);  // typed, but never "Go"
    fixture.pressRefresh();
    QTest::qWait(500);  // long enough for a connection to loopback to show
    QCOMPARE(peer.connectionCount(), 0);
    QVERIFY(fixture.boxes().isEmpty());
    QCOMPARE(fixture.access.clientSocket()->state(), QAbstractSocket::UnconnectedState);
}

void ListingClientTest::refreshSendsTwoRequests()
{
    ScriptedPeer peer({PeerScript{sendStep(reply({entry(0, 1, "first")}))},
                       PeerScript{sendStep(reply({entry(0, 2, "second"), entry(1, 3, "more")}))}},
                      Protocol::ListRequestSize, Protocol::SharePort);
    WindowFixture fixture;
    fixture.go(Loopback);
    QTRY_COMPARE_WITH_TIMEOUT(rowsOf(fixture.remoteList()), (Rows{{"first", "1", "0"}}), 10000);
    QTRY_COMPARE(fixture.access.clientSocket()->state(), QAbstractSocket::UnconnectedState);

    // The field's text no longer matters: "Refresh" asks the stored address.
    fixture.child<QLineEdit>("remoteAddress")->setText(QStringLiteral("192.0.2.1"));
    fixture.pressRefresh();
    QTRY_COMPARE_WITH_TIMEOUT(rowsOf(fixture.remoteList()),
                              (Rows{{"second", "2", "0"}, {"more", "3", "1"}}), 10000);
    QTRY_COMPARE(peer.received(1), Protocol::listRequest() + Protocol::listRequest());
    QCOMPARE(peer.connectionCount(), 2);
    QVERIFY(fixture.boxes().isEmpty());
}

void ListingClientTest::collectionTimeIsBounded()
{
    // A peer that keeps the reply coming a byte at a time would hold the
    // window for ever; it gets 30 seconds.
    QByteArray slow = reply({entry(0, 1, QByteArray(200, 'n'))});
    PeerScript script{sendStep(slow.first(4))};
    for (int i = 4; i < 60; ++i)
        script.append(sendStep(slow.mid(i, 1), 700));
    ScriptedPeer peer({script}, Protocol::ListRequestSize, Protocol::SharePort);
    WindowFixture fixture;
    QElapsedTimer timer;
    timer.start();
    fixture.go(Loopback);
    QVERIFY(fixture.answerer.waitForBoxes(1, 45000));
    QCOMPARE(fixture.boxes(), QStringList{QStringLiteral("Read Failure|Failed to read the response data.")});
    QVERIFY(timer.elapsed() < 40000);
    QCOMPARE(fixture.access.clientSocket()->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(fixture.remoteList()->topLevelItemCount(), 0);
}

QTEST_MAIN(ListingClientTest)
#include "tst_listingclient.moc"
