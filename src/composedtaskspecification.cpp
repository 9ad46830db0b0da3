/*
 * Runs a list of sub-tasks with at most maxParallel executing at once, moving each from pending to
 * running to done. Every start goes through the queued startNextTask signal, and each finished
 * sub-task frees its slot by emitting it again. The first canceled sub-task broadcasts
 * otherTaskCancelled to all the others. Once nothing runs and nothing more will start,
 * subtasksDone turns aggregateState into the composite's own end state. Progress is the sum of the
 * sub-tasks' progress.
 */
#include "composedtaskspecification.h"

#include <QtGlobal>

#include <algorithm>

ComposedTaskSpecification::ComposedTaskSpecification(int maxParallel, qreal weight, QObject *parent)
    : TaskSpecification(parent, weight)
    , m_maxParallel(maxParallel)
    , m_subtaskCanceled(false)
    , m_subtasksDoneCalled(false)
{
    // Each start is an event of its own, so that a chain of completions never
    // nests one sub-task's execute inside another's completion.
    connect(this, SIGNAL(startNextTask()), this, SLOT(onStartNextTask()), Qt::QueuedConnection);
}

ComposedTaskSpecification::~ComposedTaskSpecification()
{
    clearSubtasks();
}

void ComposedTaskSpecification::addSubtask(TaskSpecification *task)
{
    m_subtasks.append(task);
    m_pending.append(task);
    connectSubtask(task);
    setProgress(subtaskProgressSum());
}

void ComposedTaskSpecification::connectSubtask(TaskSpecification *task)
{
    connect(task, SIGNAL(finished(TaskSpecification*)), this, SLOT(onSubTaskFinished(TaskSpecification*)));
    connect(task, SIGNAL(canceled(TaskSpecification*)), this, SLOT(onSubTaskCanceled(TaskSpecification*)));
    connect(task, SIGNAL(error(QString)), this, SIGNAL(error(QString)));
    connect(task, SIGNAL(updateProgress(double)), this, SLOT(onUpdateProgress(double)));
    connect(task, SIGNAL(message(QString)), this, SIGNAL(message(QString)));
    connect(this, SIGNAL(otherTaskCancelled(TaskSpecification*)), task,
            SLOT(onOtherTaskCancelled(TaskSpecification*)));
}

void ComposedTaskSpecification::startSubtasks()
{
    m_State = RUNNING;
    // Example: five pending tasks with maxParallel 2 queue two start events, and each finish
    // queues one more, so no more than two run at once. With nothing pending, or maxParallel at
    // most zero, the composite ends at once.
    const int n = std::min(m_pending.size(), m_maxParallel);
    if (n <= 0) {
        subtasksDone();
        return;
    }
    for (int i = 0; i < n; ++i)
        emit startNextTask();
}

void ComposedTaskSpecification::onStartNextTask()
{
    // A start event that finds nothing to start ends the composite only once the last running task
    // is gone, and the flag lets just one such event do it. While others still run, it simply
    // returns.
    if (m_pending.isEmpty() || m_subtaskCanceled || m_cancelRequested) {
        if (m_running.isEmpty() && !m_subtasksDoneCalled) {
            m_subtasksDoneCalled = true;
            subtasksDone();
        }
        return;
    }
    TaskSpecification *task = m_pending.takeFirst();
    m_running.append(task);
    task->execute();
}

void ComposedTaskSpecification::onUpdateProgress(double doneFrac)
{
    Q_UNUSED(doneFrac);
    setProgress(subtaskProgressSum());
}

void ComposedTaskSpecification::onSubTaskFinished(TaskSpecification *task)
{
    m_running.removeOne(task);
    m_done.append(task);
    emit startNextTask();
}

void ComposedTaskSpecification::onSubTaskCanceled(TaskSpecification *task)
{
    // A canceled task frees no slot for a new start; instead the composite ends as soon as its
    // running list is empty.
    m_running.removeOne(task);
    m_done.append(task);
    if (!m_subtaskCanceled) {
        m_subtaskCanceled = true;
        // Running sub-tasks may end inside this emission and re-enter here;
        // the two flags keep the news and the ending to one each.
        emit otherTaskCancelled(task);
    }
    if (m_running.isEmpty() && !m_subtasksDoneCalled) {
        m_subtasksDoneCalled = true;
        subtasksDone();
    }
}

void ComposedTaskSpecification::subtasksDone()
{
    switch (aggregateState()) {
    case FINISHED:
        setFinished();
        break;
    case CANCELED:
        setCanceled();
        break;
    default:
        setFailed();
        break;
    }
}

TaskSpecification::State ComposedTaskSpecification::aggregateState() const
{
    if (m_subtasks.isEmpty())
        return FINISHED;
    bool anyCanceled = false;
    bool allFinished = true;
    // Any FAILED sub-task decides the result at once; otherwise a CANCELED one outweighs tasks
    // that never ran. Example: with one CANCELED and two never-started sub-tasks the result is
    // CANCELED, and with all three FINISHED it is FINISHED.
    for (const TaskSpecification *task : m_subtasks) {
        switch (task->state()) {
        case FAILED:
            return FAILED;
        case CANCELED:
            anyCanceled = true;
            allFinished = false;
            break;
        case FINISHED:
            break;
        default:
            allFinished = false;
            break;
        }
    }
    if (anyCanceled)
        return CANCELED;
    if (allFinished)
        return FINISHED;
    // If no sub-task reached a final state, the composite's own cancel request makes the result
    // CANCELED, and a sub-task's cancellation makes it FAILED. subtasksDone turns a remaining
    // RUNNING into failure as well.
    if (m_cancelRequested)
        return CANCELED;
    if (m_subtaskCanceled)
        return FAILED;
    return RUNNING;
}

void ComposedTaskSpecification::clearSubtasks()
{
    // Sub-tasks may be cleared from inside one of their own signals, so they
    // are never destroyed on the spot.
    const QList<TaskSpecification *> tasks = m_subtasks;
    for (TaskSpecification *task : tasks) {
        QObject::disconnect(task, nullptr, this, nullptr);
        // A released task must not hear of later failures of the new ones.
        QObject::disconnect(this, nullptr, task, nullptr);
        task->deleteLater();
    }
    m_subtasks.clear();
    m_pending.clear();
    m_running.clear();
    m_done.clear();
}

void ComposedTaskSpecification::clearForNewRound()
{
    // Unlike reset, this drops the sub-tasks. It also clears both flags, so the next round can be
    // cancelled and can end once more.
    clearSubtasks();
    m_subtaskCanceled = false;
    m_subtasksDoneCalled = false;
}

void ComposedTaskSpecification::reset()
{
    const QList<TaskSpecification *> tasks = m_subtasks;
    for (TaskSpecification *task : tasks)
        task->reset();
    // All sub-tasks become pending again in their original order, each already reset above.
    m_pending = m_subtasks;
    m_running.clear();
    m_done.clear();
    m_subtaskCanceled = false;
    m_subtasksDoneCalled = false;
    TaskSpecification::reset();
}

void ComposedTaskSpecification::cancel()
{
    // The base cancel runs first, and only a composite that is still RUNNING afterwards passes the
    // cancel on to its sub-tasks.
    TaskSpecification::cancel();
    if (m_State != RUNNING)
        return;
    // Cancelling one sub-task can end it, end the composite and reach a
    // subclass that clears its sub-tasks, all before the next iteration; so
    // the walk goes over a copy and skips tasks that were released meanwhile.
    const QList<TaskSpecification *> tasks = m_subtasks;
    for (TaskSpecification *task : tasks) {
        if (m_subtasks.contains(task))
            task->cancel();
    }
}

void ComposedTaskSpecification::handleOtherTaskCancelled(TaskSpecification *other)
{
    emit otherTaskCancelled(other);
}

void ComposedTaskSpecification::getDownloadProgress(quint64 &downloadDone, quint64 &downloadTotal,
                                                    quint64 &speed, bool &downloading)
{
    // The counters are added to, not zeroed, so the caller must start them at zero; only the
    // downloading flag is set here.
    downloading = false;
    for (TaskSpecification *task : m_subtasks) {
        quint64 done = 0;
        quint64 total = 0;
        quint64 taskSpeed = 0;
        bool taskDownloading = false;
        task->getDownloadProgress(done, total, taskSpeed, taskDownloading);
        if (taskDownloading)
            downloading = true;
        speed += taskSpeed;
        // A task with no known total still adds its speed but none of its bytes. Example: tasks
        // reporting 50 of 100 and 30 of 0 give 50 of 100.
        if (total != 0) {
            downloadDone += done;
            downloadTotal += total;
        }
    }
}

double ComposedTaskSpecification::subtaskProgressSum() const
{
    double sum = 0.0;
    for (const TaskSpecification *task : m_subtasks)
        sum += task->progress();
    return sum;
}
