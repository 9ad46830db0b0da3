#pragma once

#include "asyncfunc.h"
#include "asynctaskspecification.h"
#include "downloadreplacelist.h"

#include <QHash>
#include <QStringList>

#include <memory>

class Configuration;
class DescriptionText;
class QSettings;

// Compiles the verified product description against the installed files into
// the download, replace and delete lists, on a pool thread. The caller's
// record receives the lists only when the whole compilation succeeded.
class MakeDownloadReplaceListTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT

public:
    MakeDownloadReplaceListTaskSpecification(Configuration *config, DownloadReplaceList *target, QObject *parent,
                                             double weight);
    ~MakeDownloadReplaceListTaskSpecification() override;

protected:
    ASyncFunc *createFunc() override;
    void handleRunResult(bool ok) override;

private:
    Configuration *m_config;
    DownloadReplaceList *m_target;
    // Written only by the worker; read here after its result has arrived.
    DownloadReplaceList m_lists;
};

class MakeDownloadReplaceListFunc : public ASyncFunc
{
    Q_OBJECT

public:
    MakeDownloadReplaceListFunc(Configuration *config, DownloadReplaceList *out);
    ~MakeDownloadReplaceListFunc() override;

    bool run() override;

    // The number of keys in all groups together.
    static int countEntries(QSettings &ini);

private:
    // The value of key split into its fields; none when the ini reader's
    // reading of it loses text.
    QStringList fieldsOf(QSettings &ini, const QString &key);
    // False (with the invalid-line warning) when a name from the group
    // would lead outside the directory it belongs to.
    bool acceptName(const QString &baseDir, const QString &name, const QString &group);
    bool compileGroup(QSettings &ini, const QString &group, int count, int *counter);
    void compileDeletes(QSettings &ini, const QStringList &keys, int count, int *counter);
    void invalidLine(const QString &group);
    void copyUpToDate(const QString &installedPath, const QString &installPath, const QString &digest);
    // Removes what an unpack or patch of installed that was killed midway
    // left beside it.
    void removeStagedLeftovers(const QString &installed);
    // Removes the new versions of installed that a killed run wrote beside
    // it but never put in place.
    void removeUnplacedVersions(const QString &installed);

    Configuration *m_config;
    DownloadReplaceList *m_out;
    // Per directory, the names there that may be unfinished staged files:
    // each directory is listed once.
    QHash<QString, QStringList> m_stagedNames;
    // The description's values as its lines hold them, read on first need.
    std::unique_ptr<DescriptionText> m_text;
};
