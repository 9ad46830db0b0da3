#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelist.h"

#include <QList>

class Configuration;

// Deletes, one after another, the install paths that the product description
// marks for deletion. A name that would lead outside the install directory
// is reported and left alone; a path that cannot be deleted only leaves a
// debug line.
class FileDeleteListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    FileDeleteListTaskSpecification(const QList<DeleteEntry> *deleteList, Configuration *config, QObject *parent,
                                    qreal weight);

    void execute() override;
    void reset() override;

protected:
    void makeSubtasksAndStart();

    const QList<DeleteEntry> *m_deleteList;
    Configuration *m_config;
};
