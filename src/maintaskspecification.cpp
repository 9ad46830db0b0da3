/*
 * Runs one update as a fixed chain of sub-tasks that share m_lists: the description download, the
 * list compilation that fills the lists, the downloads, and then either the client's replacements
 * and deletions or the updater's self-unzip. reset() empties both sub-tasks and lists, so a new
 * run starts from nothing.
 */
#include "maintaskspecification.h"

#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "inidownloadtaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager *networkManager, Configuration *config,
                                             QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_networkManager(networkManager)
    , m_config(config)
{
}

MainTaskSpecification::~MainTaskSpecification()
{
    m_lists.clear();
}

void MainTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting update process for ")
                 + (m_config->m_clientUpdate == 1 ? QStringLiteral("client") : QStringLiteral("updater")));
    makeSubtasksAndStart();
}

void MainTaskSpecification::makeSubtasksAndStart()
{
    // Later steps read the lists when they execute, after the compilation
    // has filled them.
    addSubtask(new IniDownloadTaskSpecification(m_networkManager, m_config, this, 0.1));
    addSubtask(new MakeDownloadReplaceListTaskSpecification(m_config, &m_lists, this, 0.05));
    addSubtask(new DownloadFileListTaskSpecification(&m_lists.downloads, m_networkManager, m_config, this, 0.4));
    // Only a value of exactly 1 takes the client branch. Its shares add up to 1.0 with those
    // above.
    if (m_config->m_clientUpdate == 1) {
        addSubtask(new FileReplaceListTaskSpecification(&m_lists.replaces, m_config, this, 0.4));
        addSubtask(new FileDeleteListTaskSpecification(&m_lists.deletes, m_config, this, 0.05));
    } else {
        addSubtask(new UpdateSelfUnzipTaskSpecification(&m_lists.replaces, m_config, this, 0.4));
    }
    m_State = RUNNING;
    startSubtasks();
}

void MainTaskSpecification::reset()
{
    // Sub-tasks are cleared first, then the lists they were given pointers into.
    clearForNewRound();
    m_lists.clear();
    TaskSpecification::reset();
}
