/*
 * Unpacks an LZMA file container as a slow file task. The specification creates a
 * FileUnpackFunc_lzma2 with its source, destination and m_sizeLimit, and run decompresses into a
 * staged file beside the destination, committing it only when decompression succeeded.
 */
#include "fileunpacktaskspecification_lzma2.h"

#include "lzmafile.h"
#include "stagedfile.h"

#include <QDebug>

FileUnpackTaskSpecification_lzma2::FileUnpackTaskSpecification_lzma2(RollbackDataList *rollback,
                                                                     const QString &src, const QString &dst,
                                                                     QObject *parent, qreal weight)
    : SlowFileOpSpecification(QStringLiteral("Could not unpack '%1' to '%2'").arg(src, dst), rollback, src, dst,
                              parent, weight)
{
}

ASyncFunc *FileUnpackTaskSpecification_lzma2::createFunc()
{
    return new FileUnpackFunc_lzma2(m_src, m_dst, m_sizeLimit);
}

FileUnpackFunc_lzma2::FileUnpackFunc_lzma2(const QString &src, const QString &dst, quint32 sizeLimit)
    : SlowFileOpFunc(src, dst)
    , m_sizeLimit(sizeLimit)
{
}

bool FileUnpackFunc_lzma2::run()
{
    return unpackFile(m_src, m_dst);
}

bool FileUnpackFunc_lzma2::unpackFile(const QString &src, const QString &dst)
{
    // Both paths go to the decompressor as UTF-8 std::string.
    const std::string source = src.toUtf8().toStdString();
    StagedFile staged(dst);
    // An invalid stage skips decompression, and a failed decompression skips the commit.
    const bool result = staged.isValid()
                        && vnpatch::DecompressLzmaFile(source, staged.tempPath().toStdString(), m_sizeLimit)
                        && staged.commit();
    qDebug() << "unpackFile" << src << dst << (result ? "true" : "false");
    return result;
}
