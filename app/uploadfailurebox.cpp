#include "app/uploadfailurebox.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>

namespace {

// The box speaks for the window, so its texts are the window's own.
QString windowText(const char *text)
{
    return QCoreApplication::translate("MainWindow", text);
}

// Often enough to follow a burst, rarely enough that a flood of failures
// does not keep the box busy laying out its details.
constexpr int RefreshMs = 100;

// Time enough, after closing the box, to reach a tab, a row or "Go offline"
// before the next box comes up over the middle of the window. A box that
// came back at once would take the very click meant for the window.
constexpr int QuietAfterCloseMs = 2000;

void appendUpTo(QStringList &list, const QStringList &more, qsizetype most)
{
    list << more.mid(0, qMax<qsizetype>(0, most - list.size()));
}

} // namespace

UploadFailureBox::UploadFailureBox(QWidget *window) : QObject(window), window(window)
{
    refreshSoon.setSingleShot(true);
    refreshSoon.setInterval(RefreshMs);
    connect(&refreshSoon, &QTimer::timeout, this, &UploadFailureBox::refresh);
    quietAfterClose.setSingleShot(true);
    quietAfterClose.setInterval(QuietAfterCloseMs);
    connect(&quietAfterClose, &QTimer::timeout, this, &UploadFailureBox::quietOver);
}

void UploadFailureBox::add(const QString &failure)
{
    ++newFailures;
    if (newListed.size() < MaxListed)
        newListed << failure;
    if (box) {
        if (!refreshSoon.isActive())
            refreshSoon.start();
    } else if (!quietAfterClose.isActive()) {
        open();
    }
}

void UploadFailureBox::open()
{
    box = new QMessageBox(QMessageBox::Critical, windowText("Error"), newListed.first(),
                          QMessageBox::Ok, window);
    // A worker's text can carry a path that came from a peer's file name.
    box->setTextFormat(Qt::PlainText);
    // Peers decide how often uploads fail: a box that blocked the window or
    // took its keyboard each time would keep the user from the window, and
    // from the "Go offline" that stops the failures.
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_ShowWithoutActivating);
    connect(box, &QMessageBox::finished, this, &UploadFailureBox::closed);
    box->show();
    refresh();
}

void UploadFailureBox::refresh()
{
    if (!box)
        return;
    shownFailures += newFailures;
    appendUpTo(shownListed, newListed, MaxListed);
    newFailures = 0;
    newListed.clear();
    if (shownFailures < 2)
        return;

    const qsizetype more = shownFailures - 1;
    box->setInformativeText(
        more == 1 ? windowText("1 more upload failed while this box was open.")
                  : windowText("%1 more uploads failed while this box was open.")
                        .arg(QString::number(more)));
    // The informative label does not follow the box's text format.
    if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);

    QStringList lines = shownListed;
    if (shownFailures > shownListed.size())
        lines << windowText("... and %1 more.")
                     .arg(QString::number(shownFailures - shownListed.size()));
    // Shown as plain text by the box itself.
    box->setDetailedText(lines.join(QLatin1Char('\n')));
}

void UploadFailureBox::closed()
{
    // What came after the box's last update stays new, for the next box.
    refreshSoon.stop();
    shownFailures = 0;
    shownListed.clear();
    if (box)
        box->deleteLater();
    box = nullptr;
    quietAfterClose.start();
}

void UploadFailureBox::quietOver()
{
    if (!box && newFailures > 0)
        open();
}
