/*
 * A QTimer repeating every 5 ms calls poll(), which takes at most one widget per tick. That widget
 * is the active modal widget, or, when nothing is modal, any visible top-level message box not yet
 * answered. answerBox() records each message box as a SeenBox and presses a button on it. Any
 * other modal widget goes to the oldest queued handler, so a handler must be queued before its
 * dialog shows. m_handled holds QPointers to widgets already answered, so that none is answered
 * twice.
 */
#include "support/modal.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTest>

QStringList boxLines(const QList<SeenBox> &boxes)
{
    QStringList lines;
    for (const SeenBox &box : boxes)
        lines << box.title + QStringLiteral(": ") + box.text;
    return lines;
}

QString describeBoxes(const QList<SeenBox> &boxes)
{
    QStringList lines;
    for (const SeenBox &box : boxes)
        lines << QStringLiteral("[%1] %2: %3").arg(int(box.icon)).arg(box.title, box.text);
    return lines.isEmpty() ? QStringLiteral("no boxes") : lines.join(QLatin1Char('\n'));
}

ModalAnswerer::ModalAnswerer(QObject *parent) : QObject(parent)
{
    // A QTimer also fires inside a dialog's own exec() loop, so the answer comes while that exec()
    // is still running.
    m_timer.setInterval(5);
    connect(&m_timer, &QTimer::timeout, this, &ModalAnswerer::poll);
    m_timer.start();
}

void ModalAnswerer::onNextDialog(std::function<void(QWidget *)> handler)
{
    m_handlers.append(std::move(handler));
}

void ModalAnswerer::answerFileDialog(const QStringList &paths)
{
    onNextDialog([paths](QWidget *widget) { chooseFiles(widget, paths); });
}

void ModalAnswerer::chooseFiles(QWidget *widget, const QStringList &paths)
{
    auto *dialog = qobject_cast<QFileDialog *>(widget);
    if (!dialog || paths.isEmpty()) {
        if (dialog)
            dialog->reject();
        return;
    }
    // Typing the names into the dialog's own field, quoted, is what a
    // user selecting several files does.
    QStringList quoted;
    for (const QString &path : paths)
        quoted << (paths.size() > 1 ? QLatin1Char('"') + path + QLatin1Char('"') : path);
    auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    if (edit)
        edit->setText(quoted.join(QLatin1Char(' ')));
    else
        dialog->selectFile(quoted.join(QLatin1Char(' ')));
    static_cast<QDialog *>(dialog)->accept();  // QFileDialog::accept is protected
}

bool ModalAnswerer::waitForBoxes(int count, int timeoutMs)
{
    // Captures by reference. qWaitFor spins the event loop, so poll() keeps answering meanwhile.
    // The count covers every box since the last clearBoxes().
    return QTest::qWaitFor([&] { return m_boxes.size() >= count; }, timeoutMs);
}

void ModalAnswerer::poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal) {
        // A message box that leaves the window free is answered all the same.
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(widget);
            // Hidden boxes are left alone, and m_handled keeps a box from being recorded a second
            // time.
            if (box && box->isVisible() && !m_handled.contains(box)) {
                m_handled.append(box);
                answerBox(box);
                return;
            }
        }
        return;
    }
    // An answered dialog can stay the active modal widget until its exec() returns. Skipping it
    // keeps a second handler from being spent on it.
    if (m_handled.contains(modal) || !modal->isVisible())
        return;
    m_handled.append(modal);

    if (auto *box = qobject_cast<QMessageBox *>(modal)) {
        answerBox(box);
        return;
    }

    // Counts every modal widget that is not a box, whether a handler answers it or it is
    // cancelled.
    ++m_dialogsAnswered;
    if (m_handlers.isEmpty()) {
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->reject();
        else
            modal->close();
        return;
    }
    // takeFirst() dequeues the handler before it runs. A dialog opened from inside a handler
    // therefore gets the next handler in the queue.
    m_handlers.takeFirst()(modal);
}

void ModalAnswerer::answerBox(QMessageBox *box)
{
    SeenBox seen;
    seen.icon = box->icon();
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.textFormat = box->textFormat();
    seen.buttons = box->standardButtons();
    seen.hasDefaultButton = box->defaultButton() != nullptr;
    seen.parent = box->parentWidget();
    // Taken when the box is answered, so a box shown before its window is shown keeps
    // parentVisible false.
    seen.parentVisible = seen.parent && seen.parent->isVisible();
    m_boxes.append(seen);
    // Ok comes first, then the escape button. A box with neither is rejected.
    QAbstractButton *button = box->button(QMessageBox::Ok);
    if (!button)
        button = box->escapeButton();
    if (button)
        button->click();
    else
        box->reject();
}
