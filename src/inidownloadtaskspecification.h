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
