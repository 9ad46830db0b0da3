#pragma once

// The update engine with a main task that the test drives by hand, for the
// tests of the engine and of the window that owns it.

#include "crypttools.h"
#include "taskspecification.h"
#include "updateengine.h"

#include <QPointer>
#include <QString>

#include <functional>

namespace vntest {

// A main task that runs until the test ends it. It reports fixed download
// figures and counts the polls and cancel requests it gets.
class FakeMainTask : public TaskSpecification
{
public:
    explicit FakeMainTask(QObject *parent) : TaskSpecification(parent, 1.0) {}

    void execute() override { setState(RUNNING); }
    void getDownloadProgress(quint64 &downloadDone, quint64 &downloadTotal, quint64 &speed,
                             bool &downloading) override
    {
        ++m_polls;
        downloadDone = 300;
        downloadTotal = 1000;
        speed = 30;
        downloading = true;
    }
    void cancel() override
    {
        TaskSpecification::cancel();
        ++m_cancels;
        if (m_endOnCancel)
            setCanceled();
    }

    void finish() { setFinished(); }
    // A failing task reports its reasons before it ends.
    void fail()
    {
        emit message(QStringLiteral("fake task failed"));
        setFailed();
    }
    void endCanceled() { setCanceled(); }

    int m_polls = 0;
    int m_cancels = 0;
    // A cancel request ends the task at once instead of leaving it running
    // until the test ends it.
    bool m_endOnCancel = false;
};

// The engine with the fake main task (or the one m_makeTask makes) and a
// crypto start-up that fails on request.
class FakeUpdateEngine : public UpdateEngine
{
public:
    using UpdateEngine::UpdateEngine;

    QPointer<FakeMainTask> m_task;
    int m_tasksMade = 0;
    bool m_cryptoFails = false;
    std::function<TaskSpecification *(UpdateEngine *engine)> m_makeTask;

protected:
    TaskSpecification *createMainTask() override
    {
        ++m_tasksMade;
        if (m_makeTask)
            return m_makeTask(this);
        m_task = new FakeMainTask(this);
        return m_task;
    }
    void initCrypto() override
    {
        if (m_cryptoFails)
            throw crypt_exception("Error registering sha1");
    }
};

} // namespace vntest
