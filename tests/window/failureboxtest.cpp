// The one box of failed uploads, in the real window under the offscreen
// platform, fed by real peers on loopback whose uploads fail: it leaves the
// window free, and every failure is counted in a box, including those that
// come just before or soon after the user closes one. Runs in a network
// namespace of its own (the window listens on the share port).

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTabBar>
#include <QTabWidget>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

#include "share/messageframe.h"
#include "support/windowfixture.h"

namespace {

// Failures that a box counts: its own, and the "N more" of its informative
// text.
int countedIn(const QMessageBox *box)
{
    static const QRegularExpression more(
        QStringLiteral("^(\\d+) more uploads? failed while this box was open\\.$"));
    const QRegularExpressionMatch match = more.match(box->informativeText());
    return 1 + (match.hasMatch() ? match.captured(1).toInt() : 0);
}

} // namespace

class FailureBoxTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup() { fixture.reset(); }
    void everyFailureCountedWhileTheWindowStaysFree();

private:
    // Asks for the shared file from `count` peers at once, and waits until
    // the window has closed every one of their connections.
    bool failUploads(int count);
    QList<QMessageBox *> openBoxes() const;

    QTemporaryDir dir;
    std::unique_ptr<WindowFixture> fixture;
};

void FailureBoxTest::init()
{
    QVERIFY(dir.isValid());
    fixture = std::make_unique<WindowFixture>();
    QVERIFY(fixture->listen());
    // A shared file that is gone fails each upload at once.
    const QString path = dir.filePath(QStringLiteral("gone"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("gone") == 4);
    file.close();
    fixture->share({path});
    QVERIFY(QFile::remove(path));
    // The boxes are this test's to close.
    fixture->answerer.stopAnswering();
}

bool FailureBoxTest::failUploads(int count)
{
    std::vector<std::unique_ptr<QTcpSocket>> peers;
    for (int i = 0; i < count; ++i) {
        peers.push_back(std::make_unique<QTcpSocket>());
        peers.back()->connectToHost(QHostAddress::LocalHost, Protocol::SharePort);
        peers.back()->write(Protocol::fileRequest(0));
    }
    return QTest::qWaitFor([&] {
        for (const auto &peer : peers)
            if (peer->state() != QAbstractSocket::UnconnectedState)
                return false;
        return true;
    });
}

QList<QMessageBox *> FailureBoxTest::openBoxes() const
{
    QList<QMessageBox *> open;
    for (QMessageBox *box : fixture->window.findChildren<QMessageBox *>())
        if (box->isVisible())
            open << box;
    return open;
}

void FailureBoxTest::everyFailureCountedWhileTheWindowStaysFree()
{
    QVERIFY(failUploads(1));
    QVERIFY(QTest::qWaitFor([&] { return openBoxes().size() == 1; }));
    QPointer<QMessageBox> first = openBoxes().first();
    QVERIFY2(first->text().startsWith(QStringLiteral("Cannot send the shared file ")),
             qPrintable(first->text()));
    QCOMPARE(QApplication::activeModalWidget(), nullptr);

    // The window takes clicks while the box is open.
    auto *tabs = fixture->child<QTabWidget>("tabWidget");
    QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(1).center());
    QCOMPARE(tabs->currentIndex(), 1);

    QVERIFY(failUploads(2));
    QVERIFY2(QTest::qWaitFor([&] { return first && countedIn(first) == 3; }),
             qPrintable(first ? first->informativeText() : QStringLiteral("box gone")));

    // One more comes just before the user closes the box, three more soon
    // after: none opens a box while the user has just turned to the window,
    // and none is lost.
    QVERIFY(failUploads(1));
    const int countedInFirst = countedIn(first);
    first->button(QMessageBox::Ok)->click();
    QElapsedTimer sinceClosed;
    sinceClosed.start();
    QVERIFY(failUploads(3));
    QTest::qWait(300);
    if (sinceClosed.elapsed() < 1500)
        QVERIFY2(openBoxes().isEmpty(), "a box opened right after the user closed one");
    QTest::mouseClick(tabs->tabBar(), Qt::LeftButton, {}, tabs->tabBar()->tabRect(2).center());
    QCOMPARE(tabs->currentIndex(), 2);

    QVERIFY(QTest::qWaitFor([&] { return openBoxes().size() == 1; }, 10000));
    QMessageBox *second = openBoxes().first();
    QVERIFY(second != first);
    QVERIFY2(second->text().startsWith(QStringLiteral("Cannot send the shared file ")),
             qPrintable(second->text()));
    QTest::qWait(300);  // room for an update that would count too many
    QCOMPARE(countedInFirst + countedIn(second), 7);
    if (countedIn(second) > 1) {
        QCOMPARE(second->detailedText().split(QLatin1Char('\n')).size(), countedIn(second));
        QCOMPARE(second->detailedText().split(QLatin1Char('\n')).first(), second->text());
    }
    QCOMPARE(openBoxes().size(), 1);
}

QTEST_MAIN(FailureBoxTest)
#include "failureboxtest.moc"
