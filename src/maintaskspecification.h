#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelist.h"

class Configuration;
class QNetworkAccessManager;

// The root of one update run: product description, list compilation and
// downloads, then either the new updater's assembly (step one) or the
// client's replacements and deletions (step two), one step at a time. The
// steps pass their results to one another through the lists held here.
class MainTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    MainTaskSpecification(QNetworkAccessManager *networkManager, Configuration *config, QObject *parent,
                          qreal weight);
    ~MainTaskSpecification() override;

    void execute() override;
    void reset() override;

    const DownloadReplaceList &lists() const { return m_lists; }

private:
    void makeSubtasksAndStart();

    QNetworkAccessManager *m_networkManager;
    Configuration *m_config;
    DownloadReplaceList m_lists;
};
