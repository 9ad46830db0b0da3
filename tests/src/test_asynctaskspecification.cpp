/*
 * Tests ASyncTaskSpecification with a fake worker. FakeAsyncTask makes a new FakeFunc on each
 * execute, and both share a Job that scripts the worker's result, messages, progress and gate, and
 * records where the worker ran and where it was deleted. The tests check that worker reports reach
 * the GUI thread in order before the end signal, that progress is scaled by the task's weight, and
 * what cancel, reset and destruction do to a worker that is running or still queued in the global
 * thread pool.
 */
#include "asynctaskspecification.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStringList>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Bounds every wait, so a broken task fails its test instead of hanging it.
constexpr int kWaitMs = 10000;

// What a fake worker does and what it saw; shared between the test, the
// task and the worker on its pool thread.
struct Job {
    // What run returns; the tests expect true to end in finished and false in canceled.
    bool result = true;
    QStringList messages;
    std::vector<double> progress;
    // When set, the job waits (bounded) for the test to release it.
    bool gated = false;
    // Released by the test to let a gated run continue.
    QSemaphore gate;
    // Released as soon as run begins, so the test knows the worker is inside run before it
    // cancels, resets or deletes.
    QSemaphore started;

    // Atomic because the pool thread writes these while the test thread reads them.
    std::atomic<int> runs{0};
    std::atomic<bool> ranOnGuiThread{false};
    std::atomic<bool> jobDone{false};
    std::atomic<bool> deletedOnPoolThread{false};
    std::atomic<int> deletions{0};
};

class FakeFunc : public ASyncFunc
{
public:
    FakeFunc(std::shared_ptr<Job> job, int *sink)
        : m_job(std::move(job))
        , m_sink(sink)
    {
    }
    ~FakeFunc() override
    {
        // Compares against the application's thread, which is the GUI thread the tests run on.
        m_job->deletedOnPoolThread = QThread::currentThread() != QCoreApplication::instance()->thread();
        ++m_job->deletions;
    }

    bool run() override
    {
        ++m_job->runs;
        m_job->ranOnGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        m_job->started.release();
        // The wait is bounded: if nobody releases the gate, run gives up with false rather than
        // blocking the pool forever.
        if (m_job->gated && !m_job->gate.tryAcquire(1, kWaitMs))
            return false;
        for (const QString &m : m_job->messages)
            emit message(m);
        for (double p : m_job->progress)
            emit progress(p);
        // When handsWorkerItsMemory is set, m_sink points at the task's resultsSeen. Writing it
        // last means a task freed too early turns this into a write to freed memory.
        if (m_sink)
            *m_sink += 1; // memory of the task, written at the very end of the job
        m_job->jobDone = true;
        return m_job->result;
    }

private:
    std::shared_ptr<Job> m_job;
    int *m_sink;
};

class FakeAsyncTask : public ASyncTaskSpecification
{
public:
    FakeAsyncTask(std::shared_ptr<Job> job, qreal weight, QObject *parent = nullptr)
        : ASyncTaskSpecification(parent, weight)
        , m_job(std::move(job))
    {
    }
    ~FakeAsyncTask() override
    {
        // The worker writes into m_resultsSeen: wait before it goes.
        waitForWorkers();
    }

    std::vector<bool> results;
    int resultsSeen = 0;
    bool handsWorkerItsMemory = false;

protected:
    // Called once per execute; EveryExecuteMakesANewWorker sees two runs and two deletions after
    // two executes.
    ASyncFunc *createFunc() override { return new FakeFunc(m_job, handsWorkerItsMemory ? &resultsSeen : nullptr); }
    // Records each result and then calls the base, so the base still handles the result and the
    // test can see late results too.
    void handleRunResult(bool res) override
    {
        results.push_back(res);
        ASyncTaskSpecification::handleRunResult(res);
    }

private:
    std::shared_ptr<Job> m_job;
};

// Records the task's signals in order, with the thread they arrive on.
struct SignalLog {
    QStringList lines;
    bool allOnGuiThread = true;

    void attach(TaskSpecification *task, QObject *context)
    {
        auto note = [this](const QString &line) {
            if (QThread::currentThread() != QCoreApplication::instance()->thread())
                allOnGuiThread = false;
            lines << line;
        };
        // Each connection has context as its receiver, so the lambda runs on context's thread.
        // allOnGuiThread then shows whether the task hands its signals to the GUI thread.
        QObject::connect(task, &TaskSpecification::message, context, [note](const QString &m) { note("message " + m); });
        QObject::connect(task, &TaskSpecification::updateProgress, context,
                         [note](double p) { note(QStringLiteral("progress %1").arg(p)); });
        QObject::connect(task, &TaskSpecification::finished, context,
                         [note](TaskSpecification *) { note("finished"); });
        QObject::connect(task, &TaskSpecification::canceled, context,
                         [note](TaskSpecification *t) { note(QStringLiteral("canceled %1").arg(t->state())); });
    }
};

class AsyncTask : public ::testing::Test
{
protected:
    // Waits for pool threads left over from a test, so a worker cannot outlive its Job or run into
    // the next test.
    void TearDown() override { QThreadPool::globalInstance()->waitForDone(kWaitMs); }
};

struct ResultCase {
    const char *name;
    bool result;
    TaskSpecification::State state;
    QStringList expectedSignals;
    double progress;
};

class AsyncTaskResult : public AsyncTask, public ::testing::WithParamInterface<ResultCase>
{
};

TEST_P(AsyncTaskResult, WorkerReportsArriveOnTheGuiThreadInOrderBeforeTheEnd)
{
    auto job = std::make_shared<Job>();
    job->result = GetParam().result;
    job->messages = QStringList{"one", "two", "three"};
    job->progress = {0.25, 0.5};
    QObject context;
    FakeAsyncTask task(job, 0.4);
    SignalLog log;
    log.attach(&task, &context);
    // Spies on finished or canceled, whichever the result should produce.
    QSignalSpy ended(&task, GetParam().result ? &TaskSpecification::finished : &TaskSpecification::canceled);

    task.execute();
    // execute returns while the worker is still busy on the pool thread.
    EXPECT_EQ(task.state(), TaskSpecification::RUNNING);
    // The first check covers an end signal that was already delivered before wait was called.
    ASSERT_TRUE(ended.count() > 0 || ended.wait(kWaitMs));

    EXPECT_EQ(log.lines, GetParam().expectedSignals);
    EXPECT_TRUE(log.allOnGuiThread);
    EXPECT_EQ(task.state(), GetParam().state);
    EXPECT_DOUBLE_EQ(task.progress(), GetParam().progress);
    EXPECT_EQ(job->runs, 1);
    EXPECT_FALSE(job->ranOnGuiThread);
    // The pool deletes the worker right after the job, on its own thread.
    QThreadPool::globalInstance()->waitForDone(kWaitMs);
    EXPECT_EQ(job->deletions, 1);
    EXPECT_TRUE(job->deletedOnPoolThread);
}

// Progress is scaled by weight 0.4, so the reports 0.25 and 0.5 become 0.1 and 0.2. Success adds
// the full weight (0.4); failure keeps 0.2 and emits canceled with the task's state printed as a
// number.
INSTANTIATE_TEST_SUITE_P(
    , AsyncTaskResult,
    ::testing::Values(ResultCase{"success_finishes_at_weight",
                                 true,
                                 TaskSpecification::FINISHED,
                                 {"message one", "message two", "message three", "progress 0.1", "progress 0.2",
                                  "progress 0.4", "finished"},
                                 0.4},
                      ResultCase{"failure_keeps_last_progress",
                                 false,
                                 TaskSpecification::FAILED,
                                 {"message one", "message two", "message three", "progress 0.1", "progress 0.2",
                                  "canceled 3"},
                                 0.2}),
    [](const ::testing::TestParamInfo<ResultCase> &info) { return std::string(info.param.name); });

TEST_F(AsyncTask, CancelDoesNotInterruptTheWorkerNorChangeItsResult)
{
    auto job = std::make_shared<Job>();
    job->gated = true;
    FakeAsyncTask task(job, 1.0);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    task.execute();
    ASSERT_TRUE(job->started.tryAcquire(1, kWaitMs));
    // The worker is known to be inside run, so cancel can only set a request here.
    task.cancel();
    EXPECT_TRUE(task.cancelRequested());
    // The task stays RUNNING until the worker returns, and the worker's true result still ends in
    // finished.
    EXPECT_EQ(task.state(), TaskSpecification::RUNNING);
    job->gate.release();
    ASSERT_TRUE(finished.wait(kWaitMs));
    EXPECT_EQ(task.state(), TaskSpecification::FINISHED);
}

TEST_F(AsyncTask, ResetWaitsForTheWorkerAndItsLateResultChangesNothing)
{
    auto job = std::make_shared<Job>();
    job->gated = true;
    job->messages = QStringList{"late"};
    FakeAsyncTask task(job, 1.0);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    ASSERT_TRUE(job->started.tryAcquire(1, kWaitMs));

    // The GUI thread blocks in reset, so the worker is let go from elsewhere.
    std::thread releaser([&job] { job->gate.release(); });
    // reset blocks until the worker returns. Without releaser the gate would only give way after
    // kWaitMs, with run returning false.
    task.reset();
    releaser.join();
    EXPECT_TRUE(job->jobDone);
    EXPECT_EQ(task.state(), TaskSpecification::IDLE);

    // The result was posted before reset returned; one pass delivers it.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(messages.count(), 1);
    EXPECT_EQ(task.results, std::vector<bool>{true});
    EXPECT_EQ(task.state(), TaskSpecification::IDLE);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(canceled.count(), 0);
    EXPECT_EQ(task.progress(), 0.0);
}

TEST_F(AsyncTask, EveryExecuteMakesANewWorker)
{
    auto job = std::make_shared<Job>();
    job->result = false;
    FakeAsyncTask task(job, 1.0);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    task.execute();
    ASSERT_TRUE(canceled.wait(kWaitMs));
    // Returns the failed task to a state in which it can be executed again.
    task.reset();
    job->result = true;
    QSignalSpy finished(&task, &TaskSpecification::finished);
    task.execute();
    ASSERT_TRUE(finished.wait(kWaitMs));
    QThreadPool::globalInstance()->waitForDone(kWaitMs);
    EXPECT_EQ(job->runs, 2);
    EXPECT_EQ(job->deletions, 2);
}

TEST_F(AsyncTask, DestroyingTheTaskWaitsForItsRunningWorker)
{
    auto job = std::make_shared<Job>();
    job->gated = true;
    auto *task = new FakeAsyncTask(job, 1.0);
    task->handsWorkerItsMemory = true;
    task->execute();
    ASSERT_TRUE(job->started.tryAcquire(1, kWaitMs));
    std::thread releaser([&job] { job->gate.release(); });
    // Without the wait the worker would write into freed memory.
    delete task;
    releaser.join();
    EXPECT_TRUE(job->jobDone);
    EXPECT_EQ(job->deletions, 1);
    // Delivers whatever is still posted before the test ends.
    QCoreApplication::sendPostedEvents();
}

TEST_F(AsyncTask, DestroyingTheTaskWithdrawsAWorkerThatHasNotStarted)
{
    QThreadPool *pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    // One pool thread, held by the gated busy task, keeps the next worker queued instead of
    // running.
    pool->setMaxThreadCount(1);
    auto blocker = std::make_shared<Job>();
    blocker->gated = true;
    FakeAsyncTask busy(blocker, 1.0);
    busy.execute();
    ASSERT_TRUE(blocker->started.tryAcquire(1, kWaitMs));

    auto job = std::make_shared<Job>();
    auto *task = new FakeAsyncTask(job, 1.0);
    task->handsWorkerItsMemory = true;
    task->execute();
    // The worker is still in the queue, so destruction has to take it out of the pool rather than
    // wait for it.
    delete task;
    EXPECT_EQ(job->deletions, 1) << "the queued worker is deleted with its task";

    blocker->gate.release();
    pool->waitForDone(kWaitMs);
    // Restores the pool's thread count for the following tests.
    pool->setMaxThreadCount(threads);
    // The withdrawn worker never ran, even after the pool was freed.
    EXPECT_EQ(job->runs, 0);
}

} // namespace
