/*
 * Keeps an atomic count of WorkerThread objects constructed and not yet destroyed.
 */
#include "share/workerthread.h"

#include <atomic>

namespace {
std::atomic<int> threadsAlive{0};
}

WorkerThread::WorkerThread()
{
    ++threadsAlive;
}

WorkerThread::~WorkerThread()
{
    --threadsAlive;
}

int WorkerThread::alive()
{
    return threadsAlive.load();
}
