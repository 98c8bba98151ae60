/*
 * Drops empty status-tip events so they never clear the status bar; every other event passes on.
 */
#include "app/statustipfilter.h"

#include <QStatusTipEvent>

bool StatusTipFilter::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::StatusTip
        && static_cast<QStatusTipEvent *>(event)->tip().isEmpty())
        return true;
    return QObject::eventFilter(watched, event);
}
