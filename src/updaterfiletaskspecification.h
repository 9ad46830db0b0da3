#pragma once

#include "composedtaskspecification.h"
#include "downloadreplacelist.h"

class Configuration;

// One file of step one: its unpack or patch, then the check of the result
// against the entry's final digest, one after the other.
class UpdaterFileTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT

public:
    UpdaterFileTaskSpecification(const ReplaceEntry &entry, Configuration *config, QObject *parent, double weight);

    void execute() override;
    void reset() override;

private:
    ReplaceEntry m_entry;
    Configuration *m_config;
};
