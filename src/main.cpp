/*
 * Starts the updater. It discards all diagnostics, removes files left by earlier installs, and
 * defers to an instance that is already running. Then it loads translations, builds the
 * configuration and window, and starts the update after a short delay.
 */
#include "configuration.h"
#include "mainwindow.h"
#include "singleinstancechecker.h"
#include "updateengine.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QLocale>
#include <QTimer>
#include <QTranslator>

namespace {

constexpr int kStartDelayMs = 2000;

// The updater writes no diagnostics anywhere, neither its own nor Qt's.
void discardMessageOutput(QtMsgType, const QMessageLogContext &, const QString &)
{
}

} // namespace

int main(int argc, char **argv)
{
    // Installed before the application object, so messages raised while that object is built are
    // dropped too.
    qInstallMessageHandler(discardMessageOutput);
    QApplication app(argc, argv);

    const QString dir = Configuration::applicationDir();
    qDebug() << "Voicenest updater started";

    UpdateEngine::removeQt4Files(dir);
    // The empty entry stands for the application directory itself.
    for (const char *folder : {"", "/old", "/imageformats", "/accessible", "/sqldrivers"})
        UpdateEngine::removeOldFiles(dir + QLatin1String(folder));
    QDir(dir).rmdir(QStringLiteral("old")); // only when nothing is left in it
    qDebug() << "Removing old files done";

    // True when another instance took the message. That instance raises its window on "#", and
    // this one exits with status 0.
    if (SingleInstanceChecker::sendMessage(QStringLiteral("#"))) {
        qDebug() << "Detected other instance running, aborting";
        return 0;
    }

    const QString locale = QLocale::system().name();
    QTranslator translator;
    translator.load(dir + QLatin1String("/translations/update_") + locale);
    app.installTranslator(&translator);
    QTranslator qtTranslator;
    qtTranslator.load(dir + QLatin1String("/translations/qt_") + locale);
    app.installTranslator(&qtTranslator);

    Configuration config;
    MainWindow window(&config);

    // A failed parse ends with status 1 before the window is shown or any update starts.
    if (!config.parseCommandLineOptions()) {
        qDebug() << "Failed ot parse command line options, aborting";
        return 1;
    }

    QTimer::singleShot(kStartDelayMs, &window, SLOT(onStartUpdate()));
    window.updateHeaderText();
    window.show();
    window.startNews();
    return app.exec();
}
