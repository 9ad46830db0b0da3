#pragma once

#include "taskspecification.h"

#include <QList>

// A task made of sub-tasks. They start in the order added, each start its own
// turn of the event loop, at most m_maxParallel at a time. The first failure
// or cancellation of a sub-task stops further starts and is passed down to
// the others as otherTaskCancelled; the composite ends exactly once, with a
// state computed from its sub-tasks.
//
// A subclass's execute builds the sub-tasks with addSubtask (created with the
// composite as parent and their share of it as weight), sets the state to
// RUNNING and calls startSubtasks.
class ComposedTaskSpecification : public TaskSpecification
{
    Q_OBJECT

public:
    ComposedTaskSpecification(int maxParallel, qreal weight, QObject *parent);
    ~ComposedTaskSpecification() override;

    void reset() override;
    void getDownloadProgress(quint64 &downloadDone, quint64 &downloadTotal, quint64 &speed,
                             bool &downloading) override;
    void cancel() override;
    void handleOtherTaskCancelled(TaskSpecification *other) override;

    // FINISHED, FAILED, CANCELED or RUNNING, from the sub-tasks' states and
    // the composite's own flags.
    State aggregateState() const;

    const QList<TaskSpecification *> &subtasks() const { return m_subtasks; }
    int maxParallel() const { return m_maxParallel; }

signals:
    void startNextTask();

protected:
    // Ends the composite from aggregateState(). Overrides that have work to
    // do after the last sub-task call this version at their end.
    virtual void subtasksDone();
    virtual void connectSubtask(TaskSpecification *task);

    void addSubtask(TaskSpecification *task);
    void startSubtasks();
    // Disconnects every sub-task from the composite, releases it with
    // deleteLater and empties the lists; the two flags stay as they are.
    void clearSubtasks();
    // For a subclass whose execute builds new sub-tasks: clears the sub-tasks
    // and both flags, which left set would keep the new ones from starting.
    void clearForNewRound();

    QList<TaskSpecification *> m_subtasks;
    QList<TaskSpecification *> m_pending;
    QList<TaskSpecification *> m_running;
    QList<TaskSpecification *> m_done;
    int m_maxParallel;
    bool m_subtaskCanceled;
    bool m_subtasksDoneCalled;

private slots:
    void onStartNextTask();
    void onUpdateProgress(double doneFrac);
    void onSubTaskFinished(TaskSpecification *task);
    void onSubTaskCanceled(TaskSpecification *task);

private:
    double subtaskProgressSum() const;
};
