#pragma once

#include "composedtaskspecification.h"

#include <QString>

class CheckSignatureTaskSpecification;
class Configuration;
class QNetworkAccessManager;

// Brings the signed product description into the temporary directory: the
// packed description and its signature are downloaded (or, on the first
// pass, taken from an earlier run), the description unpacked and verified.
// A failed verification starts over with fresh downloads, up to
// maxRetries() times; one more failure fails the task.
class IniDownloadTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    static constexpr int MAX_RETRIES = 1000;
    static constexpr qreal DOWNLOAD_WEIGHT = 0.3333;
    // Neither file has a known size, and both arrive before anything is
    // verified, so each is bounded. A signature of the built-in key is 128
    // bytes. A description line is about 300 bytes, mostly hex digests
    // that barely compress: 20,000 files come to about 6 MiB, 3 MiB
    // packed. The bounds leave five to ten times that, and the description
    // (which the check reads whole) still fits a 32-bit process with ease.
    static constexpr qint64 SIGNATURE_SIZE_LIMIT = 64 * 1024;
    static constexpr qint64 PACKED_SIZE_LIMIT = 16 * 1024 * 1024;
    static constexpr quint32 DESCRIPTION_SIZE_LIMIT = 64 * 1024 * 1024;

    IniDownloadTaskSpecification(QNetworkAccessManager *networkManager, Configuration *config, QObject *parent,
                                 qreal weight);

    void execute() override;
    void reset() override;

    // Builds the sub-tasks for the current retry count and starts them.
    void makeSubtasksAndStart();

    // "vn3_client_linux_x86.ini" in step two, "update_linux_x86.ini" in
    // step one; the packed form adds "._lzma2_", the signature ".sig".
    static QString descriptionName(const Configuration &config);
    static QString packedName(const Configuration &config);
    static QString signatureName(const Configuration &config);

    int retries() const { return m_retry; }
    int maxRetries() const { return m_maxRetries; }
    // Tests lower the limit instead of failing a thousand times.
    void setMaxRetries(int maxRetries) { m_maxRetries = maxRetries; }

private slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification *check);

private:
    QNetworkAccessManager *m_networkManager;
    Configuration *m_config;
    int m_retry;
    int m_maxRetries;
};
