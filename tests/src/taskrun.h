#pragma once

#include "taskspecification.h"

#include <QSignalSpy>
#include <QStringList>
#include <QTest>

#include <gtest/gtest.h>

namespace vntest {

// The first argument of every signal the spy caught, in order.
inline QStringList messagesOf(const QSignalSpy &spy)
{
    QStringList out;
    for (const auto &args : spy)
        out << args.at(0).toString();
    return out;
}

// Runs the task to its end (within execute or through the event loop) and
// returns its messages.
inline QStringList runToEnd(TaskSpecification *task, int timeoutMs)
{
    QSignalSpy messages(task, &TaskSpecification::message);
    QSignalSpy finished(task, &TaskSpecification::finished);
    QSignalSpy canceled(task, &TaskSpecification::canceled);
    task->execute();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !finished.isEmpty() || !canceled.isEmpty(); }, timeoutMs));
    return messagesOf(messages);
}

} // namespace vntest
