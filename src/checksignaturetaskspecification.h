#pragma once

#include "asynctaskspecification.h"

#include <QString>

// Checks one file on the thread pool (CheckSigFunc): against a SHA-512
// digest, or against its ".sig" file when the digest is empty. A failed
// check ends the task FAILED when cancelOnFailure is set, else FINISHED;
// checkDone tells the result either way, before the state changes.
class CheckSignatureTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT

public:
    CheckSignatureTaskSpecification(const QString &file, const QString &expectedSha512Hex, bool cancelOnFailure,
                                    QObject *parent, qreal weight);

    const QString &file() const { return m_file; }
    const QString &expectedSha512Hex() const { return m_expectedSha512Hex; }
    bool cancelOnFailure() const { return m_cancelOnFailure; }

signals:
    void checkDone(bool pass, CheckSignatureTaskSpecification *task);

protected:
    ASyncFunc *createFunc() override;
    void handleRunResult(bool pass) override;

private:
    QString m_file;
    QString m_expectedSha512Hex;
    bool m_cancelOnFailure;
};

Q_DECLARE_METATYPE(CheckSignatureTaskSpecification *)
