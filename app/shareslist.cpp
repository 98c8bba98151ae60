// The shares list: the local files that this copy offers to its peers.
// Entry i of sharedFiles and row i of localList always describe the same
// file, and i is that file's id on the wire.

#include "app/mainwindow.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>

void MainWindow::addFile()
{
    const QStringList paths = QFileDialog::getOpenFileNames(
        this, tr("Select Files"), shareDir.absolutePath(), QString(), nullptr, {});
    if (paths.isEmpty())
        return;

    QList<QFile *> entries;
    QList<QTreeWidgetItem *> rows;
    for (const QString &path : paths) {
        entries.append(new QFile(path));
        const QFileInfo info(path);
        // The size is truncated to whole kB, never rounded up.
        rows.append(new QTreeWidgetItem(QStringList{
            info.fileName(),
            QString::number(info.size() / 1024) + QStringLiteral(" kB"),
            info.path()}));
    }

    // A batch goes to the top in the dialog's order, so every earlier file's
    // id grows by the size of the batch.
    localList->insertTopLevelItems(0, rows);
    for (qsizetype i = 0; i < entries.size(); ++i)
        sharedFiles.insert(i, entries.at(i));
}

void MainWindow::removeFile()
{
    QTreeWidgetItem *current = localList->currentItem();
    const int row = current ? localList->indexOfTopLevelItem(current) : -1;
    if (row < 0)
        return;

    delete localList->takeTopLevelItem(row);
    delete sharedFiles.takeAt(row);
}
