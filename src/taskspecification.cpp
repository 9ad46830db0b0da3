/*
 * Base task behaviour: state, weight-scaled progress, the cancel flag and the ending signals. Each
 * of setFinished, setFailed and setCanceled sets the state before it emits. Failure and
 * cancellation share the canceled signal.
 */
#include "taskspecification.h"

#include <QMetaType>

namespace {

// The function-local static registers the type only once, at the first task's construction.
void registerTaskPointerType()
{
    // Signals carrying a task are connected by signature and may be queued.
    static const int id = qRegisterMetaType<TaskSpecification *>("TaskSpecification*");
    Q_UNUSED(id);
}

} // namespace

TaskSpecification::TaskSpecification(QObject *parent, qreal weight)
    : QObject(parent)
    , m_cancelRequested(false)
    , m_weight(weight)
    , m_progress(0.0)
    , m_State(IDLE)
{
    registerTaskPointerType();
}

void TaskSpecification::reset()
{
    // Clearing the request keeps a re-executed task from stopping at once.
    m_cancelRequested = false;
    m_State = IDLE;
    setProgress(0.0);
}

void TaskSpecification::getDownloadProgress(quint64 &downloadDone, quint64 &downloadTotal, quint64 &speed,
                                            bool &downloading)
{
    // A task that does not override this reports no transfer.
    downloadDone = 0;
    downloadTotal = 0;
    speed = 0;
    downloading = false;
}

void TaskSpecification::cancel()
{
    m_cancelRequested = true;
}

void TaskSpecification::handleOtherTaskCancelled(TaskSpecification *other)
{
    Q_UNUSED(other);
}

void TaskSpecification::onOtherTaskCancelled(TaskSpecification *other)
{
    // A task ignores its own cancellation, and reacts only while it is running.
    if (other == this || m_State != RUNNING)
        return;
    handleOtherTaskCancelled(other);
}

void TaskSpecification::setProgress(qreal doneFrac)
{
    // For example, 0.5 done with weight 0.2 reports 0.1.
    m_progress = doneFrac * m_weight;
    emit updateProgress(m_progress);
}

void TaskSpecification::setFinished()
{
    // The state comes first, so that a receiver of the progress signal
    // already sees the task as finished.
    m_State = FINISHED;
    setProgress(1.0);
    emit finished(this);
}

void TaskSpecification::setFailed()
{
    // Receivers tell this apart from a cancellation by state(), which is already FAILED.
    m_State = FAILED;
    emit canceled(this);
}

void TaskSpecification::setCanceled()
{
    m_State = CANCELED;
    emit canceled(this);
}
