/*
 * Fetches one download entry. execute builds the remote path from the entry's section and name,
 * and the local path from the temporary directory and the name. It then adds a download subtask
 * and a signature check on that same local file to a composed task whose parallel limit is one.
 * onSigCheckDone deletes the file when the check fails.
 */
#include "downloadfiletaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"

#include <QFile>

#include <limits>

DownloadFileTaskSpecification::DownloadFileTaskSpecification(const DownloadEntry &entry,
                                                             QNetworkAccessManager *networkManager,
                                                             Configuration *config, QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_entry(entry)
    , m_networkManager(networkManager)
    , m_config(config)
    , m_downloadTask(nullptr)
{
}

void DownloadFileTaskSpecification::execute()
{
    const QString remotePath = m_entry.section + QLatin1Char('/') + m_entry.name;
    const QString localPath = m_config->m_tempDir + QLatin1Char('/') + m_entry.name;
    // The listed size is unsigned, but the download task takes a signed size; a value above
    // qint64's maximum is clamped to that maximum instead of wrapping to a negative number.
    const qint64 expectedSize = m_entry.size > quint64(std::numeric_limits<qint64>::max())
                                    ? std::numeric_limits<qint64>::max()
                                    : qint64(m_entry.size);

    // DOWNLOAD_WEIGHT and CHECK_WEIGHT add up to 1, so this entry's share is split 80/20 between
    // fetching the file and checking it.
    m_downloadTask = new DownloadTaskSpecification(m_networkManager, remotePath, m_config->m_versionNumber, localPath,
                                                   expectedSize, this, DOWNLOAD_WEIGHT);
    addSubtask(m_downloadTask);

    // The check reads localPath, the same file the download writes, and reports its verdict
    // through checkDone to onSigCheckDone.
    auto *check = new CheckSignatureTaskSpecification(localPath, m_entry.checksum, true, this, CHECK_WEIGHT);
    connect(check, SIGNAL(checkDone(bool,CheckSignatureTaskSpecification*)), this,
            SLOT(onSigCheckDone(bool,CheckSignatureTaskSpecification*)));
    addSubtask(check);

    m_State = RUNNING;
    startSubtasks();
}

void DownloadFileTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification *check)
{
    // Runs before the check ends the task failed, so nothing later in the
    // run can pick the file up.
    if (!pass)
        QFile::remove(check->file());
}

void DownloadFileTaskSpecification::reset()
{
    clearForNewRound();
    // Cleared together with the subtasks, so downloadTask() returns null until execute makes the
    // next round's download.
    m_downloadTask = nullptr;
    TaskSpecification::reset();
}
