/*
 * Builds the copy step on the slow-file-op base. The task carries the failure text and both paths,
 * and createFunc hands over a FileCopyFunc with the same source and destination to perform the
 * copy.
 */
#include "filecopytaskspecification.h"

#include <QDebug>
#include <QFile>

FileCopyTaskSpecification::FileCopyTaskSpecification(RollbackDataList *rollback, const QString &src,
                                                     const QString &dst, QObject *parent, qreal weight)
    : SlowFileOpSpecification(QStringLiteral("Could not copy '%1' to '%2'").arg(src, dst), rollback, src, dst,
                              parent, weight)
{
}

ASyncFunc *FileCopyTaskSpecification::createFunc()
{
    return new FileCopyFunc(m_src, m_dst);
}

FileCopyFunc::FileCopyFunc(const QString &src, const QString &dst)
    : SlowFileOpFunc(src, dst)
{
}

bool FileCopyFunc::run()
{
    qDebug() << "run" << m_src << m_dst;
    // QFile::copy returns false when the destination already exists, so an existing file is never
    // overwritten; that case ends as a failed copy.
    return QFile::copy(m_src, m_dst);
}
