/*
 * Inflates a gzip file into a staged copy of the destination through zlib's gz interface, whose
 * reader passes data that is not gzip through unchanged. run() only forwards to unzipFile, which
 * reads fixed-size chunks and writes each one fully before reading the next.
 */
#include "fileunpacktaskspecification_zip.h"

#include "stagedfile.h"

#include <QByteArray>

#include <cerrno>
#include <unistd.h>
#include <zlib.h>

namespace {

const unsigned kBufferSize = 16384;

// Writes the whole range or fails. A partial write advances and loops: 16384 bytes accepted as
// 4096 leave 12288 for the next call. An interrupted call is retried; any other error, or a write
// of zero bytes, returns false.
bool writeAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

FileUnpackTaskSpecification_zip::FileUnpackTaskSpecification_zip(RollbackDataList *rollback, const QString &src,
                                                                 const QString &dst, QObject *parent, qreal weight)
    : SlowFileOpSpecification(QStringLiteral("Could not unzip '%1' to '%2'").arg(src, dst), rollback, src, dst,
                              parent, weight)
{
}

ASyncFunc *FileUnpackTaskSpecification_zip::createFunc()
{
    return new FileUnpackFunc_Zip(m_src, m_dst);
}

FileUnpackFunc_Zip::FileUnpackFunc_Zip(const QString &src, const QString &dst)
    : SlowFileOpFunc(src, dst)
{
}

bool FileUnpackFunc_Zip::run()
{
    return unzipFile(m_dst, m_src);
}

bool FileUnpackFunc_Zip::unzipFile(const QString &dst, const QString &src)
{
    StagedFile staged(dst);
    if (!staged.isValid())
        return false;
    gzFile in = gzopen(src.toUtf8().constData(), "rb");
    if (!in)
        return false;

    QByteArray buffer(kBufferSize, Qt::Uninitialized);
    for (;;) {
        const int n = gzread(in, buffer.data(), kBufferSize);
        if (n == 0) {
            // zlib reports a stream cut short as a plain end of data; only
            // the error state tells it from a complete one.
            int err = Z_OK;
            gzerror(in, &err);
            const int closed = gzclose(in);
            return err == Z_OK && closed == Z_OK && staged.commit();
        }
        // A read error or a short disk write ends the loop; the stream is closed below and the
        // staged file is never committed.
        if (n < 0 || !writeAll(staged.handle(), buffer.constData(), static_cast<size_t>(n)))
            break;
    }
    gzclose(in);
    return false;
}
