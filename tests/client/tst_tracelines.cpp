// What a peer's bytes look like on the debug trace: control characters are
// escaped, so that a name or a digest cannot steer the terminal that the
// program runs in; every other character shows as it is. The real window
// lists and downloads from a scripted peer on the share port (in a network
// namespace of the test's own).

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "client/clientsupport.h"
#include "client/scriptedpeer.h"
#include "share/messageframe.h"
#include "share/segmentdigest.h"
#include "share/tracing.h"
#include "support/windowfixture.h"

namespace {

// A raw control character anywhere in a line.
const QRegularExpression RawControl(QStringLiteral("[\\x{0}-\\x{1f}\\x{7f}-\\x{9f}]"));

} // namespace

class TraceLinesTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }
    void escaping_data();
    void escaping();
    void peerBytesInTraceLines_data();
    void peerBytesInTraceLines();

private:
    QTemporaryDir dir;
};

void TraceLinesTest::escaping_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("shown");

    auto latin1 = [](const char *bytes, qsizetype size) {
        return QString::fromLatin1(QByteArrayView(bytes, size));
    };
    QTest::newRow("plain") << QStringLiteral("Adding Item to List: a.txt")
                           << QStringLiteral("Adding Item to List: a.txt");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("title sequence") << latin1("\x1b]0;title\x07", 10)
                                    << QStringLiteral("\\x1b]0;title\\x07");
    QTest::newRow("clear screen") << latin1("a\x1b[2Jb", 6) << QStringLiteral("a\\x1b[2Jb");
    QTest::newRow("NUL") << latin1("a\0b", 3) << QStringLiteral("a\\x00b");
    QTest::newRow("C0 edges") << latin1("\x01\x1f\x20", 3) << QStringLiteral("\\x01\\x1f ");
    QTest::newRow("newline, tab, carriage return")
        << latin1("a\nb\tc\r", 6) << QStringLiteral("a\\x0ab\\x09c\\x0d");
    QTest::newRow("DEL") << latin1("\x7f", 1) << QStringLiteral("\\x7f");
    QTest::newRow("C1 edges") << latin1("\x80\x85\x9b\x9f", 4)
                              << QStringLiteral("\\x80\\x85\\x9b\\x9f");
    QTest::newRow("no-break space stays") << latin1("\xa0", 1) << latin1("\xa0", 1);
    QTest::newRow("Latin-1 letters stay") << latin1("caf\xe9 \xff\xc0", 7)
                                          << latin1("caf\xe9 \xff\xc0", 7);
    QTest::newRow("beyond Latin-1 stays") << QStringLiteral("\u20ac \u4e2d")
                                          << QStringLiteral("\u20ac \u4e2d");
    QTest::newRow("percent signs stay") << QStringLiteral("%1 %s %n %%")
                                        << QStringLiteral("%1 %s %n %%");
    QTest::newRow("backslash stays") << QStringLiteral("a\\x1b\\") << QStringLiteral("a\\x1b\\");
}

void TraceLinesTest::escaping()
{
    QFETCH(QString, line);
    QFETCH(QString, shown);
    QCOMPARE(escapeControlCharacters(line), shown);

    // And that is the line the trace writes.
    TraceLog log;
    trace(line);
    QCOMPARE(log.lines(), QStringList{shown});
}

void TraceLinesTest::peerBytesInTraceLines_data()
{
    // At most 19 bytes: they also make up the start of a 20-byte digest.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");

    QTest::newRow("title sequence") << QByteArray("\x1b]0;title\x07")
                                    << QStringLiteral("\\x1b]0;title\\x07");
    QTest::newRow("clear screen") << QByteArray("\x1b[2J") << QStringLiteral("\\x1b[2J");
    QTest::newRow("C1 introducer, DEL") << QByteArray("\x9b" "2J\x7f")
                                        << QStringLiteral("\\x9b2J\\x7f");
    QTest::newRow("Latin-1 and percent signs")
        << QByteArray("caf\xe9 %1 %s \xa0\\")
        << QString::fromLatin1("caf\xe9 %1 %s \xa0\\");
}

void TraceLinesTest::peerBytesInTraceLines()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    QVERIFY(bytes.size() < Protocol::DigestSize);

    // The peer lists one file named `bytes`, and sends it with a digest
    // that begins with them: a wrong one.
    const QByteArray content = fileContent(100, 5);
    QByteArray digest = bytes + QByteArray(Protocol::DigestSize - bytes.size(), 'x');
    QVERIFY(digest != segmentDigest(content));
    const QByteArray packet = Protocol::filePacket(quint64(content.size()), bytes, 1, digest, content);
    ScriptedPeer peer({PeerScript{sendStep(Protocol::listReply({{0, quint64(content.size()), bytes}}))},
                       PeerScript{sendStep(packet)}},
                      Protocol::ListRequestSize, Protocol::SharePort);
    QVERIFY(peer.isListening());

    TraceLog log;
    WindowFixture fixture;
    QVERIFY(fixture.listFrom(QStringLiteral("127.0.0.1"), 1));
    // The window itself shows the name as it came.
    QCOMPARE(fixture.remoteList()->topLevelItem(0)->text(0), QString::fromLatin1(bytes));
    fixture.downloadRow(0, dir.filePath(QString::fromLatin1(QTest::currentDataTag())));
    QVERIFY(fixture.answerer.waitForBoxes(1));
    QCOMPARE(fixture.boxes(),
             QStringList{QStringLiteral("Error|Hash failure; possibly corrupted download.")});

    const QStringList lines = log.lines();
    QVERIFY2(lines.contains(QStringLiteral("Adding Item to List: ") + shown),
             qPrintable(lines.join(QLatin1Char('\n'))));
    const QString padding(Protocol::DigestSize - bytes.size(), QLatin1Char('x'));
    QVERIFY2(lines.contains(QStringLiteral("File hash: ") + shown + padding),
             qPrintable(lines.join(QLatin1Char('\n'))));
    for (const QString &line : lines)
        QVERIFY2(!line.contains(RawControl), line.toUtf8().toPercentEncoding().constData());
}

QTEST_MAIN(TraceLinesTest)
#include "tst_tracelines.moc"
