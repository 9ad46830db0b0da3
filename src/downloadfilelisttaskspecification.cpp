/*
 * Runs the download step. execute first checks that every entry name stays inside the temporary
 * directory and creates the directories the entries need. It then adds one equally weighted
 * download subtask per entry and starts them through the composed-task machinery, at most
 * parallelLimit(m_streams) at once. getDownloadProgress replaces the subtasks' reported total with
 * the sum of the listed sizes, and reset clears both the subtasks and that sum for a new round.
 */
#include "downloadfilelisttaskspecification.h"

#include "configuration.h"
#include "downloadfiletaskspecification.h"
#include "pathresolver.h"

#include <QDir>
#include <QSet>

DownloadFileListTaskSpecification::DownloadFileListTaskSpecification(const QList<DownloadEntry> *entries,
                                                                     QNetworkAccessManager *networkManager,
                                                                     Configuration *config, QObject *parent,
                                                                     qreal weight)
    : ComposedTaskSpecification(parallelLimit(config->m_streams), weight, parent)
    , m_entries(entries)
    , m_networkManager(networkManager)
    , m_config(config)
    , m_totalBytes(0)
{
}

// Clamps the configured stream count: 0 or a negative value gives 1, and 10 gives 6.
int DownloadFileListTaskSpecification::parallelLimit(int streams)
{
    return qBound(1, streams, MAX_PARALLEL_DOWNLOADS);
}

void DownloadFileListTaskSpecification::execute()
{
    // An empty list finishes at once and never touches the disk.
    if (m_entries->isEmpty()) {
        emit message(QStringLiteral("No downloads needed"));
        setFinished();
        return;
    }
    // On a false return, createDirectories has already reported the problem and marked the task
    // failed.
    if (!createDirectories())
        return;
    emit message(QStringLiteral("Downloading files"));

    // Each entry gets an equal share of the progress: with 4 entries, each share is 0.25.
    const qreal share = 1.0 / m_entries->size();
    for (const DownloadEntry &entry : *m_entries) {
        addSubtask(new DownloadFileTaskSpecification(entry, m_networkManager, m_config, this, share));
        m_totalBytes += entry.size;
    }
    m_State = RUNNING;
    startSubtasks();
}

bool DownloadFileListTaskSpecification::createDirectories()
{
    // Seeded with "." so that names without a slash never call mkpath; each directory is made
    // once, however many entries share it.
    QSet<QString> made{QStringLiteral(".")};
    const QDir tempDir(m_config->m_tempDir);
    for (const DownloadEntry &entry : *m_entries) {
        // Names come from the server: none may lead out of the temporary
        // directory, through ".." or through a link.
        const ResolvedPath resolved = resolvePathInside(m_config->m_tempDir, entry.name);
        if (!resolved.ok) {
            emit message(resolved.error);
            setFailed();
            return false;
        }
        // A name "a/b/c.bin" needs the directory "a/b", and mkpath makes any of its levels that
        // are missing.
        const int slash = entry.name.lastIndexOf(QLatin1Char('/'));
        const QString dir = slash < 0 ? QStringLiteral(".") : entry.name.left(slash);
        if (made.contains(dir))
            continue;
        if (!tempDir.mkpath(dir)) {
            emit message(QStringLiteral("Could not create dir %1").arg(tempDir.canonicalPath() + QLatin1Char('/') + dir));
            setFailed();
            return false;
        }
        made.insert(dir);
    }
    return true;
}

void DownloadFileListTaskSpecification::getDownloadProgress(quint64 &downloadDone, quint64 &downloadTotal,
                                                            quint64 &speed, bool &downloading)
{
    ComposedTaskSpecification::getDownloadProgress(downloadDone, downloadTotal, speed, downloading);
    // The total comes from the listed sizes, so it is known before any server answers and also
    // covers subtasks that have not started yet.
    downloadTotal = m_totalBytes;
}

void DownloadFileListTaskSpecification::reset()
{
    // m_totalBytes is summed again in execute, so it must be zeroed here or a second round would
    // count every size twice.
    clearForNewRound();
    m_totalBytes = 0;
    TaskSpecification::reset();
}
