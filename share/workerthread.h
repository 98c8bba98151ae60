#ifndef WORKERTHREAD_H
#define WORKERTHREAD_H

#include <QObject>
#include <QThread>

#include <functional>

// The thread of one transfer worker. Every download and every upload runs
// its worker in a thread of its own, and both delete themselves once the
// worker has finished. The threads still around are counted: the process
// must not run the libraries' exit handlers underneath one of them.
class WorkerThread : public QThread
{
    Q_OBJECT

public:
    WorkerThread();
    ~WorkerThread() override;

    // Threads made and not deleted yet: running, or finished with their
    // deletion still waiting in the event loop.
    static int alive();

    // Runs `worker` in a new thread. The thread starts first; only once it
    // runs does `worker` move to it, with these links, in this order: its
    // error(QString) to `errorSlot` of `receiver`; its finished() to the
    // thread's quit() and to its own deletion; the thread's end to the
    // thread's deletion. `beforeStart` runs next, for what the caller must
    // hand over or link before the worker runs, and then the thread's event
    // loop calls `begin`.
    //
    // A thread that cannot start (the system allows no more) takes nothing
    // along: `worker` and the thread are deleted here, `beforeStart` never
    // runs, and launch() returns false, with everything the caller meant to
    // hand over still in the caller's thread and in its hands.
    template <typename Worker, typename Receiver, typename ErrorSlot>
    static bool launch(Worker *worker, void (Worker::*begin)(), const Receiver *receiver,
                       ErrorSlot errorSlot,
                       const std::function<void(QThread *)> &beforeStart = {})
    {
        auto *thread = new WorkerThread;
        thread->start(QThread::InheritPriority);
        // Nothing can have ended the thread yet: only the worker quits it.
        if (!thread->isRunning()) {
            delete worker;
            delete thread;
            return false;
        }
        worker->moveToThread(thread);
        connect(worker, &Worker::error, receiver, errorSlot);
        connect(worker, &Worker::finished, thread, &QThread::quit);
        connect(worker, &Worker::finished, worker, &QObject::deleteLater);
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        if (beforeStart)
            beforeStart(thread);
        QMetaObject::invokeMethod(worker, begin, Qt::QueuedConnection);
        return true;
    }
};

#endif
