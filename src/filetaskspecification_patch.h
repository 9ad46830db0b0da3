#pragma once

#include "slowfileopspecification.h"

// Characters of paths handed to the patcher: UTF-8 bytes.
using oschar = char;

// Applies an ensemble patch: m_src is the old file, m_src2 the patch, m_dst
// the new file.
class FileTaskSpecification_patch : public SlowFileOpSpecification
{
    Q_OBJECT

public:
    FileTaskSpecification_patch(RollbackDataList *rollback, const QString &src, const QString &patch,
                                const QString &dst, QObject *parent, qreal weight);

protected:
    ASyncFunc *createFunc() override;
};

class FileFuncPatch : public SlowFileOpFunc
{
    Q_OBJECT

public:
    FileFuncPatch(const QString &src, const QString &patch, const QString &dst);

    bool run() override;
    // The new file is staged next to dst and replaces it only when the patch
    // applied completely, so a failure leaves dst as it was.
    bool patchFile(const QString &src, const QString &patch, const QString &dst);
};

// Applies the patch file to the old file, writing the new file; true only
// for PATCH_OK. Logs the patcher's status.
bool ApplyEnsemblePatch(const oschar *oldFile, const oschar *patchFile, const oschar *newFile);
