#ifndef TRACING_H
#define TRACING_H

#include <QDebug>
#include <QString>

// One finished line of plain text on the debug output. Peer data only ever
// arrives here inside `line`, never as a format.
inline void trace(const QString &line)
{
    qDebug().noquote() << line;
}

#endif
