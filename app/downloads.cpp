// Starting a download from the Remote tab's current row.
#include "app/mainwindow.h"

#include <QFileDialog>
#include <QProgressBar>
#include <QTreeWidgetItem>

#include "share/downloadthread.h"
#include "share/messageframe.h"
#include "share/workerthread.h"

namespace {

// The peer's name reduced to one plain file name for the save dialog: the
// name comes from the peer, and must never choose the folder.
QString suggestedFileName(const QString &remoteName)
{
    QString name = remoteName;
    const qsizetype separator =
        qMax(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    if (separator >= 0)
        name = name.mid(separator + 1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name = QStringLiteral("download");
    return name;
}

} // namespace

void MainWindow::downloadFile()
{
    if (!server || remoteHost.isEmpty())
        return;
    QTreeWidgetItem *remote = remoteList->currentItem();
    if (!remote)
        return;

    // Read back unsigned, as it was stored, so that ids above 2^31 reach the
    // peer unchanged.
    const QByteArray request = Protocol::fileRequest(remote->data(0, Qt::UserRole).toUInt());
    const QString name = remote->text(0);
    const QString savePath =
        QFileDialog::getSaveFileName(this, tr("Save Location."), suggestedFileName(name));
    if (savePath.isEmpty())
        return;

    auto *row = new QTreeWidgetItem(QStringList{name, QString(), savePath});
    downloadsView->addTopLevelItem(row);
    auto *bar = new QProgressBar;
    bar->setRange(0, 100);
    downloadsView->setItemWidget(row, 1, bar);

    auto *worker = new DownloadThread(request, savePath, remoteHost, Protocol::SharePort, name);
    // The progress link is made before the worker begins: a download that
    // ends at once would otherwise lose its progress, or be deleted before
    // the link names it.
    const bool started = WorkerThread::launch(
        worker, &DownloadThread::connectHost, this, &MainWindow::errorString,
        [worker, bar](QThread *) {
            connect(worker, &DownloadThread::progress, bar, &QProgressBar::setValue);
        });
    // Ends like any other failed download: one box, the row stays.
    if (!started)
        errorString(QStringLiteral("Cannot start the download: no thread could be started."));
}
