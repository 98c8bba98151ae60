// The listing client of a real window against a scripted raw peer on the
// share port (in a network namespace of the test's own).

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <memory>

#include "client/clientsupport.h"
#include "client/scriptedpeer.h"
#include "share/messageframe.h"
#include "share/tracing.h"
#include "support/windowfixture.h"

namespace {

const QString Loopback = QStringLiteral("127.0.0.1");
// Another computer, as far as the window can tell.
const QString OtherComputer = QStringLiteral("127.0.0.2");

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

// The listing client's bounds: the longest reply `length` and the most rows
// that one listing may make.
constexpr quint32 MaxReplyLength = 8 * 1024 * 1024;
constexpr int MaxListRows = 50000;

const QString TooLongBox =
    QStringLiteral("Read Failure|The peer's list of shared files is too long to show.");
const QString RefusedConnect =
    QStringLiteral("Connect request refused: the listing socket is busy.");
const QString ReadFailureBox = QStringLiteral("Read Failure|Failed to read the response data.");

// The longest time the event loop was held while this lived: a tick every
// 5 ms, and the longest gap between two.
class HoldMeter
{
public:
    HoldMeter()
    {
        ticker.setInterval(5);
        ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker, &QTimer::timeout, [this] {
            longest = qMax(longest, clock.restart());
        });
        clock.start();
        ticker.start();
    }
    qint64 longestMs() const { return qMax(longest, clock.elapsed()); }

private:
    QTimer ticker;
    QElapsedTimer clock;
    qint64 longest = 0;
};

// Comfortably above what an idle event loop shows on a busy machine, far
// below the seconds that a blocking wait for a reply holds it.
constexpr qint64 HeldTooLongMs = 500;

// A peer's reply, a byte every `intervalMs` after its first four.
PeerScript trickled(const QByteArray &reply, int intervalMs)
{
    PeerScript script{sendStep(reply.first(4))};
    for (qsizetype i = 4; i < reply.size(); ++i)
        script.append(sendStep(reply.mid(i, 1), intervalMs));
    return script;
}

// "localhost" spelt in a way this process has not used yet. Qt keeps a
// looked-up name for a minute and then connects without looking it up; a
// new spelling of the same name makes the listing socket look it up again.
QString uncachedLocalhost()
{
    static int used = 0;
    QString name = QStringLiteral("localhost");
    const int spelling = ++used;
    for (int i = 0; i < name.size(); ++i) {
        if (spelling & (1 << i))
            name[i] = name.at(i).toUpper();
    }
    return name;
}

// `rows` entries whose names share what is left of `length` bytes after the
// head and the entries' fixed fields.
QByteArray replyOfLength(quint32 length, int rows)
{
    const qsizetype nameBytes =
        qsizetype(length) - Protocol::HeadSize - Protocol::ListEntryFixedSize * rows;
    QList<Protocol::ListEntry> entries;
    for (int i = 0; i < rows; ++i) {
        const qsizetype share = nameBytes / rows + (i < nameBytes % rows ? 1 : 0);
        entries.append(entry(quint32(i), quint64(i), QByteArray(share, char('a' + i % 26))));
    }
    return reply(entries);
}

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
    void listingEndsInTime_data();
    void listingEndsInTime();
    void goElsewhereWhileBusy_data();
    void goElsewhereWhileBusy();
    void refreshWhileReplyArrives();
    void closingDuringListing();
    void listingBounds_data();
    void listingBounds();
    void busySocket_data();
    void busySocket();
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
    // "Refresh" on an open connection: the replies come back to back.
    QTest::newRow("a second reply right behind the first")
        << PeerScript{sendStep(bac + reply({entry(0, 9, "second")}))} << bacRows;
    QByteArray cutByLength = reply({entry(0, 1, "ok"), entry(1, 2, "abc")});
    cutByLength += reply({entry(0, 3, "next")});
    patchU32(cutByLength, 0, 18 + 16 + 2 + 16 + 2);
    QTest::newRow("a name cut by the length, more bytes behind")
        << PeerScript{sendStep(cutByLength)} << Rows{{"ok", "1", "0"}, {"ab", "2", "1"}};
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
        QVERIFY(log.contains(QStringLiteral("Adding Item to List: ")
                             + escapeControlCharacters(row.at(0))));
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

// Replies that end the listing without rows: one box each (none when the
// peer closes without a word), the old rows kept, the socket unconnected.
void ListingClientTest::failures_data()
{
    QTest::addColumn<PeerScript>("script");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QStringList>("trace");  // the whole debug output of the listing

    const QByteArray good = reply({entry(0, 5, "b")});
    const QStringList lengthOnly{QStringLiteral("datasize: 35")};
    const QString unknown = QStringLiteral("Unknown Response|Received unknown response.");
    QByteArray wrongMagic = good;
    wrongMagic[5] = 'x';
    QTest::newRow("wrong magic")
        << PeerScript{sendStep(wrongMagic)}
        << QStringList{QStringLiteral("Unknown Response|Received a reply with a wrong magic.")}
        << lengthOnly;
    QByteArray fileCommand = good;
    fileCommand.replace(14, 4, "FILE");
    QTest::newRow("FILE as the command")
        << PeerScript{sendStep(fileCommand)} << QStringList{unknown} << lengthOnly;
    QByteArray lowerCase = good;
    lowerCase.replace(14, 4, "list");
    QTest::newRow("command in lower case")
        << PeerScript{sendStep(lowerCase)} << QStringList{unknown} << lengthOnly;
    // A length that cannot hold the reply's own head describes no reply.
    QByteArray smallLength = good;
    patchU32(smallLength, 0, 4);
    QTest::newRow("length smaller than the head")
        << PeerScript{sendStep(smallLength)} << QStringList{unknown}
        << QStringList{QStringLiteral("datasize: 4")};
    // The head is judged whole, whatever the length says.
    QTest::newRow("length 4, then the head in pieces")
        << PeerScript{sendStep(smallLength.first(4)), sendStep(smallLength.mid(4, 5), 300),
                      sendStep(smallLength.mid(9), 300)}
        << QStringList{unknown} << QStringList{QStringLiteral("datasize: 4")};
    QTest::newRow("half a reply, then silence")
        << PeerScript{sendStep(good.first(good.size() / 2)), closeStep(5000)}
        << QStringList{ReadFailureBox} << lengthOnly;
    QTest::newRow("two bytes, then the peer closes")
        << PeerScript{sendStep(good.first(2)), closeStep(100)} << QStringList{ReadFailureBox}
        << QStringList();
    QTest::newRow("half a reply, then the peer closes")
        << PeerScript{sendStep(good.first(good.size() / 2)), closeStep(100)}
        << QStringList{ReadFailureBox} << lengthOnly;
    QTest::newRow("the peer closes without a word")
        << PeerScript{closeStep(100)} << QStringList() << QStringList();
    // Nothing is collected for a length that no listing comes near.
    QByteArray huge = good;
    patchU32(huge, 0, MaxReplyLength + 1);
    QTest::newRow("length above the bound")
        << PeerScript{sendStep(huge)} << QStringList{TooLongBox}
        << QStringList{QStringLiteral("datasize: 8388609")};
}

void ListingClientTest::failures()
{
    QFETCH(PeerScript, script);
    QFETCH(QStringList, boxes);
    QFETCH(QStringList, trace);

    ScriptedPeer peer({script}, Protocol::ListRequestSize, Protocol::SharePort);
    WindowFixture fixture;
    addOldRow(fixture.remoteList());
    TraceLog log;
    QTcpSocket *socket = fixture.access.clientSocket();

    fixture.go(Loopback);
    QTRY_VERIFY_WITH_TIMEOUT(peer.connectionCount() == 1
                                 && fixture.boxes().size() >= boxes.size()
                                 && socket->state() == QAbstractSocket::UnconnectedState,
                             10000);
    QTest::qWait(1500);  // longer than a step: room for anything further to show
    QCOMPARE(fixture.boxes(), boxes);
    QCOMPARE(rowsOf(fixture.remoteList()), OldRows);
    QCOMPARE(log.lines(), trace);
    QCOMPARE(socket->state(), QAbstractSocket::UnconnectedState);
    for (const SeenBox &box : fixture.answerer.boxes()) {
        QCOMPARE(box.parent, &fixture.window);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(box.icon, QMessageBox::Information);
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

// A listing that has not ended 30 s after the press ends there, whatever
// holds it: one box, the old rows kept, the socket unconnected, and the
// next "Go" lists. The window answers all the while.
void ListingClientTest::listingEndsInTime_data()
{
    QTest::addColumn<QList<PeerScript>>("scripts");  // connection n plays scripts[n]
    QTest::addColumn<bool>("dropsConnections");      // until the first box
    QTest::addColumn<QString>("box");

    const PeerScript good{sendStep(reply({entry(0, 2, "good")}))};
    QTest::newRow("a peer that never answers")
        << QList<PeerScript>{PeerScript(), good} << false
        << QStringLiteral("Error|The peer sent no list of shared files within 30 seconds.");
    QTest::newRow("an address that drops connection attempts")
        << QList<PeerScript>{good} << true
        << QStringLiteral("Error|Could not connect to the peer within 30 seconds.");
    // Each byte comes within a step of the one before.
    QTest::newRow("a reply that trickles past the bound")
        << QList<PeerScript>{trickled(reply({entry(0, 1, QByteArray(200, 'n'))}), 700), good}
        << false << ReadFailureBox;
}

void ListingClientTest::listingEndsInTime()
{
    QFETCH(QList<PeerScript>, scripts);
    QFETCH(bool, dropsConnections);
    QFETCH(QString, box);

    ScriptedPeer peer(scripts, Protocol::ListRequestSize, Protocol::SharePort);
    QVERIFY(peer.isListening());
    if (dropsConnections)
        peer.holdHandshakes();
    WindowFixture fixture;
    addOldRow(fixture.remoteList());
    QTcpSocket *socket = fixture.access.clientSocket();

    QElapsedTimer sincePress;
    HoldMeter hold;
    sincePress.start();
    fixture.go(Loopback);
    QVERIFY(fixture.answerer.waitForBoxes(1, 45000));
    const qint64 boxAfter = sincePress.elapsed();
    QVERIFY2(boxAfter >= 29000 && boxAfter < 36000, qPrintable(QString::number(boxAfter)));
    QVERIFY2(hold.longestMs() < HeldTooLongMs, qPrintable(QString::number(hold.longestMs())));
    QCOMPARE(socket->state(), QAbstractSocket::UnconnectedState);
    QTest::qWait(1500);  // longer than a step: room for anything further to show
    QCOMPARE(fixture.boxes(), QStringList{box});
    QCOMPARE(rowsOf(fixture.remoteList()), OldRows);

    if (dropsConnections)
        peer.releaseHandshakes();
    QVERIFY(fixture.listFrom(Loopback, 1, 5000));
    QCOMPARE(rowsOf(fixture.remoteList()), (Rows{{"good", "2", "0"}}));
    QCOMPARE(fixture.boxes(), QStringList{box});
}

// "Go" for another computer while a listing still waits on the last one:
// that listing ends without a word and the new address is listed at once;
// "Refresh" then asks the new address too.
void ListingClientTest::goElsewhereWhileBusy_data()
{
    QTest::addColumn<PeerScript>("script");  // of the busy peer
    QTest::addColumn<bool>("dropsConnections");
    QTest::addColumn<QAbstractSocket::SocketState>("busy");

    const QByteArray slow = reply({entry(0, 1, "slow")});
    QTest::newRow("a peer that never answers")
        << PeerScript() << false << QAbstractSocket::ConnectedState;
    QTest::newRow("an address that drops connection attempts")
        << PeerScript() << true << QAbstractSocket::ConnectingState;
    QTest::newRow("a reply under way")
        << PeerScript{sendStep(slow.first(10)), sendStep(slow.mid(10), 800)} << false
        << QAbstractSocket::ConnectedState;
}

void ListingClientTest::goElsewhereWhileBusy()
{
    QFETCH(PeerScript, script);
    QFETCH(bool, dropsConnections);
    QFETCH(QAbstractSocket::SocketState, busy);

    const QByteArray listed = reply({entry(0, 4, "here"), entry(1, 5, "too")});
    const Rows listedRows{{"here", "4", "0"}, {"too", "5", "1"}};
    ScriptedPeer busyPeer({script}, Protocol::ListRequestSize, Protocol::SharePort,
                          QHostAddress(OtherComputer));
    ScriptedPeer goodPeer({PeerScript{sendStep(listed)}}, Protocol::ListRequestSize,
                          Protocol::SharePort);
    QVERIFY(busyPeer.isListening() && goodPeer.isListening());
    if (dropsConnections)
        busyPeer.holdHandshakes();
    WindowFixture fixture;
    addOldRow(fixture.remoteList());
    TraceLog log;
    QTcpSocket *socket = fixture.access.clientSocket();

    fixture.go(OtherComputer);
    if (dropsConnections)
        QTest::qWait(300);  // the kernel has dropped the first connection request
    else
        QTRY_COMPARE(busyPeer.received(0), Protocol::listRequest());
    QTest::qWait(200);  // the first bytes of the reply, if any, have come
    QCOMPARE(socket->state(), busy);
    QCOMPARE(rowsOf(fixture.remoteList()), OldRows);

    fixture.go(Loopback);
    QVERIFY(fixture.waitForListing(2, 5000));
    QCOMPARE(rowsOf(fixture.remoteList()), listedRows);
    QCOMPARE(fixture.access.remoteHost(), Loopback);
    QVERIFY(!log.contains(RefusedConnect));
    QTest::qWait(1500);  // longer than a step: the dropped listing stays quiet
    QCOMPARE(fixture.boxes(), QStringList());
    QCOMPARE(rowsOf(fixture.remoteList()), listedRows);

    // "Refresh" asks the computer that the field and the rows name.
    fixture.remoteList()->clear();
    fixture.pressRefresh();
    QVERIFY(fixture.waitForListing(2, 5000));
    QCOMPARE(goodPeer.connectionCount(), 2);
    QCOMPARE(busyPeer.connectionCount(), dropsConnections ? 0 : 1);
    QCOMPARE(fixture.boxes(), QStringList());
    if (dropsConnections)
        busyPeer.releaseHandshakes();
}

// "Refresh" while a long reply is still arriving asks again on the open
// connection, and the peer's second reply follows the first directly: the
// rows are the first reply's, and nothing of the second shows as a row.
void ListingClientTest::refreshWhileReplyArrives()
{
    QList<Protocol::ListEntry> first, second;
    for (int i = 0; i < 300; ++i) {
        first.append(entry(quint32(i), quint64(1000 + i), "file " + QByteArray::number(i)));
        second.append(entry(quint32(i), quint64(2000 + i), "later " + QByteArray::number(i)));
    }
    const QByteArray firstReply = reply(first);
    const qsizetype half = firstReply.size() / 2;
    ScriptedPeer peer({PeerScript{sendStep(firstReply.first(half)),
                                  sendStep(firstReply.mid(half) + reply(second), 800)}},
                      Protocol::ListRequestSize, Protocol::SharePort);
    WindowFixture fixture;
    TraceLog log;

    fixture.go(Loopback);
    QTRY_VERIFY(log.lines().value(0).startsWith(QLatin1String("datasize: ")));
    fixture.pressRefresh();
    QTRY_COMPARE(peer.received(0), Protocol::listRequest() + Protocol::listRequest());
    QVERIFY(fixture.waitForListing(300));
    QCOMPARE(peer.connectionCount(), 1);
    const Rows rows = rowsOf(fixture.remoteList());
    for (int i : {0, 299})
        QCOMPARE(rows.at(i), (QStringList{"file " + QString::number(i), QString::number(1000 + i),
                                          QString::number(i)}));
    QCOMPARE(fixture.boxes(), QStringList());
    QCOMPARE(log.lines().count(RefusedConnect), 1);
}

// Closing the window while a reply is still arriving: no box, nothing left
// running behind the window.
void ListingClientTest::closingDuringListing()
{
    const QByteArray slow = reply({entry(0, 1, "slow")});
    ScriptedPeer peer({trickled(slow, 300)}, Protocol::ListRequestSize, Protocol::SharePort);
    ModalAnswerer answerer;
    auto fixture = std::make_unique<WindowFixture>(&answerer);
    TraceLog log;
    fixture->go(Loopback);
    QTRY_VERIFY(log.lines().value(0).startsWith(QLatin1String("datasize: ")));
    fixture.reset();
    QTest::qWait(2500);  // past a step and more of the reply
    QCOMPARE(answerer.boxes().size(), 0);
}

void ListingClientTest::listingBounds_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("rows");  // -1: refused, the old rows kept

    QList<Protocol::ListEntry> nameless;
    for (int i = 0; i < MaxListRows; ++i)
        nameless.append(entry(quint32(i), quint64(i) * 3, QByteArray()));
    QTest::newRow("rows at the bound") << reply(nameless) << MaxListRows;
    nameless.append(entry(quint32(MaxListRows), 0, QByteArray()));
    QTest::newRow("rows past the bound") << reply(nameless) << -1;
    // A name cut by the end of the reply still makes a row.
    QByteArray cutName = reply(nameless.first(MaxListRows));
    cutName += QByteArray(12, '\0') + QByteArray::fromHex("ff000000") + "cut";
    patchU32(cutName, 0, quint32(cutName.size()));
    QTest::newRow("a cut name past the bound") << cutName << -1;

    QTest::newRow("length at the bound") << replyOfLength(MaxReplyLength, 1000) << 1000;
    QTest::newRow("length past the bound") << replyOfLength(MaxReplyLength + 1, 1000) << -1;
    QTest::newRow("one name as long as the bound allows")
        << replyOfLength(MaxReplyLength, 1) << 1;
}

void ListingClientTest::listingBounds()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, rows);

    ScriptedPeer peer({PeerScript{sendStep(reply)}}, Protocol::ListRequestSize, Protocol::SharePort);
    WindowFixture fixture;
    addOldRow(fixture.remoteList());
    TraceLog log;

    fixture.go(Loopback);
    QTRY_VERIFY_WITH_TIMEOUT(log.lines().value(0).startsWith(QLatin1String("datasize: "))
                                 && fixture.access.clientSocket()->state()
                                        == QAbstractSocket::UnconnectedState,
                             60000);
    QTest::qWait(100);  // room for anything further to show
    QTreeWidget *list = fixture.remoteList();
    if (rows < 0) {
        QCOMPARE(fixture.boxes(), QStringList{TooLongBox});
        QCOMPARE(rowsOf(list), OldRows);
        QCOMPARE(log.lines(), QStringList{log.lines().value(0)});  // nothing but the length
        return;
    }
    QVERIFY(fixture.boxes().isEmpty());
    QCOMPARE(list->topLevelItemCount(), rows);
    const QList<Protocol::ListEntryView> sent = Protocol::walkListEntries(reply);
    for (int i : {0, rows - 1}) {
        QCOMPARE(list->topLevelItem(i)->text(0), sent.at(i).name);
        QCOMPARE(list->topLevelItem(i)->text(1), QString::number(sent.at(i).size));
        QCOMPARE(list->topLevelItem(i)->data(0, Qt::UserRole).toUInt(), sent.at(i).fileId);
    }
    QCOMPARE(log.lines().size(), 2 + 9 * rows);
}

// A press of "Go" for the same address, or of "Refresh", while the listing
// socket is busy: the connect request is refused without a box, and
// "Refresh" adds its requests to the connection under way.
void ListingClientTest::busySocket_data()
{
    QTest::addColumn<QString>("host");  // typed for the first "Go"
    QTest::addColumn<QString>("state");  // how the test gets the socket busy
    QTest::addColumn<QAbstractSocket::SocketState>("busy");
    QTest::addColumn<QStringList>("presses");
    QTest::addColumn<int>("requests");  // ListRequests that reach the peer in all

    const QString localhost = QStringLiteral("a new spelling of localhost");
    const QStringList go{QStringLiteral("go")}, refresh{QStringLiteral("refresh")};
    const QStringList goRefresh{QStringLiteral("go"), QStringLiteral("refresh")};
    const QStringList goRefreshRefresh = goRefresh + refresh;
    const auto lookup = QAbstractSocket::HostLookupState;
    const auto connecting = QAbstractSocket::ConnectingState;
    const auto connected = QAbstractSocket::ConnectedState;
    const auto closing = QAbstractSocket::ClosingState;

    // "Go" pressed twice quickly.
    QTest::newRow("looking up: Go") << localhost << "at once" << lookup << go << 1;
    // "Refresh" right behind "Go": its request waits in the socket, and
    // connected() adds its own.
    QTest::newRow("looking up: Refresh") << localhost << "at once" << lookup << refresh << 2;
    QTest::newRow("looking up: Go, Refresh, Refresh")
        << localhost << "at once" << lookup << goRefreshRefresh << 3;
    QTest::newRow("connecting: Go") << Loopback << "held handshake" << connecting << go << 1;
    QTest::newRow("connecting: Go, Refresh, Refresh")
        << Loopback << "held handshake" << connecting << goRefreshRefresh << 3;
    // A peer that is still answering.
    QTest::newRow("connected: Go") << Loopback << "slow answer" << connected << go << 1;
    QTest::newRow("connected: Refresh") << Loopback << "slow answer" << connected << refresh << 2;
    QTest::newRow("connected: Go, Refresh")
        << Loopback << "slow answer" << connected << goRefresh << 2;
    // The listing is over and its socket still writes out what it held: a
    // request there could only fail.
    QTest::newRow("closing: Go, Refresh")
        << Loopback << "peer stopped reading" << closing << goRefresh << 1;
}

void ListingClientTest::busySocket()
{
    QFETCH(QString, host);
    QFETCH(QString, state);
    QFETCH(QAbstractSocket::SocketState, busy);
    QFETCH(QStringList, presses);
    QFETCH(int, requests);

    const QByteArray listed = reply({entry(0, 4, "slow"), entry(1, 5, "peer")});
    const Rows listedRows{{"slow", "4", "0"}, {"peer", "5", "1"}};
    // What a peer that stopped reading leaves waiting in the window's socket.
    const QByteArray backlog(32 * 1024 * 1024, 'x');

    const bool stopsReading = state == QLatin1String("peer stopped reading");
    const PeerScript script = stopsReading
        ? PeerScript{pauseReadingStep(), sendStep(listed, 800), resumeReadingStep(1500)}
        : PeerScript{sendStep(listed, 1500)};
    ScriptedPeer peer({script}, Protocol::ListRequestSize, Protocol::SharePort);
    QVERIFY(peer.isListening());
    WindowFixture fixture;
    TraceLog log;
    QTcpSocket *socket = fixture.access.clientSocket();

    if (host.startsWith(QLatin1String("a new spelling")))
        host = uncachedLocalhost();
    if (state == QLatin1String("held handshake"))
        peer.holdHandshakes();
    fixture.go(host);
    if (state == QLatin1String("held handshake")) {
        QTest::qWait(300);  // the kernel has dropped the first connection request
    } else if (state == QLatin1String("slow answer")) {
        QTRY_COMPARE(peer.received(0), Protocol::listRequest());
    } else if (stopsReading) {
        QTRY_COMPARE(peer.received(0), Protocol::listRequest());
        QVERIFY(socket->write(backlog) == backlog.size());
        // The listing ends and closes the socket with the backlog still in it.
        QTRY_COMPARE(socket->state(), QAbstractSocket::ClosingState);
        QCOMPARE(rowsOf(fixture.remoteList()), listedRows);
    }

    QCOMPARE(socket->state(), busy);
    for (const QString &press : presses) {
        if (press == QLatin1String("go"))
            fixture.go(host);
        else
            fixture.pressRefresh();
    }
    QCOMPARE(socket->state(), busy);
    if (state == QLatin1String("held handshake"))
        peer.releaseHandshakes();

    QTRY_VERIFY_WITH_TIMEOUT(rowsOf(fixture.remoteList()) == listedRows
                                 && socket->state() == QAbstractSocket::UnconnectedState,
                             15000);
    QTest::qWait(300);  // room for anything further to show or arrive
    QCOMPARE(fixture.boxes(), QStringList());
    QCOMPARE(peer.connectionCount(), 1);
    QByteArray expected;
    for (int i = 0; i < requests; ++i)
        expected += Protocol::listRequest();
    if (stopsReading)
        expected += backlog;
    QCOMPARE(peer.received(0).size(), expected.size());
    QCOMPARE(peer.received(0), expected);
    QCOMPARE(fixture.access.remoteHost(), host);
    QCOMPARE(log.lines().count(RefusedConnect), presses.size());
}

QTEST_MAIN(ListingClientTest)
#include "tst_listingclient.moc"
