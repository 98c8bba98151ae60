#ifndef TRACELOG_H
#define TRACELOG_H

#include <QStringList>

// Records every debug line of the process (from any thread) while it lives;
// warnings go on to the usual output, so QTest still sees them.
class TraceLog
{
public:
    TraceLog();
    ~TraceLog();
    QStringList lines() const;
    // The lines so far, forgetting them.
    QStringList take();
    bool contains(const QString &line) const { return lines().contains(line); }
};

#endif
