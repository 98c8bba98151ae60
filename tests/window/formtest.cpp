// The window as the user sees it right after start: menus, tabs, lists,
// fonts, size, the status bar, the shortcuts, and the About and error boxes.
// Widgets are found by their object names, menus through the menu bar.

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMetaMethod>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTreeWidget>

#include <memory>

#include "support/menus.h"
#include "support/windowfixture.h"

namespace {

// A menu's entries as the user reads them; "-" stands for a separator.
QStringList entryTexts(const QList<QAction *> &actions)
{
    // Texts follow the menu's own action order, so two separators in a row would give two "-"
    // entries and a menu with no actions gives an empty list.
    QStringList texts;
    for (const QAction *action : actions)
        texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return texts;
}

// Yields exactly columnCount() entries, one per column of the header item, with an empty string
// for a column that has no title.
QStringList headerTexts(const QTreeWidget *list)
{
    QStringList texts;
    for (int i = 0; i < list->columnCount(); ++i)
        texts << list->headerItem()->text(i);
    return texts;
}

} // namespace

// Each test function and each data row gets a fresh hidden WindowFixture from init() and loses it
// in cleanup(), so shared files, a shown window or boxes seen never carry over from one test to
// the next.
class FormTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void windowIsTheProductsWindow();
    void menuBarShowsMenusInOrder();
    void menuHoldsItsEntries_data();
    void menuHoldsItsEntries();
    void onlyGoOfflineStartsDisabled();
    void tabsAreLocalRemoteDownloads();
    void listHasItsColumns_data();
    void listHasItsColumns();
    void listsFollowTheWindowSize_data();
    void listsFollowTheWindowSize();
    void onlyGoAndRefreshAreBoldTenPoint();
    void startsOfflineWithNothingConnected();
    void statusOutlastsTheMenus();
    void slotsKeepTheirOrder();
    void castsByClassName();

    void shortcutOpensItsDialog_data();
    void shortcutOpensItsDialog();
    void deleteKeyRemovesCurrentRow();
    void addressFieldKeepsDeleteKey();

    void aboutNamesProductVersionAndAddress();
    void workerErrorShownAsSent_data();
    void workerErrorShownAsSent();

private:
    // Forwards the object-name lookup to the current fixture, so it may only be used between
    // init() and cleanup().
    template <typename T> T *child(const char *name) { return fixture->child<T>(name); }
    void activate();

    // Not shown until a test shows it: some look at the window before.
    std::unique_ptr<WindowFixture> fixture;
};

void FormTest::init()
{
    // Hidden, so tests that read the built size or layout see the window before it is ever shown;
    // activate() or show() is called only by the tests that need it.
    fixture = std::make_unique<WindowFixture>(WindowFixture::Hidden);
}

void FormTest::cleanup()
{
    // Destroys the window and its fixture before the next init() builds a new one.
    fixture.reset();
}

void FormTest::activate()
{
    // Shown and then activated, because keyboard tests need the window to hold focus; QVERIFY in
    // this helper returns only from activate(), leaving the test marked failed while its caller
    // goes on.
    fixture->window.show();
    fixture->window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&fixture->window));
}

void FormTest::windowIsTheProductsWindow()
{
    QCOMPARE(fixture->window.objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(fixture->window.windowTitle(), QStringLiteral("Quillmere"));
    // The size is checked before and after show(), so showing must not change the 560 by 525 the
    // window was built with.
    QCOMPARE(fixture->window.size(), QSize(560, 525));
    fixture->window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&fixture->window));
    QCOMPARE(fixture->window.size(), QSize(560, 525));
    // Nothing came up with the window.
    QVERIFY(fixture->answerer.boxes().isEmpty());
    QCOMPARE(fixture->answerer.dialogsAnswered(), 0);
}

void FormTest::menuBarShowsMenusInOrder()
{
    // Taken through QMainWindow's own accessor and compared with the widget named "menuBar", so
    // the named bar must be the one the main window actually installs.
    QMenuBar *bar = static_cast<QMainWindow *>(&fixture->window)->menuBar();
    QCOMPARE(bar, child<QMenuBar>("menuBar"));
    const QList<QAction *> menus = bar->actions();
    QCOMPARE(entryTexts(menus), (QStringList{"File", "Shares", "Remote", "Help"}));
    QStringList names;
    for (const QAction *action : menus)
        names << (action->menu() ? action->menu()->objectName() : QString());
    QCOMPARE(names, (QStringList{"menuFile", "menuShares", "menuRemote", "menuHelp"}));
}

void FormTest::menuHoldsItsEntries_data()
{
    QTest::addColumn<QString>("menu");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QStringList>("actions");

    // A separator has no object name, hence "" in the actions column where the texts column has
    // "-".
    QTest::newRow("File") << "menuFile" << QStringList{"Add", "Remove", "-", "Exit"}
                          << QStringList{"actionAdd", "actionRemove", "", "actionExit"};
    QTest::newRow("Shares") << "menuShares"
                            << QStringList{"Copy Global URL", "Go online", "Go offline"}
                            << QStringList{"actionCopy_Global_URL", "actionGo_online",
                                           "actionGo_offline"};
    QTest::newRow("Remote") << "menuRemote" << QStringList{"Download selected"}
                            << QStringList{"actionDownload_selected"};
    QTest::newRow("Help") << "menuHelp" << QStringList{"About..."} << QStringList{"actionAbout"};
}

void FormTest::menuHoldsItsEntries()
{
    QFETCH(QString, menu);
    QFETCH(QStringList, texts);
    QFETCH(QStringList, actions);

    // The qPrintable buffer lives until the end of this full expression, long enough for child()
    // to finish its lookup.
    const QList<QAction *> entries = child<QMenu>(qPrintable(menu))->actions();
    QCOMPARE(entryTexts(entries), texts);
    QStringList names;
    for (const QAction *action : entries)
        names << action->objectName();
    QCOMPARE(names, actions);
}

void FormTest::onlyGoOfflineStartsDisabled()
{
    // Every action whose object name starts with "action": 3 in File, 3 in Shares, 1 in Remote and
    // 1 in Help give the 8 expected.
    const QList<QAction *> actions = fixture->window.findChildren<QAction *>(
        QRegularExpression(QStringLiteral("^action")));
    QCOMPARE(actions.size(), 8);
    for (const QAction *action : actions) {
        QVERIFY2(action->isVisible(), qPrintable(action->objectName()));
        // Each action but Go offline starts enabled; Go offline is the one disabled, since the
        // window starts offline.
        QCOMPARE(action->isEnabled(), action->objectName() != QLatin1String("actionGo_offline"));
    }
}

void FormTest::tabsAreLocalRemoteDownloads()
{
    auto *tabs = child<QTabWidget>("tabWidget");
    QCOMPARE(tabs->count(), 3);
    QStringList titles, pages;
    for (int i = 0; i < tabs->count(); ++i) {
        titles << tabs->tabText(i);
        pages << tabs->widget(i)->objectName();
    }
    QCOMPARE(titles, (QStringList{"Local", "Remote", "Downloads"}));
    QCOMPARE(pages, (QStringList{"tab", "tab_2", "tab_3"}));
    QCOMPARE(tabs->currentIndex(), 0);
}

void FormTest::listHasItsColumns_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QStringList>("headers");
    QTest::addColumn<int>("startWidth");

    QTest::newRow("Local") << "localList" << QStringList{"Name", "Size", "Path"} << 160;
    QTest::newRow("Remote") << "remoteList" << QStringList{"Name", "Size"} << 150;
    QTest::newRow("Downloads") << "downloadsView" << QStringList{"Name", "Progress", "Save Path"}
                               << 150;
}

void FormTest::listHasItsColumns()
{
    QFETCH(QString, list);
    QFETCH(QStringList, headers);
    QFETCH(int, startWidth);

    auto *tree = child<QTreeWidget>(qPrintable(list));
    QCOMPARE(tree->columnCount(), headers.size());
    QCOMPARE(headerTexts(tree), headers);
    // defaultSectionSize is the width each column starts with before the user drags it.
    QCOMPARE(tree->header()->defaultSectionSize(), startWidth);
    QCOMPARE(tree->topLevelItemCount(), 0);
    if (list == QLatin1String("localList")) {
        // The user cannot drag a Local column narrower than this.
        QCOMPARE(tree->header()->minimumSectionSize(), 150);
        // Asking for 20 pixels is clamped to the 150 minimum, which shows the limit is enforced
        // and not merely recorded.
        tree->header()->resizeSection(0, 20);
        QCOMPARE(tree->header()->sectionSize(0), 150);
    }
}

void FormTest::listsFollowTheWindowSize_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("as built") << QSize(560, 525);
    QTest::newRow("larger") << QSize(820, 700);
}

void FormTest::listsFollowTheWindowSize()
{
    QFETCH(QSize, size);

    fixture->window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&fixture->window));
    // Resized after show() so the layouts run on a visible window; the QTRY checks below wait for
    // the events that apply the new geometry.
    fixture->window.resize(size);
    auto *tabs = child<QTabWidget>("tabWidget");

    // The two lists fill their pages inside margins of 11.
    const struct { const char *list; int page; } followers[] = {{"localList", 0},
                                                                 {"remoteList", 1}};
    for (const auto &follower : followers) {
        tabs->setCurrentIndex(follower.page);
        auto *list = child<QTreeWidget>(follower.list);
        const QWidget *page = tabs->widget(follower.page);
        QTRY_COMPARE(list->geometry().left(), 11);
        // right() is left + width - 1, hence the extra 1: with a page 540 wide and the list ending
        // at x = 528, 540 - 528 - 1 gives the margin of 11.
        QTRY_COMPARE(page->width() - list->geometry().right() - 1, 11);
        QTRY_COMPARE(page->height() - list->geometry().bottom() - 1, 11);
        // Only the Local list's top is checked, because on the Remote page the address row sits
        // between the page edge and the list.
        if (follower.page == 0)
            QCOMPARE(list->geometry().top(), 11);
    }
    // The address row sits above the remote list.
    QVERIFY(child<QLineEdit>("remoteAddress")->geometry().bottom()
            < child<QTreeWidget>("remoteList")->geometry().top());

    // The Downloads list keeps its place and size whatever the window does.
    tabs->setCurrentIndex(2);
    // A fixed rectangle for both sizes, "as built" and "larger", which shows this list is not laid
    // out with its page.
    QCOMPARE(child<QTreeWidget>("downloadsView")->geometry(), QRect(0, 0, 531, 441));
}

void FormTest::onlyGoAndRefreshAreBoldTenPoint()
{
    QStringList bold;
    // Walks every descendant, named or not, so any widget that sets its own font or turns bold
    // fails under its name.
    for (QWidget *widget : fixture->window.findChildren<QWidget *>()) {
        const QString name = widget->objectName();
        if (name == QLatin1String("Goto") || name == QLatin1String("refresh")) {
            QCOMPARE(widget->font().pointSize(), 10);
            QVERIFY(widget->font().bold());
            // Only size and weight are set; the family still comes from the application font.
            QCOMPARE(widget->font().family(), QApplication::font().family());
            bold << name;
        } else {
            // Every other widget keeps the font it inherits.
            QVERIFY2(!widget->testAttribute(Qt::WA_SetFont), qPrintable(name));
            QVERIFY2(!widget->font().bold(), qPrintable(name));
        }
    }
    // Sorted because the order findChildren returns is not part of what is being tested.
    bold.sort();
    QCOMPARE(bold, (QStringList{"Goto", "refresh"}));
    QCOMPARE(child<QPushButton>("Goto")->text(), QStringLiteral("Go"));
    QCOMPARE(child<QPushButton>("refresh")->text(), QStringLiteral("Refresh"));
}

void FormTest::startsOfflineWithNothingConnected()
{
    QCOMPARE(child<QStatusBar>("statusView")->currentMessage(), QStringLiteral("Offline"));
    QCOMPARE(fixture->window.statusBar(), child<QStatusBar>("statusView"));
    QVERIFY(child<QLineEdit>("remoteAddress")->text().isEmpty());

    const MainWindowTestAccess &access = fixture->access;
    // The server and client socket exist from the start but neither listens nor connects until the
    // user goes online or loads an address.
    QVERIFY(access.server());
    QVERIFY(!access.server()->isListening());
    QVERIFY(access.clientSocket());
    QCOMPARE(access.clientSocket()->state(), QAbstractSocket::UnconnectedState);
    QVERIFY(!access.online());
    QVERIFY(access.sharedFiles().isEmpty());
    QVERIFY(access.remoteHost().isEmpty());
}

void FormTest::statusOutlastsTheMenus()
{
    // The entries have no status tips of their own: hovering them must not
    // wipe out whether the window is online.
    activate();
    // browseMenus hovers through the menus; a status tip on any entry would replace "Offline" in
    // the status bar.
    QVERIFY(browseMenus(&fixture->window));
    QCOMPARE(child<QStatusBar>("statusView")->currentMessage(), QStringLiteral("Offline"));
    QVERIFY(fixture->answerer.boxes().isEmpty());
}

void FormTest::slotsKeepTheirOrder()
{
    // Slots are reached by index through the meta-object: their order is
    // part of the window's interface.
    const QMetaObject *meta = fixture->window.metaObject();
    QCOMPARE(meta->className(), "MainWindow");
    QStringList slotSignatures;
    // Starting at methodOffset skips methods inherited from QMainWindow, so any signal, private
    // slot or reordering in MainWindow itself breaks the list of 16 slots below.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        QCOMPARE(method.methodType(), QMetaMethod::Slot);
        QCOMPARE(method.access(), QMetaMethod::Public);
        slotSignatures << QString::fromLatin1(method.methodSignature());
    }
    QCOMPARE(slotSignatures,
             (QStringList{"addFile()", "removeFile()", "quit()", "copyGlobalURL()",
                          "downloadFile()", "goOnline()", "goOffline()", "about()",
                          "loadAddress()", "sendData()",
                          "socketError(QAbstractSocket::SocketError)",
                          "errorString(QString)", "refreshAddress()", "receiveData()",
                          "incomingConnection()", "serverRead()"}));
    // Equal offset and count mean MainWindow declares no properties or class info of its own.
    QCOMPARE(meta->propertyOffset(), meta->propertyCount());
    QCOMPARE(meta->classInfoOffset(), meta->classInfoCount());
}

void FormTest::castsByClassName()
{
    // The cast by its own class name returns the object's address; the form class names return
    // null, so the window does not derive from the generated form class, while QMainWindow still
    // casts.
    QCOMPARE(fixture->window.qt_metacast("MainWindow"), static_cast<void *>(&fixture->window));
    QCOMPARE(fixture->window.qt_metacast("Ui::MainWindow"), nullptr);
    QCOMPARE(fixture->window.qt_metacast("Ui_MainWindow"), nullptr);
    QVERIFY(fixture->window.qt_metacast("QMainWindow"));
}

void FormTest::shortcutOpensItsDialog_data()
{
    QTest::addColumn<QKeySequence>("keys");
    QTest::addColumn<QString>("title");

    QTest::newRow("Ctrl+N adds") << QKeySequence(Qt::CTRL | Qt::Key_N) << "Select Files";
    QTest::newRow("Ctrl+S downloads") << QKeySequence(Qt::CTRL | Qt::Key_S) << "Save Location.";
}

void FormTest::shortcutOpensItsDialog()
{
    QFETCH(QKeySequence, keys);
    QFETCH(QString, title);

    // A remote row to download, from an address stored earlier; the save
    // dialog is cancelled, so nothing connects.
    fixture->pretendListed(QStringLiteral("127.0.0.1"));
    activate();

    QString seenTitle;
    // The next dialog is answered with no files chosen, which counts as a cancel, so neither list
    // gains a row and nothing connects.
    fixture->answerer.onNextDialog([&](QWidget *dialog) {
        seenTitle = dialog->windowTitle();
        ModalAnswerer::chooseFiles(dialog, {});
    });
    // Sent to the window, so the shortcut must be reachable from the window as a whole and not
    // only from a focused list.
    QTest::keySequence(&fixture->window, keys);

    QCOMPARE(fixture->answerer.dialogsAnswered(), 1);
    QCOMPARE(seenTitle, title);
    QCOMPARE(child<QTreeWidget>("localList")->topLevelItemCount(), 0);
    QCOMPARE(child<QTreeWidget>("downloadsView")->topLevelItemCount(), 0);
    QVERIFY(fixture->answerer.boxes().isEmpty());
}

void FormTest::deleteKeyRemovesCurrentRow()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList paths;
    // Each file is created empty, and its QFile closes when it goes out of scope at the end of the
    // iteration, before share() reads the paths.
    for (const char *name : {"one", "two", "three"}) {
        QFile file(dir.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        paths << file.fileName();
    }
    fixture->share(paths);
    auto *localList = child<QTreeWidget>("localList");
    QCOMPARE(localList->topLevelItemCount(), 3);

    activate();
    localList->setFocus();
    // Row 1 is "two", so after Delete only "one" and "three" remain, in their original order.
    localList->setCurrentItem(localList->topLevelItem(1));
    QTRY_VERIFY(localList->hasFocus());
    QTest::keyClick(localList, Qt::Key_Delete);

    QCOMPARE(localList->topLevelItemCount(), 2);
    QCOMPARE(localList->topLevelItem(0)->text(0), QStringLiteral("one"));
    QCOMPARE(localList->topLevelItem(1)->text(0), QStringLiteral("three"));
    QCOMPARE(fixture->access.sharedFiles().size(), 2);
}

void FormTest::addressFieldKeepsDeleteKey()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("kept")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    fixture->share({file.fileName()});
    auto *localList = child<QTreeWidget>("localList");
    localList->setCurrentItem(localList->topLevelItem(0));
    activate();

    child<QTabWidget>("tabWidget")->setCurrentIndex(1);
    auto *address = child<QLineEdit>("remoteAddress");
    // The leading "x" with the cursor at 0 gives Delete something visible to remove inside the
    // field.
    address->setText(QStringLiteral("x127.0.0.1"));
    address->setFocus();
    address->setCursorPosition(0);
    QTRY_VERIFY(address->hasFocus());
    QTest::keyClick(address, Qt::Key_Delete);

    QCOMPARE(address->text(), QStringLiteral("127.0.0.1"));
    // The Local list still holds its current row, so a Delete taken by the list's shortcut instead
    // of the field would drop it to 0.
    QCOMPARE(localList->topLevelItemCount(), 1);
    QCOMPARE(fixture->access.sharedFiles().size(), 1);
}

void FormTest::aboutNamesProductVersionAndAddress()
{
    child<QAction>("actionAbout")->trigger();
    QVERIFY(fixture->answerer.waitForBoxes(1));
    const SeenBox box = fixture->answerer.boxes().first();
    QCOMPARE(box.title, QStringLiteral("About"));
    // Requires the version 0.1 and an http or https address whose host holds a dot, with the
    // sentence's own full stop following the address's last character.
    QVERIFY2(QRegularExpression(QStringLiteral("^Quillmere 0\\.1 - by https?://[^\\s/]+\\.[^\\s]*[^.\\s]\\.$"))
                 .match(box.text).hasMatch(),
             qPrintable(box.text));
    QCOMPARE(box.parent, &fixture->window);
}

void FormTest::workerErrorShownAsSent_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("plain") << QStringLiteral("Hash mismatch in segment 3.");
    // An empty text must still produce a box, with empty text.
    QTest::newRow("empty") << QString();
    QTest::newRow("looks like a format") << QStringLiteral("%1 %n <b>not bold</b> %s");
    QTest::newRow("markup from a peer's name")
        << QStringLiteral("<img src=/etc/hosts>Could not write to /tmp/<a href=x>y</a>: denied");
}

void FormTest::workerErrorShownAsSent()
{
    QFETCH(QString, text);

    // Workers report from threads of their own; the text arrives queued.
    QThread *worker = QThread::create([this, text] {
        QMetaObject::invokeMethod(&fixture->window, "errorString", Qt::QueuedConnection,
                                  Q_ARG(QString, text));
    });
    worker->start();
    QVERIFY(worker->wait(10000));
    // Deleted only after wait() reports that the thread has finished.
    delete worker;

    QVERIFY(fixture->answerer.waitForBoxes(1));
    const SeenBox box = fixture->answerer.boxes().first();
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.title, QStringLiteral("Error"));
    QCOMPARE(box.text, text);
    // Shown as the characters it holds, never read as markup.
    QCOMPARE(box.textFormat, Qt::PlainText);
    // Only Ok. The box is asked for with no default button, which the
    // toolkit answers by making its one accepting button, Ok, the default.
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // Parented to the window, so the box belongs to it and not to the application as a whole.
    QCOMPARE(box.parent, &fixture->window);
}

QTEST_MAIN(FormTest)
#include "formtest.moc"
