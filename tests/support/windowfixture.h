#ifndef WINDOWFIXTURE_H
#define WINDOWFIXTURE_H

// A real window under the offscreen platform, driven through its widgets as
// a user would, with its modal boxes and dialogs answered.

#include <QAction>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <memory>

#include "app/mainwindow.h"
#include "support/modal.h"
#include "support/windowaccess.h"

struct WindowFixture
{
    // Windows of one process share one answerer: there is only one active
    // modal widget at a time. First, so that a box shown while the window
    // is built is answered.
    std::unique_ptr<ModalAnswerer> ownAnswerer;
    ModalAnswerer &answerer;
    MainWindow window;
    MainWindowTestAccess access{&window};

    explicit WindowFixture(ModalAnswerer *shared = nullptr)
        : ownAnswerer(shared ? nullptr : new ModalAnswerer),
          answerer(shared ? *shared : *ownAnswerer)
    {
        window.show();
    }

    template <typename T> T *child(const char *name) { return windowChild<T>(&window, name); }
    QTreeWidget *remoteList() { return child<QTreeWidget>("remoteList"); }
    QTreeWidget *downloadsView() { return child<QTreeWidget>("downloadsView"); }

    // Types the address and presses "Go".
    void go(const QString &address)
    {
        child<QLineEdit>("remoteAddress")->setText(address);
        QTest::mouseClick(child<QPushButton>("Goto"), Qt::LeftButton);
    }
    void pressRefresh() { QTest::mouseClick(child<QPushButton>("refresh"), Qt::LeftButton); }
    void downloadSelected() { child<QAction>("actionDownload_selected")->trigger(); }

    // Shares these files through the "Add" action and its dialog.
    void share(const QStringList &paths)
    {
        answerer.answerFileDialog(paths);
        child<QAction>("actionAdd")->trigger();
    }

    // Selects the remote row named `name` and downloads it to `savePath`.
    void download(const QString &name, const QString &savePath)
    {
        const QList<QTreeWidgetItem *> found = remoteList()->findItems(name, Qt::MatchExactly);
        QVERIFY(found.size() == 1);
        remoteList()->setCurrentItem(found.first());
        answerer.answerFileDialog({savePath});
        downloadSelected();
    }

    QProgressBar *bar(int row)
    {
        QTreeWidgetItem *item = downloadsView()->topLevelItem(row);
        return item ? qobject_cast<QProgressBar *>(downloadsView()->itemWidget(item, 1)) : nullptr;
    }

    // Boxes this window showed so far, as "title|text".
    QStringList boxes() const
    {
        QStringList seen;
        for (const SeenBox &box : answerer.boxes())
            if (box.parent == &window)
                seen << box.title + QLatin1Char('|') + box.text;
        return seen;
    }
};

#endif
