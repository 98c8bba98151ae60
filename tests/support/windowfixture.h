#ifndef WINDOWFIXTURE_H
#define WINDOWFIXTURE_H

// A real window under the offscreen platform, driven through its widgets as
// a user would, with its modal boxes and dialogs answered.

#include <QAction>
#include <QFlags>
#include <QHostAddress>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <memory>

#include "app/mainwindow.h"
#include "app/socketlayer.h"
#include "support/modal.h"
#include "support/windowaccess.h"

struct WindowFixture
{
    enum Option {
        // Built but not shown, for what must be seen before show() or
        // where nothing is to be seen.
        Hidden = 0x1,
        // The socket layer fails to start: the window has no networking.
        WithoutNetworking = 0x2,
    };
    Q_DECLARE_FLAGS(Options, Option)

    // Windows of one process share one answerer: there is only one active
    // modal widget at a time. First, so that a box shown while the window
    // is built is answered, and so that it outlives the window.
    std::unique_ptr<ModalAnswerer> ownAnswerer;
    ModalAnswerer &answerer;
    // Settles, just before the window is built, whether its socket layer
    // starts.
    struct SocketLayerChoice
    {
        explicit SocketLayerChoice(bool starts) { setSocketLayerFailsForTesting(!starts); }
    } socketLayer;
    MainWindow window;
    MainWindowTestAccess access{&window};

    explicit WindowFixture(ModalAnswerer *shared = nullptr, Options options = {})
        : ownAnswerer(shared ? nullptr : new ModalAnswerer),
          answerer(shared ? *shared : *ownAnswerer),
          socketLayer(!options.testFlag(WithoutNetworking))
    {
        setSocketLayerFailsForTesting(false);  // for the windows built after this one
        if (!options.testFlag(Hidden))
            window.show();
    }
    explicit WindowFixture(Options options) : WindowFixture(nullptr, options) {}

    template <typename T> T *child(const char *name) { return windowChild<T>(&window, name); }
    QTreeWidget *remoteList() { return child<QTreeWidget>("remoteList"); }
    QTreeWidget *downloadsView() { return child<QTreeWidget>("downloadsView"); }

    // Listens on the share port without going online. Only in a network
    // namespace of the test's own.
    bool listen(const QHostAddress &address = QHostAddress::Any) { return access.listen(address); }

    // Types the address and presses "Go".
    void go(const QString &address)
    {
        child<QLineEdit>("remoteAddress")->setText(address);
        QTest::mouseClick(child<QPushButton>("Goto"), Qt::LeftButton);
    }
    void pressRefresh() { QTest::mouseClick(child<QPushButton>("refresh"), Qt::LeftButton); }
    void downloadSelected() { child<QAction>("actionDownload_selected")->trigger(); }

    // Waits until the listing has ended (its connection closed again) with
    // `rows` rows on the Remote tab.
    bool waitForListing(int rows, int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&] {
            return remoteList()->topLevelItemCount() == rows
                   && access.clientSocket()->state() == QAbstractSocket::UnconnectedState;
        }, timeoutMs);
    }
    // "Go" to `address`, then waitForListing().
    bool listFrom(const QString &address, int rows, int timeoutMs = 10000)
    {
        go(address);
        return waitForListing(rows, timeoutMs);
    }

    // Stands in for an earlier listing from `host`, without a peer: one
    // remote row, "remote.bin" of 12 bytes with id 0, made current, and the
    // host stored as "Go" stores it.
    void pretendListed(const QString &host)
    {
        auto *row = new QTreeWidgetItem(
            QStringList{QStringLiteral("remote.bin"), QStringLiteral("12")});
        row->setData(0, Qt::UserRole, 0u);
        remoteList()->addTopLevelItem(row);
        remoteList()->setCurrentItem(row);
        access.setRemoteHost(host);
    }

    // Shares these files through the "Add" action and its dialog.
    void share(const QStringList &paths)
    {
        answerer.answerFileDialog(paths);
        child<QAction>("actionAdd")->trigger();
    }

    // Downloads remote row `row` to `savePath`: selects it, "Download
    // selected", the save dialog answered.
    void downloadRow(int row, const QString &savePath)
    {
        remoteList()->setCurrentItem(remoteList()->topLevelItem(row));
        answerer.answerFileDialog({savePath});
        downloadSelected();
    }
    // The same for the one remote row named `name`.
    void download(const QString &name, const QString &savePath)
    {
        const QList<QTreeWidgetItem *> found = remoteList()->findItems(name, Qt::MatchExactly);
        QVERIFY(found.size() == 1);
        downloadRow(remoteList()->indexOfTopLevelItem(found.first()), savePath);
    }

    // The progress bar of download row `row`, if there is one.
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

Q_DECLARE_OPERATORS_FOR_FLAGS(WindowFixture::Options)

#endif
