#include "asyncfunc.h"

#include <QMutexLocker>
#include <QThreadPool>

ASyncFunc::ASyncFunc()
    : QObject(nullptr)
{
}

void ASyncFunc::exec()
{
    emit runResult(run());
}

void ASyncRun::Completion::markDone()
{
    QMutexLocker locker(&m_mutex);
    m_done = true;
    m_doneCondition.wakeAll();
}

bool ASyncRun::Completion::isDone()
{
    QMutexLocker locker(&m_mutex);
    return m_done;
}

void ASyncRun::Completion::wait()
{
    QMutexLocker locker(&m_mutex);
    while (!m_done)
        m_doneCondition.wait(&m_mutex);
}

void ASyncRun::Completion::withdrawOrWait(QThreadPool *pool, ASyncRun *run)
{
    QMutexLocker locker(&m_mutex);
    if (m_done)
        return;
    // Holding the lock keeps the runnable alive while the pool looks for it:
    // its destructor cannot get past markDone until we wait or return.
    if (pool->tryTake(run)) {
        locker.unlock();
        delete run;
        return;
    }
    while (!m_done)
        m_doneCondition.wait(&m_mutex);
}

ASyncRun::ASyncRun(ASyncFunc *func)
    : m_func(func)
    , m_completion(std::make_shared<Completion>())
{
    setAutoDelete(true);
}

ASyncRun::~ASyncRun()
{
    delete m_func;
    m_func = nullptr;
    // Last step: whoever waits may now free what the worker pointed to.
    m_completion->markDone();
}

void ASyncRun::run()
{
    if (m_func)
        m_func->exec();
}
