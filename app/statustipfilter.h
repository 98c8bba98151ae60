#ifndef STATUSTIPFILTER_H
#define STATUSTIPFILTER_H

#include <QObject>

// Keeps the window's lasting status message ("Online", "Offline") while
// the menus are in use. Qt shows the status tip of the menu entry under the
// pointer in the status bar, and an empty tip clears the message; none of
// the window's actions has a tip, so an empty one has nothing to show and
// goes no further. A tip with text would still be shown.
class StatusTipFilter : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

#endif
