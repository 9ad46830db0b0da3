#pragma once

#include "ui_mainwindow.h"

#include <QByteArray>
#include <QString>
#include <QWidget>

#include <functional>

class Configuration;
class UpdateEngine;

// The program's only window: header, news line, banner, progress bar and
// details log. It owns the update engine, starts the run when main's start
// shot fires, shows what the engine reports, asks before a running update is
// aborted and, after a successful step, starts the next program (the new
// updater after step one, the client after step two) and closes.
class MainWindow : public QWidget, private Ui::MainWindow
{
    Q_OBJECT

public:
    // Exit status after the next program could not be started.
    static constexpr int StartFailedStatus = 3;

    using EngineFactory = std::function<UpdateEngine *(Configuration *config, QObject *parent)>;

    // makeEngine is a seam for tests; by default the real engine is made.
    explicit MainWindow(Configuration *config, const EngineFactory &makeEngine = EngineFactory());
    ~MainWindow() override;

    // Builds the header from the parsed settings; called once by main.
    void updateHeaderText();
    // Hands the news text to the news line.
    void startNews();

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void onFatalConfigError(QString errorMessage);
    void onFatalError(QString errorMessage);
    void onError(QString errorMessage);
    void onStartUpdate();
    void onStartNewUpdater();
    void onStartVN3Client();
    void onAppendText(QString text);
    void onProgressUpdate(double doneFrac);
    void onUpdateFinished();
    void onUpdateCanceled();
    void onOtherInstanceActivate(const QString &message);
    void onBannerFound(const QByteArray &bannerImage, const QString &clickUrl);
    void onDetailsPressed();

private:
    // Shown instead of closing as if the next program had started.
    void reportStartFailure(const QString &errorMessage);

    Configuration *m_config;
    UpdateEngine *m_engine;
    bool m_finished;
    bool m_closeRequested;
};
