#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtGlobal>

// Collects the qDebug lines written while it exists, from any thread (pool
// workers write theirs too). One at a time.
class DebugCapture
{
public:
    DebugCapture()
    {
        QMutexLocker locker(&mutex());
        lines_().clear();
        m_previous = qInstallMessageHandler(handler);
    }
    ~DebugCapture() { qInstallMessageHandler(m_previous); }
    DebugCapture(const DebugCapture &) = delete;
    DebugCapture &operator=(const DebugCapture &) = delete;

    QStringList lines() const
    {
        QMutexLocker locker(&mutex());
        return lines_();
    }

private:
    static QMutex &mutex()
    {
        static QMutex m;
        return m;
    }
    static QStringList &lines_()
    {
        static QStringList l;
        return l;
    }
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        if (type != QtDebugMsg)
            return;
        QMutexLocker locker(&mutex());
        lines_() << text;
    }

    QtMessageHandler m_previous;
};
