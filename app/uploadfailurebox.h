#ifndef UPLOADFAILUREBOX_H
#define UPLOADFAILUREBOX_H

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

class QMessageBox;
class QWidget;

// The one "Error" box for failed uploads. Peers decide how many uploads
// fail and how often, so each failure cannot have a box of its own, and the
// box may never keep the user from the window: it neither blocks the window
// nor takes its keyboard. The first failure opens the box with its text, and
// every failure that comes while the box is open is counted in it and
// listed in its details. Once the user closes it, the window is theirs for
// a while: failures that come meanwhile are gathered and shown in the next
// box when that while is over. Everything is shown as plain text.
class UploadFailureBox : public QObject
{
    Q_OBJECT

public:
    explicit UploadFailureBox(QWidget *window);

public slots:
    void add(const QString &failure);

private:
    void open();
    void refresh();
    void closed();
    void quietOver();

    QWidget *window;
    QPointer<QMessageBox> box;
    // The details name at most this many; the count covers them all.
    static constexpr qsizetype MaxListed = 1000;
    // What the box shows: every failure it counts, the first ones by name.
    qsizetype shownFailures = 0;
    QStringList shownListed;
    // Failures not shown yet: the first ones by name, and how many in all.
    // Whenever there are any, the first of them is named.
    qsizetype newFailures = 0;
    QStringList newListed;
    // Gathers the failures of a burst into one update of the box.
    QTimer refreshSoon{this};
    // The while after the user closed the box in which no new box opens.
    QTimer quietAfterClose{this};
};

#endif
