#pragma once

#include "slowfileopspecification.h"

#include <cstdint>

// Restores an LZMA file container.
class FileUnpackTaskSpecification_lzma2 : public SlowFileOpSpecification
{
    Q_OBJECT

public:
    FileUnpackTaskSpecification_lzma2(RollbackDataList *rollback, const QString &src, const QString &dst,
                                      QObject *parent, qreal weight);

    // A container whose content would be larger fails while it is being
    // unpacked, before that much is allocated.
    void setSizeLimit(quint32 bytes) { m_sizeLimit = bytes; }

protected:
    ASyncFunc *createFunc() override;

private:
    quint32 m_sizeLimit = UINT32_MAX;
};

class FileUnpackFunc_lzma2 : public SlowFileOpFunc
{
    Q_OBJECT

public:
    FileUnpackFunc_lzma2(const QString &src, const QString &dst, quint32 sizeLimit = UINT32_MAX);

    bool run() override;
    // The container's content goes to a staged file that replaces dst only
    // when complete, so a failure leaves dst as it was.
    bool unpackFile(const QString &src, const QString &dst);

private:
    quint32 m_sizeLimit;
};
