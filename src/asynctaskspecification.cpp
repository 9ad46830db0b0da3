/*
 * Runs each execute's work as a fresh worker on Qt's global thread pool and keeps every worker as
 * a pair of runnable and shared completion, so the task can later withdraw or wait for it. The
 * worker's signals reach this object only through queued connections. onRunResult prunes finished
 * workers and ends the task through handleRunResult, while waitForWorkers empties the list on
 * destruction.
 */
#include "asynctaskspecification.h"

#include <QThreadPool>

ASyncTaskSpecification::ASyncTaskSpecification(QObject *parent, qreal weight)
    : TaskSpecification(parent, weight)
{
}

ASyncTaskSpecification::~ASyncTaskSpecification()
{
    waitForWorkers();
}

void ASyncTaskSpecification::execute()
{
    forgetFinishedWorkers();
    ASyncFunc *func = createFunc();
    connectFunc(func);
    auto *run = new ASyncRun(func);
    // The completion is copied into the list before start, because the pool deletes the runnable
    // after its job and only the shared pointer outlives it.
    m_workers.append(qMakePair(run, run->completion()));
    QThreadPool::globalInstance()->start(run, 0);
    // Results arrive through the event loop, so none is applied before this.
    m_State = RUNNING;
}

void ASyncTaskSpecification::connectFunc(ASyncFunc *func)
{
    connect(func, SIGNAL(runResult(bool)), this, SLOT(onRunResult(bool)), Qt::QueuedConnection);
    connect(func, SIGNAL(message(QString)), this, SIGNAL(message(QString)), Qt::QueuedConnection);
    connect(func, SIGNAL(error(QString)), this, SIGNAL(error(QString)), Qt::QueuedConnection);
    connect(func, SIGNAL(progress(double)), this, SLOT(onProgress(double)), Qt::QueuedConnection);
}

void ASyncTaskSpecification::handleRunResult(bool res)
{
    // A result that arrives once the task is no longer RUNNING is dropped.
    if (m_State != RUNNING)
        return;
    if (res)
        setFinished();
    else
        setFailed();
}

void ASyncTaskSpecification::onRunResult(bool res)
{
    forgetFinishedWorkers();
    handleRunResult(res);
}

void ASyncTaskSpecification::onProgress(double progress)
{
    setProgress(progress);
}

void ASyncTaskSpecification::reset()
{
    // Blocks on the whole global pool, so it also waits for workers of other tasks.
    QThreadPool::globalInstance()->waitForDone(-1);
    forgetFinishedWorkers();
    TaskSpecification::reset();
}

void ASyncTaskSpecification::waitForWorkers()
{
    QThreadPool *pool = QThreadPool::globalInstance();
    for (const auto &worker : qAsConst(m_workers))
        worker.second->withdrawOrWait(pool, worker.first);
    m_workers.clear();
}

void ASyncTaskSpecification::forgetFinishedWorkers()
{
    // Walks backwards so that removeAt does not shift entries still to be checked.
    for (int i = m_workers.size() - 1; i >= 0; --i) {
        if (m_workers.at(i).second->isDone())
            m_workers.removeAt(i);
    }
}
