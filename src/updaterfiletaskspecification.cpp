/*
 * Builds, at execute time, the two subtasks that produce one file in the temporary directory. The
 * first either applies the entry's patch to the old copy of the target or unpacks the downloaded
 * file. Both write to tempDir/targetName, which the signature check then verifies against the
 * entry's checksum. The two subtasks carry 0.8 and 0.2 of this task's weight.
 */
#include "updaterfiletaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "filereplacetaskspecification.h"
#include "filetaskspecification_patch.h"

UpdaterFileTaskSpecification::UpdaterFileTaskSpecification(const ReplaceEntry &entry, Configuration *config,
                                                           QObject *parent, double weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_entry(entry)
    , m_config(config)
{
}

void UpdaterFileTaskSpecification::execute()
{
    // The temporary directory is read at execute time, not at construction, so whatever value the
    // configuration holds by then is used.
    const QString &tempDir = m_config->m_tempDir;
    const QString output = tempDir + QLatin1Char('/') + m_entry.targetName();
    if (m_entry.hasPatch()) {
        const QString oldCopy = FileReplaceTaskSpecification::oldCopyPath(tempDir, m_entry.targetName());
        addSubtask(new FileTaskSpecification_patch(nullptr, oldCopy, tempDir + QLatin1Char('/') + m_entry.patchName,
                                                   output, this, 0.8));
    } else {
        addSubtask(FileReplaceTaskSpecification::makeUnpackTask(nullptr, m_entry.name,
                                                                 tempDir + QLatin1Char('/') + m_entry.name, output,
                                                                 this, 0.8));
    }
    // The new updater is started after this step: it must be the one the
    // signed description names.
    addSubtask(new CheckSignatureTaskSpecification(output, m_entry.checksum, true, this, 0.2));
    m_State = RUNNING;
    startSubtasks();
}

void UpdaterFileTaskSpecification::reset()
{
    clearForNewRound();
    TaskSpecification::reset();
}
