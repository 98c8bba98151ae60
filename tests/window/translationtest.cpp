// Which texts of the window pass through translation. A translator that
// marks every text it is asked for in the window's context is installed
// before any window is built; the texts that the window writes itself come
// out marked, while the texts that the transfer workers send and the box of
// a socket layer that cannot be started come out exactly as written.
//
// Runs in a network namespace of its own: a window listens on the share
// port, and the others connect to it or find nothing there.

#include <QAction>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <memory>
#include <vector>

#include "support/markingtranslator.h"
#include "support/windowfixture.h"

namespace {

const QString Loopback = QStringLiteral("127.0.0.1");

QString marked(const char *text)
{
    return MarkingTranslator::marked(QString::fromUtf8(text));
}

QStringList markedAll(const QStringList &texts)
{
    QStringList result;
    for (const QString &text : texts)
        result << MarkingTranslator::marked(text);
    return result;
}

} // namespace

class TranslationTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void formTextsAreTranslated();
    void statusIsTranslated();
    void dialogCaptionIsTranslated_data();
    void dialogCaptionIsTranslated();
    void boxShowsTranslatedOrPlainTexts_data();
    void boxShowsTranslatedOrPlainTexts();

private:
    WindowFixture &newWindow(WindowFixture::Options options = {});

    std::unique_ptr<MarkingTranslator> translator;
    QTemporaryDir dir;
    // One answerer for every window of a test, built before them.
    std::unique_ptr<ModalAnswerer> answerer;
    std::vector<std::unique_ptr<WindowFixture>> windows;
};

void TranslationTest::initTestCase()
{
    QVERIFY(dir.isValid());
    translator = std::make_unique<MarkingTranslator>();
}

void TranslationTest::cleanupTestCase()
{
    translator.reset();
}

void TranslationTest::init()
{
    answerer = std::make_unique<ModalAnswerer>();
}

void TranslationTest::cleanup()
{
    windows.clear();
    answerer.reset();
}

WindowFixture &TranslationTest::newWindow(WindowFixture::Options options)
{
    windows.push_back(std::make_unique<WindowFixture>(answerer.get(), options));
    return *windows.back();
}

void TranslationTest::formTextsAreTranslated()
{
    WindowFixture &fixture = newWindow();

    // Every text that the form sets, gathered widget by widget.
    QStringList texts{fixture.window.windowTitle()};
    for (const char *name : {"actionAdd", "actionRemove", "actionExit", "actionAbout",
                             "actionCopy_Global_URL", "actionGo_online", "actionGo_offline",
                             "actionDownload_selected"})
        texts << fixture.child<QAction>(name)->text();
    for (const char *name : {"localList", "remoteList", "downloadsView"}) {
        const QTreeWidget *list = fixture.child<QTreeWidget>(name);
        for (int column = 0; column < list->columnCount(); ++column)
            texts << list->headerItem()->text(column);
    }
    const auto *tabs = fixture.child<QTabWidget>("tabWidget");
    for (int i = 0; i < tabs->count(); ++i)
        texts << tabs->tabText(i);
    texts << fixture.child<QPushButton>("Goto")->text()
          << fixture.child<QPushButton>("refresh")->text();
    for (const QAction *menu : static_cast<QMainWindow &>(fixture.window).menuBar()->actions())
        texts << menu->text();

    QCOMPARE(texts, markedAll({"Quillmere",
                               "Add", "Remove", "Exit", "About...", "Copy Global URL",
                               "Go online", "Go offline", "Download selected",
                               "Name", "Size", "Path", "Name", "Size",
                               "Name", "Progress", "Save Path",
                               "Local", "Remote", "Downloads",
                               "Go", "Refresh",
                               "File", "Shares", "Remote", "Help"}));
    // Names are not texts: they stay as written.
    QCOMPARE(fixture.window.objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(fixture.child<QMenu>("menuFile")->objectName(), QStringLiteral("menuFile"));
}

void TranslationTest::statusIsTranslated()
{
    WindowFixture &fixture = newWindow();
    QCOMPARE(fixture.child<QStatusBar>("statusView")->currentMessage(), marked("Offline"));
}

void TranslationTest::dialogCaptionIsTranslated_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("caption");

    QTest::newRow("Add") << "actionAdd" << marked("Select Files");
    QTest::newRow("Download selected") << "actionDownload_selected" << marked("Save Location.");
}

void TranslationTest::dialogCaptionIsTranslated()
{
    QFETCH(QString, action);
    QFETCH(QString, caption);

    WindowFixture &fixture = newWindow();
    fixture.pretendListed(Loopback);
    QString seen;
    answerer->onNextDialog([&](QWidget *dialog) {
        seen = dialog->windowTitle();
        ModalAnswerer::chooseFiles(dialog, {});   // cancelled: nothing connects
    });
    fixture.child<QAction>(qPrintable(action))->trigger();

    QCOMPARE(answerer->dialogsAnswered(), 1);
    QCOMPARE(seen, caption);
    QVERIFY2(answerer->boxes().isEmpty(), qPrintable(describeBoxes(answerer->boxes())));
}

void TranslationTest::boxShowsTranslatedOrPlainTexts_data()
{
    QTest::addColumn<QString>("way");
    QTest::addColumn<QString>("title");
    // The whole text, as a pattern: what is not the window's own (the
    // maker's address, the socket's own error text, a path) is left open.
    QTest::addColumn<QString>("text");

    const QString mark = MarkingTranslator::mark();
    QTest::newRow("About") << "about" << marked("About")
                           << QStringLiteral("%1Quillmere 0\\.1 - by [^%1\\s]+\\.").arg(mark);
    QTest::newRow("Copy Global URL before going online")
        << "copy" << marked("Information")
        << QRegularExpression::escape(marked("You need to be online to copy the external IP address"));
    // The window's own listing error, around the socket's text.
    QTest::newRow("Go to a peer that is not there")
        << "go" << marked("Error") << QStringLiteral("%1Socket error: [^%1]+\\.").arg(mark);
    // What a download worker sends is shown as sent, under the window's
    // translated title.
    QTest::newRow("download worker's error")
        << "download" << marked("Error") << QStringLiteral("Socket error: [^%1]+").arg(mark);
    QTest::newRow("upload worker's error")
        << "upload" << marked("Error")
        << QStringLiteral("Cannot send the shared file [^%1]*gone\\.bin: [^%1]+\\.").arg(mark);
    QTest::newRow("socket layer cannot be started")
        << "no networking" << "Error" << QRegularExpression::escape("WSAStartup() failed.");
}

void TranslationTest::boxShowsTranslatedOrPlainTexts()
{
    QFETCH(QString, way);
    QFETCH(QString, title);
    QFETCH(QString, text);

    // The window whose box is looked at.
    WindowFixture *window = nullptr;
    if (way == QLatin1String("no networking")) {
        window = &newWindow(WindowFixture::WithoutNetworking);
    } else if (way == QLatin1String("upload")) {
        // Served, then gone before a peer asks for it.
        const QString gone = dir.filePath(QStringLiteral("gone.bin"));
        QFile file(gone);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("soon gone") == 9);
        file.close();
        window = &newWindow();
        window->share({gone});
        QVERIFY(QFile::remove(gone));
        QVERIFY(window->listen());

        WindowFixture &fetching = newWindow();
        fetching.pretendListed(Loopback);
        fetching.downloadRow(0, dir.filePath(QStringLiteral("never.bin")));
    } else {
        window = &newWindow();
        if (way == QLatin1String("about")) {
            window->child<QAction>("actionAbout")->trigger();
        } else if (way == QLatin1String("copy")) {
            window->child<QAction>("actionCopy_Global_URL")->trigger();
        } else if (way == QLatin1String("go")) {
            window->go(Loopback);
        } else {
            window->pretendListed(Loopback);
            window->downloadRow(0, dir.filePath(QStringLiteral("never.bin")));
        }
    }

    QVERIFY(QTest::qWaitFor([&] {
        for (const SeenBox &box : answerer->boxes())
            if (box.parent == &window->window)
                return true;
        return false;
    }, 10000));
    SeenBox box;
    for (const SeenBox &seen : answerer->boxes())
        if (seen.parent == &window->window) {
            box = seen;
            break;
        }
    QCOMPARE(box.title, title);
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(text)).match(box.text).hasMatch(),
             qPrintable(box.text));
}

QTEST_MAIN(TranslationTest)
#include "translationtest.moc"
