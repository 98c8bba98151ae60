/*
 * While a TraceLog lives, a process-wide Qt message handler copies each debug message into a
 * static list guarded by a mutex. Other messages go on to the handler that was installed before.
 * Every instance shares that one list.
 */
#include "support/tracelog.h"

#include <QMutex>
#include <QMutexLocker>

#include <utility>

namespace {
QMutex traceMutex;
QStringList traceLines;
QtMessageHandler previousHandler = nullptr;

void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg) {
        QMutexLocker lock(&traceMutex);
        traceLines.append(message);
    } else if (previousHandler) {
        previousHandler(type, context, message);
    }
}
} // namespace

TraceLog::TraceLog()
{
    QMutexLocker lock(&traceMutex);
    traceLines.clear();
    // The old handler is kept so that warnings still reach it and the destructor can put it back.
    previousHandler = qInstallMessageHandler(recordMessage);
}

TraceLog::~TraceLog()
{
    qInstallMessageHandler(previousHandler);
}

QStringList TraceLog::lines() const
{
    QMutexLocker lock(&traceMutex);
    return traceLines;
}

QStringList TraceLog::take()
{
    QMutexLocker lock(&traceMutex);
    // The list is swapped for an empty one under the lock, so a line logged from another thread is
    // neither lost nor returned twice.
    return std::exchange(traceLines, {});
}
