/*
 * Wraps the ensemble patcher as a slow file task. The specification hands its old file, patch and
 * destination to a FileFuncPatch, whose run applies the patch into a staged file beside the
 * destination and commits it only on success. ApplyEnsemblePatch maps the patcher's status to true
 * or false and logs which failure occurred.
 */
#include "filetaskspecification_patch.h"

#include "ensemblepatch.h"
#include "patchstatus.h"
#include "stagedfile.h"

#include <QDebug>

FileTaskSpecification_patch::FileTaskSpecification_patch(RollbackDataList *rollback, const QString &src,
                                                         const QString &patch, const QString &dst, QObject *parent,
                                                         qreal weight)
    : SlowFileOpSpecification(QStringLiteral("Could not patch '%1' to '%2'").arg(src, dst), rollback, src, patch,
                              dst, parent, weight)
{
    qDebug() << "FileTaskSpecification_patch"
             << "srcFile:" << src << "patchFile:" << patch << "dstFile:" << dst;
}

ASyncFunc *FileTaskSpecification_patch::createFunc()
{
    // m_src2 carries the patch file.
    return new FileFuncPatch(m_src, m_src2, m_dst);
}

FileFuncPatch::FileFuncPatch(const QString &src, const QString &patch, const QString &dst)
    : SlowFileOpFunc(src, patch, dst)
{
}

bool FileFuncPatch::run()
{
    return patchFile(m_src, m_src2, m_dst);
}

bool FileFuncPatch::patchFile(const QString &src, const QString &patch, const QString &dst)
{
    // Paths go to the patcher as UTF-8 bytes, matching oschar.
    const QByteArray oldFile = src.toUtf8();
    const QByteArray patchFile = patch.toUtf8();
    StagedFile staged(dst);
    // The chain stops at the first false: an invalid stage skips the patch, and a failed patch
    // skips the commit.
    const bool result = staged.isValid()
                        && ApplyEnsemblePatch(oldFile.constData(), patchFile.constData(),
                                              staged.tempPath().constData())
                        && staged.commit();
    qDebug() << "Patch result" << (result ? "true" : "false");
    return result;
}

bool ApplyEnsemblePatch(const oschar *oldFile, const oschar *patchFile, const oschar *newFile)
{
    const vnpatch::PatchStatus status = vnpatch::ApplyEnsemblePatchFiles(oldFile, patchFile, newFile);
    qDebug() << "ApplyEnsemblePatch status =" << status;
    switch (status) {
    case vnpatch::PATCH_OK:
        return true;
    case vnpatch::PATCH_BAD_MAGIC:
        qDebug() << "Not a vnpatch patch";
        break;
    case vnpatch::PATCH_BAD_VERSION:
        qDebug() << "Wrong version patch";
        break;
    case vnpatch::PATCH_BAD_HEADER:
        qDebug() << "Corrupt patch";
        break;
    case vnpatch::PATCH_STREAM_ERROR:
        qDebug() << "Stream error (likely out of memory or disk space)";
        break;
    case vnpatch::PATCH_DISASSEMBLY_FAILED:
        qDebug() << "Disassembly failed (could be because of memory issues)";
        break;
    // Any other status counts as failure without a specific log line.
    default:
        break;
    }
    return false;
}
