#include "checksignaturetaskspecification.h"

#include "checksigfunc.h"

#include <QMetaType>

CheckSignatureTaskSpecification::CheckSignatureTaskSpecification(const QString &file,
                                                                 const QString &expectedSha512Hex,
                                                                 bool cancelOnFailure, QObject *parent,
                                                                 qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_file(file)
    , m_expectedSha512Hex(expectedSha512Hex)
    , m_cancelOnFailure(cancelOnFailure)
{
    // checkDone is connected by signature and may be queued.
    static const int id = qRegisterMetaType<CheckSignatureTaskSpecification *>("CheckSignatureTaskSpecification*");
    Q_UNUSED(id);
}

ASyncFunc *CheckSignatureTaskSpecification::createFunc()
{
    return new CheckSigFunc(m_file, m_expectedSha512Hex);
}

void CheckSignatureTaskSpecification::handleRunResult(bool pass)
{
    // A result that arrives after a reset finds the task IDLE.
    if (m_State != RUNNING)
        return;
    if (pass) {
        emit checkDone(true, this);
        if (m_State == RUNNING)
            setFinished();
        return;
    }
    emit message(QStringLiteral("Signature check failed for %1").arg(m_file));
    emit checkDone(false, this);
    // A receiver may have reset the task meanwhile; then it stays reset.
    if (m_State != RUNNING)
        return;
    if (m_cancelOnFailure)
        setFailed();
    else
        setFinished();
}
