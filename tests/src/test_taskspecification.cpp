#include "taskspecification.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

// A leaf that lets the test drive the protected completion operations.
class ProbeTask : public TaskSpecification
{
public:
    explicit ProbeTask(qreal weight, QObject *parent = nullptr)
        : TaskSpecification(parent, weight)
    {
    }

    void execute() override { setState(RUNNING); }
    void handleOtherTaskCancelled(TaskSpecification *) override { ++newsHandled; }

    void report(qreal fraction) { setProgress(fraction); }
    void finish() { setFinished(); }
    void fail() { setFailed(); }
    void abort() { setCanceled(); }
    void force(State s) { setState(s); }
    void changeWeight(qreal w) { setWeight(w); }

    int newsHandled = 0;
};

// Records every signal of a task as one line, so that order is visible.
QStringList *recordSignals(TaskSpecification *task, QObject *context)
{
    auto *log = new QStringList;
    QObject::connect(context, &QObject::destroyed, [log] { delete log; });
    QObject::connect(task, &TaskSpecification::finished, context, [log, task](TaskSpecification *t) {
        log->append(QStringLiteral("finished state=%1 self=%2").arg(task->state()).arg(t == task));
    });
    QObject::connect(task, &TaskSpecification::canceled, context, [log, task](TaskSpecification *t) {
        log->append(QStringLiteral("canceled state=%1 self=%2").arg(task->state()).arg(t == task));
    });
    QObject::connect(task, &TaskSpecification::updateProgress, context, [log, task](double p) {
        log->append(QStringLiteral("progress %1 state=%2").arg(p).arg(task->state()));
    });
    QObject::connect(task, &TaskSpecification::message, context,
                     [log](const QString &m) { log->append(QStringLiteral("message ") + m); });
    QObject::connect(task, &TaskSpecification::error, context,
                     [log](const QString &m) { log->append(QStringLiteral("error ") + m); });
    QObject::connect(task, &TaskSpecification::otherTaskCancelled, context,
                     [log](TaskSpecification *) { log->append(QStringLiteral("otherTaskCancelled")); });
    return log;
}

TEST(TaskSpecification, StartsIdleAndEmitsNothingOnConstruction)
{
    ProbeTask task(0.25);
    EXPECT_EQ(task.state(), TaskSpecification::IDLE);
    EXPECT_EQ(task.progress(), 0.0);
    EXPECT_EQ(task.weight(), 0.25);
    EXPECT_FALSE(task.cancelRequested());
}

TEST(TaskSpecification, FinishSetsStateThenWeightedProgressThenFinished)
{
    QObject context;
    ProbeTask task(0.4);
    QStringList *log = recordSignals(&task, &context);
    task.execute();
    task.finish();

    // The progress receiver already sees FINISHED; the progress is the weight.
    EXPECT_EQ(*log, QStringList({"progress 0.4 state=2", "finished state=2 self=1"}));
    EXPECT_DOUBLE_EQ(task.progress(), 0.4);
    EXPECT_EQ(task.state(), TaskSpecification::FINISHED);
}

struct EndCase {
    const char *name;
    void (ProbeTask::*end)();
    TaskSpecification::State state;
};

class TaskEnding : public ::testing::TestWithParam<EndCase>
{
};

TEST_P(TaskEnding, FailureAndCancellationKeepProgressAndEmitCanceled)
{
    QObject context;
    ProbeTask task(0.5);
    task.execute();
    task.report(0.6);
    QStringList *log = recordSignals(&task, &context);
    (task.*GetParam().end)();

    EXPECT_EQ(task.state(), GetParam().state);
    EXPECT_DOUBLE_EQ(task.progress(), 0.3);
    EXPECT_EQ(*log, QStringList({QStringLiteral("canceled state=%1 self=1").arg(GetParam().state)}));
}

INSTANTIATE_TEST_SUITE_P(, TaskEnding,
                         ::testing::Values(EndCase{"failed", &ProbeTask::fail, TaskSpecification::FAILED},
                                           EndCase{"canceled", &ProbeTask::abort, TaskSpecification::CANCELED}),
                         [](const ::testing::TestParamInfo<EndCase> &info) { return std::string(info.param.name); });

TEST(TaskSpecification, ResetReturnsToIdleWithZeroProgressAndClearedFlag)
{
    QObject context;
    ProbeTask task(0.7);
    task.execute();
    task.cancel();
    task.finish();
    QStringList *log = recordSignals(&task, &context);
    task.reset();

    EXPECT_EQ(*log, QStringList({"progress 0 state=0"}));
    EXPECT_EQ(task.state(), TaskSpecification::IDLE);
    EXPECT_EQ(task.progress(), 0.0);
    EXPECT_FALSE(task.cancelRequested());
}

TEST(TaskSpecification, CancelOnlySetsTheFlag)
{
    QObject context;
    ProbeTask task(1.0);
    task.execute();
    task.report(0.5);
    QStringList *log = recordSignals(&task, &context);
    task.cancel();

    EXPECT_TRUE(log->isEmpty());
    EXPECT_TRUE(task.cancelRequested());
    EXPECT_EQ(task.state(), TaskSpecification::RUNNING);
    EXPECT_DOUBLE_EQ(task.progress(), 0.5);
}

TEST(TaskSpecification, SetWeightAppliesToLaterProgressOnly)
{
    QObject context;
    ProbeTask task(1.0);
    task.report(0.5);
    QStringList *log = recordSignals(&task, &context);
    task.changeWeight(0.2);
    EXPECT_TRUE(log->isEmpty());
    EXPECT_DOUBLE_EQ(task.progress(), 0.5);
    task.report(0.5);
    EXPECT_DOUBLE_EQ(task.progress(), 0.1);
}

TEST(TaskSpecification, BaseDownloadProgressOverwritesAllFigures)
{
    ProbeTask task(1.0);
    quint64 done = 11, total = 22, speed = 33;
    bool downloading = true;
    task.getDownloadProgress(done, total, speed, downloading);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(speed, 0u);
    EXPECT_FALSE(downloading);
}

struct NewsCase {
    const char *name;
    TaskSpecification::State state;
    bool fromSelf;
    bool handled;
};

class OtherTaskNews : public ::testing::TestWithParam<NewsCase>
{
};

TEST_P(OtherTaskNews, OnlyARunningTaskHearsOfAnotherTask)
{
    ProbeTask task(1.0);
    ProbeTask other(1.0);
    task.force(GetParam().state);
    TaskSpecification *sender = GetParam().fromSelf ? &task : &other;
    // The slot is reached the way a composite reaches it: by its signature.
    ASSERT_TRUE(QMetaObject::invokeMethod(&task, "onOtherTaskCancelled", Q_ARG(TaskSpecification *, sender)));
    EXPECT_EQ(task.newsHandled, GetParam().handled ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    , OtherTaskNews,
    ::testing::Values(NewsCase{"running_other", TaskSpecification::RUNNING, false, true},
                      NewsCase{"running_self", TaskSpecification::RUNNING, true, false},
                      NewsCase{"idle", TaskSpecification::IDLE, false, false},
                      NewsCase{"finished", TaskSpecification::FINISHED, false, false},
                      NewsCase{"failed", TaskSpecification::FAILED, false, false},
                      NewsCase{"canceled", TaskSpecification::CANCELED, false, false}),
    [](const ::testing::TestParamInfo<NewsCase> &info) { return std::string(info.param.name); });

TEST(TaskSpecification, TaskSignalsConnectByTextAndQueue)
{
    ProbeTask task(0.5);
    ProbeTask listener(1.0);
    listener.force(TaskSpecification::RUNNING);
    // Callers write the progress signature both with qreal and with double.
    QObject receiver;
    EXPECT_TRUE(QObject::connect(&task, SIGNAL(updateProgress(qreal)), &receiver, SLOT(deleteLater())));
    EXPECT_TRUE(QObject::connect(&task, SIGNAL(updateProgress(double)), &receiver, SLOT(deleteLater())));
    QObject::disconnect(&task, nullptr, &receiver, nullptr);

    // A task pointer travels through a queued connection.
    ASSERT_TRUE(QObject::connect(&task, SIGNAL(canceled(TaskSpecification*)), &listener,
                                 SLOT(onOtherTaskCancelled(TaskSpecification*)), Qt::QueuedConnection));
    task.fail();
    EXPECT_EQ(listener.newsHandled, 0);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(listener.newsHandled, 1);
}

} // namespace
