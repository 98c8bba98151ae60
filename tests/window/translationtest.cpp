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

#include "app/mainwindow.h"
#include "support/markingtranslator.h"
#include "support/modal.h"
#include "app/socketlayer.h"
#include "support/windowaccess.h"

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

QString describe(const QList<SeenBox> &boxes)
{
    QStringList lines;
    for (const SeenBox &box : boxes)
        lines << box.title + QStringLiteral(": ") + box.text;
    return lines.isEmpty() ? QStringLiteral("no boxes") : lines.join(QLatin1Char('\n'));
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
    MainWindow *newWindow();
    void putRemoteRow(MainWindow *window);

    std::unique_ptr<MarkingTranslator> translator;
    QTemporaryDir dir;
    ModalAnswerer *answerer = nullptr;
    QList<MainWindow *> windows;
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
    answerer = new ModalAnswerer;
}

void TranslationTest::cleanup()
{
    qDeleteAll(windows);
    windows.clear();
    delete answerer;
    setSocketLayerFailsForTesting(false);
}

MainWindow *TranslationTest::newWindow()
{
    auto *window = new MainWindow;
    windows << window;
    window->show();
    return window;
}

// A remote row to download, as an earlier listing from the loopback peer
// would have left it.
void TranslationTest::putRemoteRow(MainWindow *window)
{
    auto *remoteList = windowChild<QTreeWidget>(window, "remoteList");
    auto *row = new QTreeWidgetItem(QStringList{"remote.bin", "12"});
    row->setData(0, Qt::UserRole, 0u);
    remoteList->addTopLevelItem(row);
    remoteList->setCurrentItem(row);
    MainWindowTestAccess(window).setRemoteHost(Loopback);
}

void TranslationTest::formTextsAreTranslated()
{
    MainWindow *window = newWindow();

    // Every text that the form sets, gathered widget by widget.
    QStringList texts{window->windowTitle()};
    for (const char *name : {"actionAdd", "actionRemove", "actionExit", "actionAbout",
                             "actionCopy_Global_URL", "actionGo_online", "actionGo_offline",
                             "actionDownload_selected"})
        texts << windowChild<QAction>(window, name)->text();
    for (const char *name : {"localList", "remoteList", "downloadsView"}) {
        const QTreeWidget *list = windowChild<QTreeWidget>(window, name);
        for (int column = 0; column < list->columnCount(); ++column)
            texts << list->headerItem()->text(column);
    }
    const auto *tabs = windowChild<QTabWidget>(window, "tabWidget");
    for (int i = 0; i < tabs->count(); ++i)
        texts << tabs->tabText(i);
    texts << windowChild<QPushButton>(window, "Goto")->text()
          << windowChild<QPushButton>(window, "refresh")->text();
    for (const QAction *menu : static_cast<QMainWindow *>(window)->menuBar()->actions())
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
    QCOMPARE(window->objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(windowChild<QMenu>(window, "menuFile")->objectName(), QStringLiteral("menuFile"));
}

void TranslationTest::statusIsTranslated()
{
    MainWindow *window = newWindow();
    QCOMPARE(windowChild<QStatusBar>(window, "statusView")->currentMessage(), marked("Offline"));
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

    MainWindow *window = newWindow();
    putRemoteRow(window);
    QString seen;
    answerer->onNextDialog([&](QWidget *dialog) {
        seen = dialog->windowTitle();
        ModalAnswerer::chooseFiles(dialog, {});   // cancelled: nothing connects
    });
    windowChild<QAction>(window, qPrintable(action))->trigger();

    QCOMPARE(answerer->dialogsAnswered(), 1);
    QCOMPARE(seen, caption);
    QVERIFY2(answerer->boxes().isEmpty(), qPrintable(describe(answerer->boxes())));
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
    MainWindow *window = nullptr;
    if (way == QLatin1String("no networking")) {
        setSocketLayerFailsForTesting(true);
        window = newWindow();
    } else if (way == QLatin1String("upload")) {
        // Served, then gone before a peer asks for it.
        const QString gone = dir.filePath(QStringLiteral("gone.bin"));
        QFile file(gone);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("soon gone") == 9);
        file.close();
        window = newWindow();
        answerer->answerFileDialog({gone});
        windowChild<QAction>(window, "actionAdd")->trigger();
        QVERIFY(QFile::remove(gone));
        QVERIFY(MainWindowTestAccess(window).listen());

        MainWindow *fetching = newWindow();
        putRemoteRow(fetching);
        answerer->answerFileDialog({dir.filePath(QStringLiteral("never.bin"))});
        windowChild<QAction>(fetching, "actionDownload_selected")->trigger();
    } else {
        window = newWindow();
        if (way == QLatin1String("about")) {
            windowChild<QAction>(window, "actionAbout")->trigger();
        } else if (way == QLatin1String("copy")) {
            windowChild<QAction>(window, "actionCopy_Global_URL")->trigger();
        } else if (way == QLatin1String("go")) {
            windowChild<QLineEdit>(window, "remoteAddress")->setText(Loopback);
            QTest::mouseClick(windowChild<QPushButton>(window, "Goto"), Qt::LeftButton);
        } else {
            putRemoteRow(window);
            answerer->answerFileDialog({dir.filePath(QStringLiteral("never.bin"))});
            windowChild<QAction>(window, "actionDownload_selected")->trigger();
        }
    }

    QVERIFY(QTest::qWaitFor([&] {
        for (const SeenBox &box : answerer->boxes())
            if (box.parent == window)
                return true;
        return false;
    }, 10000));
    SeenBox box;
    for (const SeenBox &seen : answerer->boxes())
        if (seen.parent == window) {
            box = seen;
            break;
        }
    QCOMPARE(box.title, title);
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(text)).match(box.text).hasMatch(),
             qPrintable(box.text));
}

QTEST_MAIN(TranslationTest)
#include "translationtest.moc"
