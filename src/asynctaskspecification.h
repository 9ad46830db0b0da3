#pragma once

#include "asyncfunc.h"
#include "taskspecification.h"

#include <QList>
#include <QPair>

#include <memory>

// A task whose work runs as an ASyncFunc worker on Qt's global thread pool
// while the task stays on the GUI thread. Every execute makes a new worker.
class ASyncTaskSpecification : public TaskSpecification
{
    Q_OBJECT

public:
    ASyncTaskSpecification(QObject *parent, qreal weight);
    // Waits for a worker still running for this task, or withdraws one that
    // has not started. A subclass whose workers point into its own members
    // calls waitForWorkers() in its destructor, before those members go.
    ~ASyncTaskSpecification() override;

    void execute() override;
    // Blocks until the global pool is idle, then resets the task.
    void reset() override;

protected:
    virtual ASyncFunc *createFunc() = 0;
    virtual void connectFunc(ASyncFunc *func);
    // Ends the task with the worker's result while it is RUNNING; overrides
    // do their own work first and end by calling this version.
    virtual void handleRunResult(bool res);

    void waitForWorkers();

protected slots:
    void onRunResult(bool res);
    void onProgress(double progress);

private:
    void forgetFinishedWorkers();

    QList<QPair<ASyncRun *, std::shared_ptr<ASyncRun::Completion>>> m_workers;
};
