#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelist.h"

class CheckSignatureTaskSpecification;
class Configuration;
class DownloadTaskSpecification;
class QNetworkAccessManager;

// One entry of the download list: the HTTP download into the temporary
// directory, then the check against the entry's digest. A file that fails
// its check is deleted and fails the task, and with it the run: payloads
// arrive over plain HTTP and a substituted one must never be installed.
class DownloadFileTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    static constexpr qreal DOWNLOAD_WEIGHT = 0.8;
    static constexpr qreal CHECK_WEIGHT = 0.2;

    DownloadFileTaskSpecification(const DownloadEntry &entry, QNetworkAccessManager *networkManager,
                                  Configuration *config, QObject *parent, qreal weight);

    void execute() override;
    void reset() override;

    const DownloadEntry &entry() const { return m_entry; }
    DownloadTaskSpecification *downloadTask() const { return m_downloadTask; }

private slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification *check);

private:
    DownloadEntry m_entry;
    QNetworkAccessManager *m_networkManager;
    Configuration *m_config;
    DownloadTaskSpecification *m_downloadTask;
};
