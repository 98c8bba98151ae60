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
// fail, so each failure cannot have a box of its own: the first opens the
// box with its text, and every failure that comes while the box is open is
// counted in it and listed in its details. Once the user closes it, the
// next failure opens a new one. Everything is shown as plain text.
class UploadFailureBox : public QObject
{
    Q_OBJECT

public:
    explicit UploadFailureBox(QWidget *window);

public slots:
    void add(const QString &failure);

private:
    void open(const QString &failure);
    void refresh();
    void closed();

    QWidget *window;
    QPointer<QMessageBox> box;
    qsizetype failures = 0;
    // The details name at most this many; the count covers them all.
    static constexpr qsizetype MaxListed = 1000;
    QStringList listed;
    // Gathers the failures of a burst into one update of the box.
    QTimer refreshSoon{this};
};

#endif
