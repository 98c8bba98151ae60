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

    // Moves `worker` into a new thread and links, in this order: its
    // error(QString) to `errorSlot` of `receiver`; the thread's start to
    // `begin`; its finished() to the thread's quit() and to its own
    // deletion; the thread's end to the thread's deletion. `beforeStart`
    // runs last, for what the caller must hand over or link before the
    // worker runs. Then the thread starts.
    template <typename Worker, typename Receiver, typename ErrorSlot>
    static void launch(Worker *worker, void (Worker::*begin)(), const Receiver *receiver,
                      ErrorSlot errorSlot,
                      const std::function<void(QThread *)> &beforeStart = {})
    {
        auto *thread = new WorkerThread;
        worker->moveToThread(thread);
        connect(worker, &Worker::error, receiver, errorSlot);
        connect(thread, &QThread::started, worker, begin);
        connect(worker, &Worker::finished, thread, &QThread::quit);
        connect(worker, &Worker::finished, worker, &QObject::deleteLater);
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        if (beforeStart)
            beforeStart(thread);
        thread->start(QThread::InheritPriority);
    }
};

#endif
