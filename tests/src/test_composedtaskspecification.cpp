/*
 * Tests a composite task that starts its sub-tasks from the Qt event loop, using fakes that record
 * each start and cancel in a Journal reached through a global pointer. FakeLeaf ends inside
 * execute, in a queued call, or when the test calls end. FakeComposite builds its sub-tasks
 * through a test-given function on its first execute and counts its subtasksDone calls. The
 * ComposedTask fixture points g_journal at its own Journal and drives the loop one pass at a time,
 * so each test can check what started in which turn. Parameterized suites cover tree shapes,
 * cancels and the aggregate-state rules.
 */
#include "composedtaskspecification.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

namespace {

// What the fakes saw, shared by all tasks of one test.
struct Journal {
    // Raised by the fixture's turn() before each pass, so a start records the pass it happened in;
    // starts made directly by a test's execute call carry 0.
    int turn = 0;  // event-loop turn being processed
    // Every fake execute raises this on entry and lowers it on exit, so a start recorded at depth
    // 2 or more happened inside another task's execute, including a leaf ending inside its own
    // execute.
    int depth = 0; // how many execute calls are on the stack, the starting one included
    struct Start {
        QString name;
        QObject *parent;
        int turn;
        int depth;
        // Sub-tasks of the parent in RUNNING state when noted. A leaf sets itself RUNNING before
        // noteStart and so counts itself; a composite is noted before its own setState and does
        // not.
        int runningSiblings;
        // The parent composite's maxParallel, or 0 when the parent is not a
        // ComposedTaskSpecification, as for the root; checks skip records with 0.
        int limit;
    };
    // In execute order across every level of the tree, composites included.
    std::vector<Start> starts;
    // Names of leaves whose cancel was called, in call order, whether or not they were running.
    QStringList cancels;

    QStringList startNames() const
    {
        QStringList names;
        for (const auto &s : starts)
            names << s.name;
        return names;
    }
    // Returns the turn of the first record with that name, or -1 if none, so names must be unique
    // within a test.
    int startTurn(const QString &name) const
    {
        for (const auto &s : starts)
            if (s.name == name)
                return s.turn;
        return -1;
    }
};

// Set in SetUp and cleared in TearDown; the fakes dereference it unchecked, so they may only run
// inside a ComposedTask test.
Journal *g_journal = nullptr;

void noteStart(TaskSpecification *task)
{
    int running = 0;
    int limit = 0;
    // The cast yields null for a task without a parent or whose parent is not a composite, which
    // leaves running and limit at 0.
    if (auto *parent = qobject_cast<ComposedTaskSpecification *>(task->parent())) {
        limit = parent->maxParallel();
        for (TaskSpecification *sibling : parent->subtasks())
            if (sibling->state() == TaskSpecification::RUNNING)
                ++running;
    }
    g_journal->starts.push_back(
        {task->objectName(), task->parent(), g_journal->turn, g_journal->depth, running, limit});
}

// A leaf that ends inside execute, in a later event-loop turn, or when the
// test says so. `abortsOnNews` makes it behave like a download that gives up
// when another task fails; `cancelEndsAtOnce` like one that aborts on cancel.
class FakeLeaf : public TaskSpecification
{
public:
    // IN_EXECUTE ends before execute returns; NEXT_TURN posts the end to the event queue, so the
    // next sendPostedEvents delivers it; MANUAL waits for the test to call end.
    enum End { IN_EXECUTE, NEXT_TURN, MANUAL };

    // `result` is the state the automatic ending reaches; MANUAL leaves ignore it.
    FakeLeaf(const QString &name, End end, qreal weight, QObject *parent, State result = FINISHED)
        : TaskSpecification(parent, weight)
        , m_end(end)
        , m_result(result)
    {
        setObjectName(name);
    }

    void execute() override
    {
        ++g_journal->depth;
        // RUNNING is set before noteStart so the sibling count in the record includes this leaf.
        setState(RUNNING);
        noteStart(this);
        emit message(QStringLiteral("start ") + objectName());
        // The ending runs while depth is still raised, so anything the parent started from within
        // it would be recorded at depth 2.
        if (m_end == IN_EXECUTE)
            end(m_result);
        else if (m_end == NEXT_TURN)
            QMetaObject::invokeMethod(this, [this] { end(m_result); }, Qt::QueuedConnection);
        --g_journal->depth;
    }

    void cancel() override
    {
        // The base cancel runs first, so cancelRequested is already set when the ending below
        // runs.
        TaskSpecification::cancel();
        g_journal->cancels << objectName();
        // With cancelEndsAtOnce the leaf ends CANCELED inside the call, so its parent sees the
        // ending while its own cancel is still walking its sub-tasks.
        if (cancelEndsAtOnce && state() == RUNNING)
            end(CANCELED);
    }

    void handleOtherTaskCancelled(TaskSpecification *) override
    {
        // Counts every notice of another task's failure; with abortsOnNews the leaf fails inside
        // the notice, which lets tests check that such a follow-on failure sends no further
        // notice.
        ++newsHeard;
        if (abortsOnNews)
            end(FAILED);
    }

    void getDownloadProgress(quint64 &done, quint64 &total, quint64 &speed, bool &downloading) override
    {
        // Overwrites the out-parameters with this leaf's figures; any adding seen in the tests is
        // done by the composite.
        done = figures[0];
        total = figures[1];
        speed = figures[2];
        downloading = figuresDownloading;
    }

    void end(State s)
    {
        // Any state other than FINISHED or FAILED ends the leaf canceled.
        if (s == FINISHED)
            setFinished();
        else if (s == FAILED)
            setFailed();
        else
            setCanceled();
        // Touches the object after its own signal: a sub-task deleted on the
        // spot by a receiver would show up here.
        ++endings;
    }
    // Sets the state directly instead of through setFinished, setFailed or setCanceled; tests use
    // it to lay out sub-task states or to mark a leaf RUNNING without execute.
    void force(State s) { setState(s); }
    void report(qreal fraction) { setProgress(fraction); }

    bool abortsOnNews = false;
    bool cancelEndsAtOnce = false;
    int newsHeard = 0;
    int endings = 0;
    // Read back as done, total and speed, in that order.
    quint64 figures[3] = {0, 0, 0};
    bool figuresDownloading = false;

private:
    End m_end;
    State m_result;
};

// A composite whose sub-tasks are given by the test. They are added on the
// first execute, as concrete composites do, and kept for a re-run after reset.
class FakeComposite : public ComposedTaskSpecification
{
public:
    // The base constructor takes maxParallel, weight and parent in that order, unlike this one's
    // name-first order.
    FakeComposite(const QString &name, int maxParallel, qreal weight, QObject *parent = nullptr)
        : ComposedTaskSpecification(maxParallel, weight, parent)
    {
        setObjectName(name);
    }

    // Called by execute only while the sub-task list is empty, so a reset that keeps the sub-tasks
    // reruns the same set.
    std::function<void(FakeComposite *)> build;
    // Runs after the base subtasksDone returns, so a test can act from inside the composite's
    // ending, such as releasing its sub-tasks.
    std::function<void(FakeComposite *)> afterDone;
    // Tests expect exactly one call per run, whatever mix of endings led to it.
    int doneCalls = 0;

    // The start is noted before build, so the composite's record precedes those of its sub-tasks;
    // RUNNING is set only after build, and startSubtasks gets the full list.
    void execute() override
    {
        ++g_journal->depth;
        noteStart(this);
        if (m_subtasks.isEmpty() && build)
            build(this);
        setState(RUNNING);
        startSubtasks();
        --g_journal->depth;
    }

    FakeLeaf *leaf(const QString &name, FakeLeaf::End end, qreal weight, State result = FINISHED)
    {
        // Created as a QObject child so findChild can find it and it is destroyed with the
        // composite, then registered as a sub-task.
        auto *task = new FakeLeaf(name, end, weight, this, result);
        addSubtask(task);
        return task;
    }
    FakeComposite *composite(const QString &name, int maxParallel, qreal weight)
    {
        auto *task = new FakeComposite(name, maxParallel, weight, this);
        addSubtask(task);
        return task;
    }
    // Tests show released sub-tasks leave subtasks(), hear no further notices and are deleted at
    // the next deferred-delete pass.
    void release() { clearSubtasks(); }
    // Writes the base's protected flag directly so tests can set it apart from any real failure.
    void forceFlags(bool subtaskCanceled) { m_subtaskCanceled = subtaskCanceled; }

protected:
    void subtasksDone() override
    {
        // Counted before the base call, so afterDone already sees the new count.
        ++doneCalls;
        ComposedTaskSpecification::subtasksDone();
        if (afterDone)
            afterDone(this);
    }
};

// findChild searches recursively, so a name reaches into nested composites; dynamic_cast gives
// null when the found object is of another type, e.g. child<FakeLeaf> on a composite's name.
template <typename T>
T *child(QObject *root, const char *name)
{
    return dynamic_cast<T *>(root->findChild<QObject *>(QString::fromLatin1(name)));
}

class ComposedTask : public ::testing::Test
{
protected:
    void SetUp() override { g_journal = &journal; }
    void TearDown() override
    {
        // Sub-tasks released during the test are deleted with the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        g_journal = nullptr;
    }

    // Runs event-loop turns until the task has ended, at most `limit` turns.
    bool runUntilEnded(TaskSpecification *task, int limit = 100)
    {
        // The state is checked before each pass, so a task that has already ended costs no turn;
        // false after `limit` passes makes a stuck task fail an ASSERT instead of hanging.
        for (int i = 0; i < limit; ++i) {
            if (task->state() != TaskSpecification::RUNNING && task->state() != TaskSpecification::IDLE)
                return true;
            turn();
        }
        return false;
    }
    void turn()
    {
        // Counted before delivery, so the first turn after execute is turn 1 and starts in it
        // carry 1.
        ++journal.turn;
        // One pass delivers exactly the events posted before it.
        QCoreApplication::sendPostedEvents();
    }

    Journal journal;
};

struct TreeCase {
    const char *name;
    // maxParallel of the root and of the nested composite.
    int rootLimit;
    int innerLimit;
};

class ComposedTaskTree : public ComposedTask, public ::testing::WithParamInterface<TreeCase>
{
};

TEST_P(ComposedTaskTree, EveryCompositeEndsOnceAtItsWeightStartingOnePerTurn)
{
    // Weights: a 0.2, inner 0.5, b 0.3 under the root; c, d, empty and f 0.25 each under inner, so
    // each level's weights sum to 1.
    FakeComposite root("root", GetParam().rootLimit, 1.0);
    const int innerLimit = GetParam().innerLimit;
    root.build = [innerLimit](FakeComposite *c) {
        c->leaf("a", FakeLeaf::IN_EXECUTE, 0.2);
        FakeComposite *inner = c->composite("inner", innerLimit, 0.5);
        inner->build = [](FakeComposite *i) {
            i->leaf("c", FakeLeaf::NEXT_TURN, 0.25);
            i->leaf("d", FakeLeaf::IN_EXECUTE, 0.25);
            i->composite("empty", 1, 0.25);
            i->leaf("f", FakeLeaf::NEXT_TURN, 0.25);
        };
        c->leaf("b", FakeLeaf::NEXT_TURN, 0.3);
    };
    QSignalSpy rootFinished(&root, &TaskSpecification::finished);
    QSignalSpy rootCanceled(&root, &TaskSpecification::canceled);
    QSignalSpy rootProgress(&root, &TaskSpecification::updateProgress);
    QSignalSpy rootMessages(&root, &TaskSpecification::message);

    root.execute();
    // After execute only the root's own record exists: its sub-tasks are added but none is started
    // before the event loop turns.
    ASSERT_TRUE(journal.starts.size() == 1) << "sub-tasks start only from the event loop";
    ASSERT_TRUE(runUntilEnded(&root));

    EXPECT_EQ(rootFinished.count(), 1);
    EXPECT_EQ(rootCanceled.count(), 0);
    EXPECT_EQ(root.state(), TaskSpecification::FINISHED);
    EXPECT_EQ(root.doneCalls, 1);
    EXPECT_DOUBLE_EQ(root.progress(), 1.0);
    EXPECT_DOUBLE_EQ(rootProgress.last().at(0).toDouble(), 1.0);
    // "empty" has no sub-tasks and, as the empty-composite test expects, finishes inside its own
    // start.
    for (const char *name : {"inner", "empty"}) {
        auto *c = child<FakeComposite>(&root, name);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->doneCalls, 1) << name;
        EXPECT_EQ(c->state(), TaskSpecification::FINISHED) << name;
    }
    // Inner's progress equals its own weight, 0.5, once all its sub-tasks finish.
    EXPECT_DOUBLE_EQ(child<FakeComposite>(&root, "inner")->progress(), 0.5);

    // Insertion order within each composite; a composite starts nothing
    // inside another task's execute or completion; the limit holds; and no
    // composite starts more sub-tasks in one turn than its limit.
    std::map<QObject *, QStringList> perParent;
    // Keyed by parent and turn, so it counts how many sub-tasks one composite started within one
    // pass.
    std::map<std::pair<QObject *, int>, int> perTurn;
    for (const auto &s : journal.starts) {
        EXPECT_EQ(s.depth, 1) << "started inside another execute: " << s.name.toStdString();
        // A limit of 0 marks the root, which has no composite parent to check against.
        if (s.limit > 0) {
            EXPECT_LE(s.runningSiblings, s.limit) << s.name.toStdString();
            const int startsThisTurn = ++perTurn[std::make_pair(s.parent, s.turn)];
            EXPECT_LE(startsThisTurn, s.limit) << s.name.toStdString();
        }
        perParent[s.parent] << s.name;
    }
    EXPECT_EQ(perParent[&root], QStringList({"a", "inner", "b"}));
    EXPECT_EQ(perParent[child<FakeComposite>(&root, "inner")], QStringList({"c", "d", "empty", "f"}));

    // Messages rise unchanged to the root, in the order they were sent.
    QStringList messages;
    // Only leaves emit messages; composites pass theirs on, so the expected list keeps only leaf
    // starts, and child<FakeLeaf> is null for "inner", "empty" and the root itself.
    for (const auto &m : rootMessages)
        messages << m.at(0).toString();
    QStringList expected;
    for (const auto &s : journal.starts)
        if (child<FakeLeaf>(&root, s.name.toLatin1().constData()))
            expected << QStringLiteral("start ") + s.name;
    EXPECT_EQ(messages, expected);
}

// Each case is named after its param so failures show which limit pair was used.
INSTANTIATE_TEST_SUITE_P(, ComposedTaskTree,
                         ::testing::Values(TreeCase{"serial", 1, 1}, TreeCase{"parallel", 2, 2},
                                           TreeCase{"serial_root_parallel_inner", 1, 2},
                                           TreeCase{"parallel_root_serial_inner", 2, 1}),
                         [](const ::testing::TestParamInfo<TreeCase> &info) { return std::string(info.param.name); });

TEST_F(ComposedTask, LimitTwoStartsTwoPerTurnAndEachCompletionOneTurnLater)
{
    FakeComposite root("root", 2, 1.0);
    root.build = [](FakeComposite *c) {
        for (const char *name : {"t1", "t2", "t3", "t4", "t5"})
            c->leaf(name, FakeLeaf::MANUAL, 0.2);
    };
    root.execute();
    // Clears the root's own record so startNames lists only leaves.
    journal.starts.clear();
    turn();
    // Turn 1 starts t1 and t2; turn 2 starts nothing because both slots are taken.
    EXPECT_EQ(journal.startNames(), QStringList({"t1", "t2"}));
    turn();
    EXPECT_EQ(journal.startNames().size(), 2);

    // Ending t2 outside the loop frees a slot, but t3 only starts at the next turn.
    child<FakeLeaf>(&root, "t2")->end(TaskSpecification::FINISHED);
    EXPECT_EQ(journal.startNames().size(), 2) << "the next start waits for the event loop";
    turn();
    EXPECT_EQ(journal.startNames(), QStringList({"t1", "t2", "t3"}));

    for (const char *name : {"t1", "t3"})
        child<FakeLeaf>(&root, name)->end(TaskSpecification::FINISHED);
    turn();
    // Two slots free after t1 and t3 end, so t4 and t5 start together in one turn.
    EXPECT_EQ(journal.startNames(), QStringList({"t1", "t2", "t3", "t4", "t5"}));
    for (const char *name : {"t4", "t5"})
        child<FakeLeaf>(&root, name)->end(TaskSpecification::FINISHED);
    // The composite's own ending, like its starts, waits for a later turn after its last sub-tasks
    // end.
    EXPECT_EQ(root.state(), TaskSpecification::RUNNING);
    ASSERT_TRUE(runUntilEnded(&root, 3));
    EXPECT_EQ(root.state(), TaskSpecification::FINISHED);
    EXPECT_EQ(root.doneCalls, 1);
}

TEST_F(ComposedTask, TasksEndingInsideExecuteStartInSuccessiveTurns)
{
    FakeComposite root("root", 2, 1.0);
    root.build = [](FakeComposite *c) {
        for (const char *name : {"t1", "t2", "t3", "t4", "t5"})
            c->leaf(name, FakeLeaf::IN_EXECUTE, 0.2);
    };
    root.execute();
    ASSERT_TRUE(runUntilEnded(&root));
    std::vector<int> turns;
    for (const char *name : {"t1", "t2", "t3", "t4", "t5"})
        turns.push_back(journal.startTurn(name));
    // Trace with limit 2: turn 1 starts t1 and t2, which end inside execute; their freed slots
    // only serve turn 2 (t3, t4); turn 3 starts t5. At most two starts per turn even when tasks
    // end at once.
    EXPECT_EQ(turns, (std::vector<int>{1, 1, 2, 2, 3}));
    EXPECT_EQ(root.doneCalls, 1);
    EXPECT_DOUBLE_EQ(root.progress(), 1.0);
}

TEST_F(ComposedTask, EmptyCompositeFinishesInsideStartAtItsWeight)
{
    FakeComposite root("root", 1, 0.7);
    QSignalSpy finished(&root, &TaskSpecification::finished);
    root.execute();
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(root.state(), TaskSpecification::FINISHED);
    // With no sub-tasks the finished composite's progress is its weight, 0.7.
    EXPECT_DOUBLE_EQ(root.progress(), 0.7);
    turn();
    // A later turn must not send a second finished signal.
    EXPECT_EQ(finished.count(), 1);
}

TEST_F(ComposedTask, FirstFailureStopsStartsAndIsPassedDownOnce)
{
    // Limit 1, so "bad" runs alone in turn 1 and fails inside its execute; b and c are never
    // started.
    FakeComposite root("root", 1, 1.0);
    root.build = [](FakeComposite *c) {
        c->leaf("bad", FakeLeaf::IN_EXECUTE, 0.3, TaskSpecification::FAILED);
        c->leaf("b", FakeLeaf::IN_EXECUTE, 0.3);
        c->leaf("c", FakeLeaf::IN_EXECUTE, 0.4);
    };
    QSignalSpy news(&root, &TaskSpecification::otherTaskCancelled);
    QSignalSpy canceled(&root, &TaskSpecification::canceled);
    QSignalSpy finished(&root, &TaskSpecification::finished);
    root.execute();
    turn();
    // Nothing else runs, so the composite ends in the turn of the failure.
    EXPECT_EQ(root.state(), TaskSpecification::FAILED);
    for (int i = 0; i < 3; ++i)
        turn();
    EXPECT_EQ(journal.startNames(), QStringList({"root", "bad"}));
    // One notice, carrying the failing sub-task itself.
    ASSERT_EQ(news.count(), 1);
    EXPECT_EQ(news.at(0).at(0).value<TaskSpecification *>(), child<TaskSpecification>(&root, "bad"));
    // The test expects a FAILED composite to emit canceled and never finished.
    EXPECT_EQ(canceled.count(), 1);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(root.doneCalls, 1);
}

TEST_F(ComposedTask, RunningSiblingsHearOfTheFailureOnceAndTheCompositeEndsOnce)
{
    // Limit 3 starts bad, d1 and d2 in turn 1 and leaves "late" pending.
    FakeComposite root("root", 3, 1.0);
    FakeLeaf *bad = nullptr;
    FakeLeaf *d1 = nullptr;
    FakeLeaf *d2 = nullptr;
    FakeLeaf *late = nullptr;
    root.build = [&](FakeComposite *c) {
        bad = c->leaf("bad", FakeLeaf::MANUAL, 0.25);
        d1 = c->leaf("d1", FakeLeaf::MANUAL, 0.25);
        d2 = c->leaf("d2", FakeLeaf::MANUAL, 0.25);
        late = c->leaf("late", FakeLeaf::MANUAL, 0.25);
    };
    QSignalSpy news(&root, &TaskSpecification::otherTaskCancelled);
    QSignalSpy canceled(&root, &TaskSpecification::canceled);
    root.execute();
    turn();
    // Set after the start, since abortsOnNews only matters for the notice.
    d1->abortsOnNews = true;
    d2->abortsOnNews = true;

    // Everything checked below happens within this single call: the notice, both follow-on
    // failures and the composite's ending.
    bad->end(TaskSpecification::FAILED);
    // Both downloads gave up inside the news; their failures sent no more.
    EXPECT_EQ(news.count(), 1);
    EXPECT_EQ(d1->newsHeard, 1);
    EXPECT_EQ(d2->newsHeard, 1);
    EXPECT_EQ(bad->newsHeard, 0);
    EXPECT_EQ(d1->state(), TaskSpecification::FAILED);
    EXPECT_EQ(root.state(), TaskSpecification::FAILED);
    EXPECT_EQ(canceled.count(), 1);
    EXPECT_EQ(root.doneCalls, 1);
    for (int i = 0; i < 3; ++i)
        turn();
    EXPECT_EQ(late->state(), TaskSpecification::IDLE);
    EXPECT_EQ(root.doneCalls, 1);
}

TEST_F(ComposedTask, AFailureWaitsForSiblingsThatKeepRunning)
{
    // Limit 2 starts bad and worker; "never" stays pending.
    FakeComposite root("root", 2, 1.0);
    root.build = [](FakeComposite *c) {
        c->leaf("bad", FakeLeaf::MANUAL, 0.3);
        c->leaf("worker", FakeLeaf::MANUAL, 0.3);
        c->leaf("never", FakeLeaf::MANUAL, 0.4);
    };
    root.execute();
    turn();
    child<FakeLeaf>(&root, "bad")->end(TaskSpecification::FAILED);
    turn();
    // The failure stops new starts but the composite stays RUNNING while worker, which heard the
    // notice and does not abort, still runs.
    EXPECT_EQ(root.state(), TaskSpecification::RUNNING);
    EXPECT_EQ(child<FakeLeaf>(&root, "worker")->newsHeard, 1);
    child<FakeLeaf>(&root, "worker")->end(TaskSpecification::FINISHED);
    ASSERT_TRUE(runUntilEnded(&root, 5));
    // Once worker finishes the composite ends FAILED and the pending task never started.
    EXPECT_EQ(root.state(), TaskSpecification::FAILED);
    EXPECT_EQ(child<FakeLeaf>(&root, "never")->state(), TaskSpecification::IDLE);
    EXPECT_EQ(root.doneCalls, 1);
}

struct CancelCase {
    const char *name;
    int limit;
    // Builds the tree below the root and prepares the leaves.
    std::function<void(FakeComposite *)> build;
    // What happens after the cancel, before the event loop turns.
    std::function<void(FakeComposite *)> afterCancel;
    // The state the root must end in.
    TaskSpecification::State expected;
    // Names that must have no start record at all.
    QStringList neverStarted;
};

class ComposedTaskCancel : public ComposedTask, public ::testing::WithParamInterface<CancelCase>
{
};

TEST_P(ComposedTaskCancel, RunningTreeEndsWithTheAggregateState)
{
    FakeComposite root("root", GetParam().limit, 1.0);
    root.build = GetParam().build;
    QSignalSpy finished(&root, &TaskSpecification::finished);
    QSignalSpy canceled(&root, &TaskSpecification::canceled);
    root.execute();
    // Two turns before the cancel let sub-tasks start, and a nested composite start its own
    // sub-task in the second.
    turn();
    turn();
    root.cancel();
    if (GetParam().afterCancel)
        GetParam().afterCancel(&root);
    ASSERT_TRUE(runUntilEnded(&root, 10));
    // Extra turns after the ending catch any late second ending or start.
    for (int i = 0; i < 3; ++i)
        turn();

    EXPECT_EQ(root.state(), GetParam().expected);
    // Exactly one ending signal, whichever the state.
    EXPECT_EQ(finished.count() + canceled.count(), 1);
    EXPECT_EQ(root.doneCalls, 1);
    for (const QString &name : GetParam().neverStarted)
        EXPECT_EQ(journal.startTurn(name), -1) << name.toStdString();
}

FakeLeaf *download(FakeComposite *c, const char *name, qreal weight)
{
    // A MANUAL leaf that fails on a notice and ends CANCELED inside its cancel.
    FakeLeaf *task = c->leaf(name, FakeLeaf::MANUAL, weight);
    task->abortsOnNews = true;
    task->cancelEndsAtOnce = true;
    return task;
}

INSTANTIATE_TEST_SUITE_P(
    , ComposedTaskCancel,
    ::testing::Values(
        // The first download ends CANCELED, the news fails the second before
        // the cancel loop reaches it: FAILED outranks CANCELED.
        CancelCase{"two_running_downloads_fail",
                   2,
                   [](FakeComposite *c) {
                       // Limit 2 runs both downloads when the cancel comes; d1's canceled ending
                       // sends the notice that fails d2.
                       download(c, "d1", 0.5);
                       download(c, "d2", 0.5);
                   },
                   {},
                   TaskSpecification::FAILED,
                   {}},
        // Workers are not interrupted: when all finish, the composite finished.
        CancelCase{"workers_all_finish",
                   2,
                   [](FakeComposite *c) {
                       // Plain leaves ignore both the cancel and the notice, so they keep running
                       // until ended below.
                       c->leaf("w1", FakeLeaf::MANUAL, 0.5);
                       c->leaf("w2", FakeLeaf::MANUAL, 0.5);
                   },
                   [](FakeComposite *c) {
                       child<FakeLeaf>(c, "w1")->end(TaskSpecification::FINISHED);
                       child<FakeLeaf>(c, "w2")->end(TaskSpecification::FINISHED);
                   },
                   TaskSpecification::FINISHED,
                   {}},
        // A worker finishes after the cancel; what was pending never starts.
        CancelCase{"pending_tasks_stay_unstarted",
                   1,
                   [](FakeComposite *c) {
                       // Limit 1: only w runs at the cancel; with a cancel requested and p1, p2
                       // unstarted the aggregate is CANCELED.
                       c->leaf("w", FakeLeaf::MANUAL, 0.4);
                       c->leaf("p1", FakeLeaf::IN_EXECUTE, 0.3);
                       c->leaf("p2", FakeLeaf::IN_EXECUTE, 0.3);
                   },
                   [](FakeComposite *c) { child<FakeLeaf>(c, "w")->end(TaskSpecification::FINISHED); },
                   TaskSpecification::CANCELED,
                   {"p1", "p2"}},
        // The cancel goes down through a running inner composite.
        CancelCase{"nested_download_canceled",
                   1,
                   [](FakeComposite *c) {
                       // Limit 1 on both levels: inner starts in turn 1, deep in turn 2, and
                       // "after" is still pending when the cancel arrives.
                       FakeComposite *inner = c->composite("inner", 1, 0.5);
                       inner->build = [](FakeComposite *i) { download(i, "deep", 1.0); };
                       c->leaf("after", FakeLeaf::IN_EXECUTE, 0.5);
                   },
                   {},
                   TaskSpecification::CANCELED,
                   {"after"}}),
    [](const ::testing::TestParamInfo<CancelCase> &info) { return std::string(info.param.name); });

TEST_F(ComposedTask, CancelBeforeTheFirstStartEndsAtTheQueuedStart)
{
    FakeComposite root("root", 2, 1.0);
    root.build = [](FakeComposite *c) {
        c->leaf("a", FakeLeaf::IN_EXECUTE, 0.5);
        c->leaf("b", FakeLeaf::IN_EXECUTE, 0.5);
    };
    root.execute();
    root.cancel();
    // The root is RUNNING, so its cancel reaches both sub-tasks although neither has started yet.
    EXPECT_EQ(journal.cancels, QStringList({"a", "b"}));
    turn();
    // The queued first start finds the cancel and ends the composite instead of starting a or b.
    EXPECT_EQ(root.state(), TaskSpecification::CANCELED);
    turn();
    EXPECT_EQ(root.doneCalls, 1);
    // Only the root's own start was ever recorded.
    EXPECT_EQ(journal.startNames(), QStringList({"root"}));
}

TEST_F(ComposedTask, CancelOfAnIdleCompositeOnlySetsItsFlag)
{
    FakeComposite root("root", 1, 1.0);
    root.leaf("a", FakeLeaf::IN_EXECUTE, 1.0);
    // The root was never executed, so it is IDLE.
    root.cancel();
    EXPECT_TRUE(root.cancelRequested());
    // Unlike a running composite, an idle one passes the cancel to no sub-task.
    EXPECT_TRUE(journal.cancels.isEmpty());
    EXPECT_FALSE(child<FakeLeaf>(&root, "a")->cancelRequested());
}

TEST_F(ComposedTask, SubtasksReleasedWhileCancelWalksThemAreSkippedAndOutliveTheirSignal)
{
    // Limit 1: d runs while p1 and p2 wait.
    FakeComposite root("root", 1, 1.0);
    FakeLeaf *d = nullptr;
    root.build = [&](FakeComposite *c) {
        d = download(c, "d", 0.4);
        c->leaf("p1", FakeLeaf::MANUAL, 0.3);
        c->leaf("p2", FakeLeaf::MANUAL, 0.3);
    };
    // The owner lets go of the sub-tasks as soon as the composite has ended,
    // which happens inside the first sub-task's canceled signal.
    root.afterDone = [](FakeComposite *c) { c->release(); };
    root.execute();
    turn();
    QPointer<FakeLeaf> guard(d);
    QPointer<FakeLeaf> p1(child<FakeLeaf>(&root, "p1"));

    // d ends CANCELED inside its cancel, the composite ends inside that ending, and afterDone
    // releases all sub-tasks before the cancel moves past d.
    root.cancel();
    EXPECT_EQ(root.state(), TaskSpecification::CANCELED);
    // p1 and p2 are skipped once released, so only d was canceled.
    EXPECT_EQ(journal.cancels, QStringList({"d"}));
    ASSERT_FALSE(guard.isNull());
    // d ran the statement after its own signal, so it was still alive when its ending returned.
    EXPECT_EQ(d->endings, 1);
    EXPECT_FALSE(p1->cancelRequested());
    EXPECT_TRUE(root.subtasks().isEmpty());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Released sub-tasks survive until the deferred-delete pass, then both are gone.
    EXPECT_TRUE(guard.isNull());
    EXPECT_TRUE(p1.isNull());
}

TEST_F(ComposedTask, ReleasedSubtasksHearNothingMore)
{
    FakeComposite root("root", 2, 1.0);
    root.build = [](FakeComposite *c) {
        c->leaf("old", FakeLeaf::MANUAL, 0.5);
    };
    root.execute();
    turn();
    FakeLeaf *old = child<FakeLeaf>(&root, "old");
    old->abortsOnNews = true;
    QSignalSpy oldEnded(old, &TaskSpecification::canceled);
    // "old" is still RUNNING when released.
    root.release();
    // A new sub-task of the same composite fails while the old one, released
    // but not yet deleted, still runs.
    FakeLeaf *fresh = root.leaf("fresh", FakeLeaf::MANUAL, 1.0);
    // Clears any failure flag so fresh's failure counts as the first.
    root.forceFlags(false);
    // Made RUNNING without execute, so no start is recorded and nothing else runs.
    fresh->force(TaskSpecification::RUNNING);
    fresh->end(TaskSpecification::FAILED);
    // A released sub-task gets neither the notice nor, through abortsOnNews, an ending.
    EXPECT_EQ(old->newsHeard, 0);
    EXPECT_EQ(oldEnded.count(), 0);
}

struct AggregateCase {
    const char *name;
    std::vector<TaskSpecification::State> states;
    bool cancelRequested;
    bool subtaskCanceled;
    TaskSpecification::State expected;
};

class ComposedTaskAggregate : public ComposedTask, public ::testing::WithParamInterface<AggregateCase>
{
};

TEST_P(ComposedTaskAggregate, FirstMatchingRuleGivesTheState)
{
    FakeComposite root("root", 1, 1.0);
    for (size_t i = 0; i < GetParam().states.size(); ++i)
        root.leaf(QString::number(i), FakeLeaf::MANUAL, 0.1)->force(GetParam().states[i]);
    if (GetParam().cancelRequested)
        root.cancel();
    root.forceFlags(GetParam().subtaskCanceled);
    EXPECT_EQ(root.aggregateState(), GetParam().expected);
}

using S = TaskSpecification::State;
INSTANTIATE_TEST_SUITE_P(
    , ComposedTaskAggregate,
    ::testing::Values(
        AggregateCase{"no_subtasks_finished", {}, true, true, S::FINISHED},
        AggregateCase{"failed_outranks_canceled", {S::CANCELED, S::FAILED, S::FINISHED}, false, false, S::FAILED},
        AggregateCase{"canceled_subtask", {S::FINISHED, S::CANCELED, S::RUNNING}, false, false, S::CANCELED},
        AggregateCase{"all_finished_despite_cancel", {S::FINISHED, S::FINISHED}, true, true, S::FINISHED},
        AggregateCase{"cancel_requested_with_unstarted", {S::FINISHED, S::IDLE}, true, true, S::CANCELED},
        AggregateCase{"subtask_canceled_flag", {S::FINISHED, S::IDLE}, false, true, S::FAILED},
        AggregateCase{"still_running", {S::FINISHED, S::RUNNING}, false, false, S::RUNNING}),
    [](const ::testing::TestParamInfo<AggregateCase> &info) { return std::string(info.param.name); });

TEST_F(ComposedTask, ProgressIsTheWeightedSumOfTheSubtasks)
{
    FakeComposite root("root", 3, 0.5);
    QSignalSpy progress(&root, &TaskSpecification::updateProgress);
    root.build = [](FakeComposite *c) {
        c->leaf("a", FakeLeaf::MANUAL, 0.1);
        c->leaf("b", FakeLeaf::MANUAL, 0.05);
        c->leaf("c", FakeLeaf::MANUAL, 0.4);
    };
    root.execute();
    // Each of the three addSubtask calls made while building emits one progress update.
    EXPECT_EQ(progress.count(), 3) << "each added sub-task reports the composite's progress";
    turn();
    child<FakeLeaf>(&root, "a")->end(TaskSpecification::FINISHED);
    child<FakeLeaf>(&root, "b")->end(TaskSpecification::FINISHED);
    // Root weight 0.5 times the finished weights 0.1 + 0.05 gives 0.075.
    EXPECT_DOUBLE_EQ(root.progress(), 0.5 * 0.15);
    child<FakeLeaf>(&root, "c")->report(0.5);
    // c at half done adds 0.4 * 0.5 = 0.2, so 0.5 * (0.15 + 0.2) = 0.175.
    EXPECT_DOUBLE_EQ(progress.last().at(0).toDouble(), 0.5 * 0.35);
}

TEST_F(ComposedTask, DownloadFiguresAddUpOverTheWholeTree)
{
    FakeComposite root("root", 1, 1.0);
    FakeLeaf *a = root.leaf("a", FakeLeaf::MANUAL, 0.3);
    FakeComposite *inner = root.composite("inner", 1, 0.7);
    FakeLeaf *b = inner->leaf("b", FakeLeaf::MANUAL, 0.5);
    FakeLeaf *unknownSize = inner->leaf("unknown", FakeLeaf::MANUAL, 0.5);
    // Leaf figures are done, total and speed; nothing is executed, so these are read regardless of
    // state.
    a->figures[0] = 10, a->figures[1] = 100, a->figures[2] = 1;
    b->figures[0] = 20, b->figures[1] = 200, b->figures[2] = 2;
    b->figuresDownloading = true;
    unknownSize->figures[0] = 999, unknownSize->figures[1] = 0, unknownSize->figures[2] = 4;

    // The caller's figures are added to, not replaced.
    quint64 done = 1000, total = 2000, speed = 3000;
    bool downloading = false;
    root.getDownloadProgress(done, total, speed, downloading);
    // 1000 + 10 + 20: the leaf with total 0 adds no done and no total, yet its speed 4 still
    // counts, giving 3000 + 1 + 2 + 4 = 3007.
    EXPECT_EQ(done, 1030u);
    EXPECT_EQ(total, 2300u);
    EXPECT_EQ(speed, 3007u);
    EXPECT_TRUE(downloading);

    b->figuresDownloading = false;
    downloading = true;
    root.getDownloadProgress(done, total, speed, downloading);
    // Unlike the sums, the flag is replaced: the caller's true gives way to false when no leaf is
    // downloading.
    EXPECT_FALSE(downloading);
}

TEST_F(ComposedTask, BaseResetRunsTheSameSubtasksAgain)
{
    FakeComposite root("root", 1, 1.0);
    root.build = [](FakeComposite *c) {
        // With limit 1, a fails inside its execute in turn 1 and b never starts.
        c->leaf("a", FakeLeaf::IN_EXECUTE, 0.5, TaskSpecification::FAILED);
        c->leaf("b", FakeLeaf::IN_EXECUTE, 0.5);
    };
    root.execute();
    ASSERT_TRUE(runUntilEnded(&root));
    EXPECT_EQ(root.state(), TaskSpecification::FAILED);

    // Reset returns the composite and its sub-tasks to IDLE with progress 0 but keeps the
    // sub-tasks, so build is not called again.
    root.reset();
    EXPECT_EQ(root.state(), TaskSpecification::IDLE);
    EXPECT_EQ(root.progress(), 0.0);
    EXPECT_EQ(child<FakeLeaf>(&root, "a")->state(), TaskSpecification::IDLE);
    journal.starts.clear();
    root.execute();
    ASSERT_TRUE(runUntilEnded(&root));
    // The rerun follows the same path: root, then a, which fails again.
    EXPECT_EQ(journal.startNames(), QStringList({"root", "a"}));
    EXPECT_EQ(root.state(), TaskSpecification::FAILED);
    // One subtasksDone per run, two runs in all.
    EXPECT_EQ(root.doneCalls, 2);
}

} // namespace
