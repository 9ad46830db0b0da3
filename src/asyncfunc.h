#pragma once

#include <QMutex>
#include <QObject>
#include <QRunnable>
#include <QString>
#include <QWaitCondition>

#include <memory>

class QThreadPool;

// The job of a thread-pool task. A worker is created on the GUI thread
// without a parent, holding copies of everything the job needs, runs once on
// a pool thread and reaches its task only through queued connections.
class ASyncFunc : public QObject
{
    Q_OBJECT

public:
    ASyncFunc();

    // The job; true for success. Runs on a pool thread.
    virtual bool run() = 0;

    // Runs the job and reports its result through runResult.
    void exec();

signals:
    void runResult(bool res);
    void message(QString);
    void error(QString);
    void progress(double progress);
};

// Carries one worker into the thread pool. The pool deletes the runnable
// right after the job, and the runnable deletes its worker, on the pool
// thread.
class ASyncRun : public QRunnable
{
public:
    // Lets the worker's task wait until the worker is gone.
    class Completion
    {
    public:
        void markDone();
        bool isDone();
        void wait();
        // Takes the runnable back out of the pool's queue and deletes it when
        // it has not started yet; otherwise waits until it is gone.
        void withdrawOrWait(QThreadPool *pool, ASyncRun *run);

    private:
        QMutex m_mutex;
        QWaitCondition m_doneCondition;
        bool m_done = false;
    };

    explicit ASyncRun(ASyncFunc *func);
    ~ASyncRun() override;
    ASyncRun(const ASyncRun &) = delete;
    ASyncRun &operator=(const ASyncRun &) = delete;

    void run() override;

    const std::shared_ptr<Completion> &completion() const { return m_completion; }

private:
    ASyncFunc *m_func;
    std::shared_ptr<Completion> m_completion;
};
