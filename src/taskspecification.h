#pragma once

#include <QObject>
#include <QString>

// One unit of update work. Tasks form a tree: composites own and start their
// sub-tasks, leaves work on the GUI thread or hand a job to the thread pool.
// Everything a parent or the engine learns about a task arrives through the
// signals below; the state tells a failure from a cancellation.
class TaskSpecification : public QObject
{
    Q_OBJECT

public:
    enum State {
        IDLE = 0,
        RUNNING = 1,
        FINISHED = 2,
        FAILED = 3,
        CANCELED = 4,
    };

    TaskSpecification(QObject *parent, qreal weight);

    // Starts the task; it ends through setFinished, setFailed or
    // setCanceled, either before this returns or later.
    virtual void execute() = 0;
    // Back to IDLE, so that the task can be executed again.
    virtual void reset();
    // Transfer figures: bytes received, bytes expected (0 when unknown),
    // bytes since the previous call, and whether a transfer is active.
    virtual void getDownloadProgress(quint64 &downloadDone, quint64 &downloadTotal, quint64 &speed,
                                     bool &downloading);
    // Asks the task to stop; a task notices the request where it can.
    virtual void cancel();
    // Another task of the tree failed or was cancelled while this one runs.
    virtual void handleOtherTaskCancelled(TaskSpecification *other);

    State state() const { return static_cast<State>(m_State); }
    qreal weight() const { return m_weight; }
    // Completed fraction times the weight.
    qreal progress() const { return m_progress; }
    bool cancelRequested() const { return m_cancelRequested; }

signals:
    void finished(TaskSpecification *task);
    // Emitted for failures and cancellations alike; see state().
    void canceled(TaskSpecification *task);
    void error(QString errorMessage);
    void updateProgress(double doneFrac);
    void message(QString message);
    void otherTaskCancelled(TaskSpecification *other);

protected slots:
    void onOtherTaskCancelled(TaskSpecification *other);

protected:
    void setState(State state) { m_State = state; }
    void setProgress(qreal doneFrac);
    void setFinished();
    void setFailed();
    void setCanceled();
    void setWeight(qreal weight) { m_weight = weight; }

    bool m_cancelRequested;
    double m_weight;
    double m_progress;
    int m_State;
};

Q_DECLARE_METATYPE(TaskSpecification *)
