#pragma once

#include <QString>
#include <QStringList>

class Configuration;

// Starts the program that comes after a successful step, detached, so that
// it outlives the updater: the new updater after step one, the client's run
// script after step two. A start that fails returns false with a text for
// the user, so the caller does not end as if it had worked.
class ProcessTools
{
public:
    ProcessTools() = delete;

    // Starts dir + "/" + the run script, without arguments, in dir.
    static bool startVn3Client(const QString &dir, QString *errorMessage = nullptr);
    // Starts dir + "/update" with the arguments, each as one argument (no
    // shell involved), in dir.
    static bool startClientUpdater(const QString &dir, const QStringList &arguments,
                                   QString *errorMessage = nullptr);

    // The command line that hands a finished step one over to step two:
    // "--clientupdate", the client's product name, the version number, the
    // version text ("#" for none) and the news text when there is one.
    static QStringList clientUpdaterArguments(const Configuration &config);
};
