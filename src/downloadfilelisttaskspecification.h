#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelist.h"

#include <QList>

class Configuration;
class QNetworkAccessManager;

// The download step: makes the directories the downloads need inside the
// temporary directory (refusing names that lead outside it), then runs one
// DownloadFileTaskSpecification per entry, at most the configured number at
// a time.
class DownloadFileListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    // The network manager opens at most six connections per host and queues
    // further requests; a queued request receives nothing and would time out.
    // So no more downloads than that run at once, whatever is configured.
    static constexpr int MAX_PARALLEL_DOWNLOADS = 6;

    // entries: the compiled download list, read when the task is executed.
    DownloadFileListTaskSpecification(const QList<DownloadEntry> *entries, QNetworkAccessManager *networkManager,
                                      Configuration *config, QObject *parent, qreal weight);

    void execute() override;
    void reset() override;
    void getDownloadProgress(quint64 &downloadDone, quint64 &downloadTotal, quint64 &speed,
                             bool &downloading) override;

    static int parallelLimit(int streams);

private:
    bool createDirectories();

    const QList<DownloadEntry> *m_entries;
    QNetworkAccessManager *m_networkManager;
    Configuration *m_config;
    quint64 m_totalBytes;
};
