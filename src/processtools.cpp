/*
 * Starts the client's run script or the "update" program in a given directory as detached
 * processes, and builds the argument list that hands step one over to step two. Both start methods
 * go through one helper, which reports a missing program apart from a failed start.
 */
#include "processtools.h"

#include "configuration.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QProcess>

namespace {

bool startDetached(const QString &program, const QStringList &arguments, const QString &dir,
                   QString *errorMessage)
{
    // isFile follows links and is false for a missing path or a directory. Either case is reported
    // as not found, without any attempt to start.
    if (!QFileInfo(program).isFile()) {
        qDebug() << "Failed to find" << program;
        if (errorMessage)
            *errorMessage = QCoreApplication::translate("QObject", "Failed to find \"%1\".").arg(program);
        return false;
    }
    qDebug() << "starting" << program;
    // This reports only whether the process could be started; its exit status is never seen here.
    if (!QProcess::startDetached(program, arguments, dir)) {
        if (errorMessage)
            *errorMessage = QCoreApplication::translate("QObject", "Failed to start \"%1\".").arg(program);
        return false;
    }
    return true;
}

} // namespace

bool ProcessTools::startVn3Client(const QString &dir, QString *errorMessage)
{
    qDebug() << "startVn3Client";
    const QString program = dir + QLatin1Char('/') + Configuration::clientRunScriptName();
    return startDetached(program, QStringList(), dir, errorMessage);
}

bool ProcessTools::startClientUpdater(const QString &dir, const QStringList &arguments, QString *errorMessage)
{
    qDebug() << "startClientUpdater" << dir << arguments;
    const QString program = dir + QLatin1String("/update");
    qDebug() << "startNewUpdater_linux" << program;
    return startDetached(program, arguments, dir, errorMessage);
}

QStringList ProcessTools::clientUpdaterArguments(const Configuration &config)
{
    QStringList arguments;
    arguments << QStringLiteral("--clientupdate") << Configuration::platformProductName(true)
              << QString::number(config.m_versionNumber)
              << (config.m_versionString.isEmpty() ? QStringLiteral("#") : config.m_versionString);
    if (!config.m_newsText.isEmpty())
        arguments << config.m_newsText;
    return arguments;
}
