// The shares list as the user works it: File > Add through the real
// "Select Files" dialog, File > Remove on the current row, and what the
// Local tab then shows next to the entries that are served.

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <memory>

#include "support/windowfixture.h"

namespace {

QStringList columnTexts(const QTreeWidget *list, int column)
{
    QStringList texts;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        texts << list->topLevelItem(i)->text(column);
    return texts;
}

QStringList entryPaths(const WindowFixture &fixture)
{
    QStringList paths;
    for (const QFile *entry : fixture.access.sharedFiles())
        paths << entry->fileName();
    return paths;
}

} // namespace

class SharesListTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void batchGoesOnTopInDialogOrder();
    void cancelLeavesListAlone();
    void rowShowsNameTruncatedSizeAndFolder_data();
    void rowShowsNameTruncatedSizeAndFolder();
    void fileGoneBeforeItIsReadIsAddedWithZeroSize();
    void rowKeepsWhatItShowedWhenAdded();
    void sameFileTwiceGivesTwoEntries();
    void removeTakesTheCurrentRow_data();
    void removeTakesTheCurrentRow();
    void removeOnEmptyListChangesNothing();

private:
    QString makeFile(const QString &name, qint64 size);
    void addThroughDialog(const QStringList &paths);
    void checkRowsMatchEntries();

    QTemporaryDir *dir = nullptr;
    std::unique_ptr<WindowFixture> fixture;
    QTreeWidget *localList = nullptr;
    QAction *actionAdd = nullptr;
    QAction *actionRemove = nullptr;
};

void SharesListTest::init()
{
    dir = new QTemporaryDir;
    QVERIFY(dir->isValid());
    fixture = std::make_unique<WindowFixture>();
    localList = fixture->child<QTreeWidget>("localList");
    actionAdd = fixture->child<QAction>("actionAdd");
    actionRemove = fixture->child<QAction>("actionRemove");
}

void SharesListTest::cleanup()
{
    // The shares list says nothing to the user: no box may have been shown.
    QVERIFY2(fixture->answerer.boxes().isEmpty(),
             qPrintable(fixture->answerer.boxes().value(0).text));
    fixture.reset();
    delete dir;
}

QString SharesListTest::makeFile(const QString &name, qint64 size)
{
    const QString path = dir->filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size))
        qFatal("cannot make test file %s", qPrintable(path));
    return path;
}

void SharesListTest::addThroughDialog(const QStringList &paths)
{
    const int before = fixture->answerer.dialogsAnswered();
    fixture->share(paths);
    QCOMPARE(fixture->answerer.dialogsAnswered(), before + 1);
}

// Row i and entry i describe the same file, for every i.
void SharesListTest::checkRowsMatchEntries()
{
    const QStringList paths = entryPaths(*fixture);
    QCOMPARE(paths.size(), localList->topLevelItemCount());
    for (int i = 0; i < paths.size(); ++i)
        QCOMPARE(localList->topLevelItem(i)->text(0), QFileInfo(paths.at(i)).fileName());
}

void SharesListTest::batchGoesOnTopInDialogOrder()
{
    const QString x = makeFile(QStringLiteral("xray.bin"), 10);
    addThroughDialog({x});

    // Chosen in an order that is not the names' order, so a list that got
    // sorted on the way would show.
    const QStringList batch{makeFile(QStringLiteral("zulu.bin"), 1),
                            makeFile(QStringLiteral("alpha.bin"), 2),
                            makeFile(QStringLiteral("mike.bin"), 3)};
    QStringList dialogOrder;
    fixture->answerer.onNextDialog([&](QWidget *widget) {
        auto *dialog = qobject_cast<QFileDialog *>(widget);
        QVERIFY(dialog);
        // The dialog the user sees: its caption, where it starts, that it
        // takes several existing files and belongs to the window.
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Select Files"));
        QCOMPARE(dialog->directory().absolutePath(), QDir::currentPath());
        QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFiles);
        QCOMPARE(dialog->parentWidget(), &fixture->window);
        connect(dialog, &QFileDialog::filesSelected, this,
                [&](const QStringList &files) { dialogOrder = files; });
        ModalAnswerer::chooseFiles(dialog, batch);
    });
    actionAdd->trigger();

    QCOMPARE(dialogOrder, batch);
    QCOMPARE(columnTexts(localList, 0),
             (QStringList{"zulu.bin", "alpha.bin", "mike.bin", "xray.bin"}));
    // A file's id is its position in the list.
    QCOMPARE(entryPaths(*fixture), (QStringList{batch.at(0), batch.at(1), batch.at(2), x}));

    const QString d = makeFile(QStringLiteral("delta.bin"), 4);
    addThroughDialog({d});
    QCOMPARE(entryPaths(*fixture),
             (QStringList{d, batch.at(0), batch.at(1), batch.at(2), x}));
    checkRowsMatchEntries();
}

void SharesListTest::cancelLeavesListAlone()
{
    const QString x = makeFile(QStringLiteral("x.bin"), 10);
    addThroughDialog({x});

    addThroughDialog({});  // an empty answer cancels the dialog

    QCOMPARE(entryPaths(*fixture), QStringList{x});
    QCOMPARE(columnTexts(localList, 0), QStringList{"x.bin"});
}

void SharesListTest::rowShowsNameTruncatedSizeAndFolder_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("sizeText");

    QTest::newRow("empty") << qint64(0) << QStringLiteral("0 kB");
    QTest::newRow("one byte short of 1 kB") << qint64(1023) << QStringLiteral("0 kB");
    QTest::newRow("exactly 1 kB") << qint64(1024) << QStringLiteral("1 kB");
    QTest::newRow("2048 bytes") << qint64(2048) << QStringLiteral("2 kB");
    QTest::newRow("just under 3 kB") << qint64(3071) << QStringLiteral("2 kB");
    // Past 4 GiB: a 32-bit size would wrap.
    QTest::newRow("5 GiB") << qint64(5) * 1024 * 1024 * 1024 << QStringLiteral("5242880 kB");
}

void SharesListTest::rowShowsNameTruncatedSizeAndFolder()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, sizeText);

    // A file in a folder of its own, so the Path column is that folder.
    QVERIFY(QDir(dir->path()).mkdir(QStringLiteral("sub folder")));
    const QString path = makeFile(QStringLiteral("sub folder/some file.dat"), bytes);
    addThroughDialog({path});

    QCOMPARE(localList->topLevelItemCount(), 1);
    const QTreeWidgetItem *row = localList->topLevelItem(0);
    QCOMPARE(row->text(0), QStringLiteral("some file.dat"));
    QCOMPARE(row->text(1), sizeText);
    QCOMPARE(row->text(2), dir->filePath(QStringLiteral("sub folder")));
    QCOMPARE(entryPaths(*fixture), QStringList{path});
}

void SharesListTest::fileGoneBeforeItIsReadIsAddedWithZeroSize()
{
    // The file exists while it is chosen and is gone by the time the list
    // reads it: it is shared all the same, with no size.
    const QString path = makeFile(QStringLiteral("short-lived.bin"), 4096);
    fixture->answerer.onNextDialog([&](QWidget *widget) {
        auto *dialog = qobject_cast<QFileDialog *>(widget);
        QVERIFY(dialog);
        connect(dialog, &QFileDialog::filesSelected, this,
                [&] { QVERIFY(QFile::remove(path)); });
        ModalAnswerer::chooseFiles(dialog, {path});
    });
    actionAdd->trigger();

    QVERIFY(!QFile::exists(path));
    QCOMPARE(columnTexts(localList, 0), QStringList{"short-lived.bin"});
    QCOMPARE(columnTexts(localList, 1), QStringList{"0 kB"});
    QCOMPARE(columnTexts(localList, 2), QStringList{dir->path()});
    QCOMPARE(entryPaths(*fixture), QStringList{path});
}

void SharesListTest::rowKeepsWhatItShowedWhenAdded()
{
    const QString grows = makeFile(QStringLiteral("grows.bin"), 2048);
    const QString vanishes = makeFile(QStringLiteral("vanishes.bin"), 3072);
    addThroughDialog({grows, vanishes});

    QFile file(grows);
    QVERIFY(file.open(QIODevice::ReadWrite) && file.resize(10240));
    file.close();
    QVERIFY(QFile::remove(vanishes));

    QCOMPARE(columnTexts(localList, 0), (QStringList{"grows.bin", "vanishes.bin"}));
    QCOMPARE(columnTexts(localList, 1), (QStringList{"2 kB", "3 kB"}));
    QCOMPARE(entryPaths(*fixture), (QStringList{grows, vanishes}));
}

void SharesListTest::sameFileTwiceGivesTwoEntries()
{
    const QString path = makeFile(QStringLiteral("twice.bin"), 1500);
    addThroughDialog({path});
    addThroughDialog({path});

    QCOMPARE(columnTexts(localList, 0), (QStringList{"twice.bin", "twice.bin"}));
    QCOMPARE(columnTexts(localList, 1), (QStringList{"1 kB", "1 kB"}));
    QCOMPARE(entryPaths(*fixture), (QStringList{path, path}));
    // Two entries of their own, not one entry listed twice.
    const auto &entries = fixture->access.sharedFiles();
    QVERIFY(entries.at(0) != entries.at(1));
}

void SharesListTest::removeTakesTheCurrentRow_data()
{
    // Rows a, b, c; which row is current and which is selected (-1: none).
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("selected");
    QTest::addColumn<QStringList>("remaining");

    QTest::newRow("first") << 0 << 0 << QStringList{"b.bin", "c.bin"};
    QTest::newRow("middle") << 1 << 1 << QStringList{"a.bin", "c.bin"};
    QTest::newRow("last") << 2 << 2 << QStringList{"a.bin", "b.bin"};
    // The current row counts, not the highlighted one.
    QTest::newRow("current but not selected") << 1 << 0 << QStringList{"a.bin", "c.bin"};
    QTest::newRow("no current row") << -1 << -1 << QStringList{"a.bin", "b.bin", "c.bin"};
    QTest::newRow("selected but no current row") << -1 << 2 << QStringList{"a.bin", "b.bin", "c.bin"};
}

void SharesListTest::removeTakesTheCurrentRow()
{
    QFETCH(int, current);
    QFETCH(int, selected);
    QFETCH(QStringList, remaining);

    addThroughDialog({makeFile(QStringLiteral("a.bin"), 1), makeFile(QStringLiteral("b.bin"), 2),
                      makeFile(QStringLiteral("c.bin"), 3)});
    const auto &entries = fixture->access.sharedFiles();
    const QPointer<QFile> removedEntry = current >= 0 ? entries.at(current) : nullptr;

    localList->setCurrentItem(current >= 0 ? localList->topLevelItem(current) : nullptr,
                              0, QItemSelectionModel::NoUpdate);
    localList->clearSelection();
    if (selected >= 0)
        localList->topLevelItem(selected)->setSelected(true);
    QCOMPARE(localList->indexOfTopLevelItem(localList->currentItem()), current);

    actionRemove->trigger();

    QCOMPARE(columnTexts(localList, 0), remaining);
    checkRowsMatchEntries();
    QStringList remainingPaths;
    for (const QString &name : remaining)
        remainingPaths << dir->filePath(name);
    QCOMPARE(entryPaths(*fixture), remainingPaths);
    // The list owns its entries: a removed one is gone with its row.
    if (current >= 0)
        QVERIFY(removedEntry.isNull());
}

void SharesListTest::removeOnEmptyListChangesNothing()
{
    actionRemove->trigger();
    QCOMPARE(localList->topLevelItemCount(), 0);
    QVERIFY(fixture->access.sharedFiles().isEmpty());
}

QTEST_MAIN(SharesListTest)
#include "sharestest.moc"
