#ifndef UPLOADTHREAD_H
#define UPLOADTHREAD_H
#include <QObject>
#endif
