#ifndef MODAL_H
#define MODAL_H

// Answers the modal dialogs and message boxes that the window opens, from
// inside their own event loops, so that tests drive the real slots.

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <functional>

// One message box as the user saw it.
struct SeenBox
{
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
    bool hasDefaultButton = false;
    QWidget *parent = nullptr;
    // Whether the box's parent was on screen when the box came up.
    bool parentVisible = false;
    Qt::TextFormat textFormat = Qt::AutoText;
};

// Boxes as "title: text", in the order they came.
QStringList boxLines(const QList<SeenBox> &boxes);
// The same with each box's icon, one a line, for a failure message.
QString describeBoxes(const QList<SeenBox> &boxes);

// While it lives, watches for modal widgets and message boxes every few
// milliseconds. Message boxes, modal or not, are recorded and closed with Ok
// (or their escape button). Any other modal widget (a file dialog) goes to
// the next queued handler; with no handler queued it is rejected, as a user
// cancelling it.
class ModalAnswerer : public QObject
{
    Q_OBJECT
public:
    explicit ModalAnswerer(QObject *parent = nullptr);

    // Queue a handler for the next modal widget that is not a message box.
    void onNextDialog(std::function<void(QWidget *)> handler);
    // Queue an answer to the next file dialog: select these paths and accept.
    // An empty list cancels the dialog.
    void answerFileDialog(const QStringList &paths);
    // What answerFileDialog does to the dialog, for handlers of their own:
    // select these paths in a file dialog and accept it (empty: cancel).
    static void chooseFiles(QWidget *dialog, const QStringList &paths);

    const QList<SeenBox> &boxes() const { return m_boxes; }
    void clearBoxes() { m_boxes.clear(); }
    int dialogsAnswered() const { return m_dialogsAnswered; }

    // Spins the event loop until `count` boxes were seen or `timeoutMs` ran
    // out; returns whether they were seen.
    bool waitForBoxes(int count, int timeoutMs = 10000);
    // From now on leaves every box and dialog open, for tests that handle
    // the boxes themselves.
    void stopAnswering() { m_timer.stop(); }

private:
    void poll();
    void answerBox(QMessageBox *box);

    QTimer m_timer;
    QList<std::function<void(QWidget *)>> m_handlers;
    QList<SeenBox> m_boxes;
    QList<QPointer<QWidget>> m_handled;
    int m_dialogsAnswered = 0;
};

#endif
