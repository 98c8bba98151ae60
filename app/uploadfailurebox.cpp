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

} // namespace

UploadFailureBox::UploadFailureBox(QWidget *window) : QObject(window), window(window)
{
    refreshSoon.setSingleShot(true);
    refreshSoon.setInterval(RefreshMs);
    connect(&refreshSoon, &QTimer::timeout, this, &UploadFailureBox::refresh);
}

void UploadFailureBox::add(const QString &failure)
{
    if (!box) {
        open(failure);
        return;
    }
    ++failures;
    if (listed.size() < MaxListed)
        listed << failure;
    if (!refreshSoon.isActive())
        refreshSoon.start();
}

void UploadFailureBox::open(const QString &failure)
{
    failures = 1;
    listed = QStringList{failure};
    box = new QMessageBox(QMessageBox::Critical, windowText("Error"), failure, QMessageBox::Ok,
                          window);
    // A worker's text can carry a path that came from a peer's file name.
    box->setTextFormat(Qt::PlainText);
    // Modal like every other box of the window, but without a loop of its
    // own: failures that come while it is open reach add() as usual.
    box->setWindowModality(Qt::ApplicationModal);
    connect(box, &QMessageBox::finished, this, &UploadFailureBox::closed);
    box->show();
}

void UploadFailureBox::refresh()
{
    if (!box || failures < 2)
        return;
    const qsizetype more = failures - 1;
    box->setInformativeText(
        more == 1 ? windowText("1 more upload failed while this box was open.")
                  : windowText("%1 more uploads failed while this box was open.")
                        .arg(QString::number(more)));
    // The informative label does not follow the box's text format.
    if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);

    QStringList lines = listed;
    if (failures > listed.size())
        lines << windowText("... and %1 more.").arg(QString::number(failures - listed.size()));
    // Shown as plain text by the box itself.
    box->setDetailedText(lines.join(QLatin1Char('\n')));
}

void UploadFailureBox::closed()
{
    refreshSoon.stop();
    failures = 0;
    listed.clear();
    if (box)
        box->deleteLater();
    box = nullptr;
}
