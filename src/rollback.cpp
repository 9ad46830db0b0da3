#include "rollback.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>

RollbackData::RollbackData(Operation op, const QString &sourcePath, const QString &path)
    : m_path(path)
    , m_sourcePath(sourcePath)
    , m_op(op)
{
    Q_ASSERT(op==FILE_RENAME);
}

RollbackData::RollbackData(Operation op, const QString &path)
    : m_path(path)
    , m_op(op)
{
    Q_ASSERT(op!=FILE_RENAME);
}

bool RollbackData::rollback(QObject *msgTarget)
{
    switch (m_op) {
    case FILE_RENAME: {
        // QFile::rename never overwrites: a file that appeared under the old
        // name meanwhile is left alone.
        const bool ok = QFile::rename(m_path, m_sourcePath);
        if (!ok)
            message(msgTarget, QStringLiteral("warning: rollback rename %1 to %2 failed").arg(m_sourcePath, m_path));
        return ok;
    }
    case FILE_CREATE: {
        const bool ok = QFile::remove(m_path);
        if (!ok)
            message(msgTarget, QStringLiteral("warning: rollback create file %1 failed").arg(m_path));
        return ok;
    }
    case DIR_CREATE: {
        // rmdir removes only an empty directory, so nothing the update did
        // not create is lost.
        const QFileInfo info(m_path);
        const bool ok = info.dir().rmdir(info.fileName());
        if (!ok)
            message(msgTarget, QStringLiteral("warning: rollback create dir %1 failed").arg(m_path));
        return ok;
    }
    }
    qFatal("Should not reach here");
    return false;
}

void RollbackData::message(QObject *msgTarget, QString text)
{
    if (!msgTarget)
        return;
    const QMetaObject *meta = msgTarget->metaObject();
    if (meta->indexOfMethod("message(QString)") < 0) {
        qDebug() << "Warning: message signal was not found in RollbackData::message";
        return;
    }
    QMetaObject::invokeMethod(msgTarget, "message", Qt::AutoConnection, Q_ARG(QString, text));
}

void RollbackDataList::append(const RollbackData &record)
{
    m_list.append(record);
}

void RollbackDataList::append(const RollbackDataList &other)
{
    // A copy first: other may be this very list.
    const QList<RollbackData> records = other.m_list;
    m_list.append(records);
}

void RollbackDataList::clear()
{
    m_list.clear();
}

bool RollbackDataList::rollback(QObject *msgTarget)
{
    bool result = true;
    while (!m_list.isEmpty()) {
        // Taken out before the undo, so no record is ever undone twice.
        RollbackData record = m_list.takeLast();
        if (!record.rollback(msgTarget))
            result = false;
    }
    return result;
}
