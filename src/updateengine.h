#pragma once

#include "bannercache.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class Configuration;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class TaskSpecification;

// The controller of one update session. The main window creates it, calls
// initialize and startUpdate after the start delay, cancelUpdate when the
// user confirms an abort and resetAfterCancel after every updateCanceled.
// The engine owns the program's network access manager (with the proxy of
// update.ini), the session record and the main task of the running step,
// whose download figures it polls every second; that poll is also what
// drives the downloads' idle time-outs.
class UpdateEngine : public QObject
{
    Q_OBJECT

public:
    enum State {
        PRE_INIT = 0,
        POST_INIT = 1,
        RUNNING = 2,
        FINISHED = 3,
        CANCELED = 4,
    };
    Q_ENUM(State)

    UpdateEngine(Configuration *config, QObject *parent);
    ~UpdateEngine() override;

    // Starts the crypto library, continues or discards the recorded session,
    // settles the directories and records the session. False when the run
    // cannot start (fatalError has been raised). Requires PRE_INIT.
    bool initialize();
    // Builds and starts the main task of the step. Requires POST_INIT.
    bool startUpdate();
    // True while a session is set up or running (POST_INIT, RUNNING).
    bool isActive() const;
    // Back to PRE_INIT after a failed or cancelled run. Requires CANCELED.
    void resetAfterCancel();

    State state() const { return static_cast<State>(m_State); }
    QNetworkAccessManager *networkManager() const { return m_networkManager; }

    // Empties a directory tree; symbolic links are neither followed nor
    // deleted. The directory itself stays.
    static void removeDirRecursive(const QString &dir);
    // Start-up clean-up of one folder: libraries and "_old_" copies that
    // older versions left behind.
    static void removeQt4Files(const QString &dir);
    static void removeOldFiles(const QString &dir);

    // Shows the cached banner at once (bannerFound before this returns) or
    // asks the banner server. Called once by the window.
    void getBanner();

    // Largest banner image accepted, in bytes.
    static constexpr qint64 kMaxBannerBytes = BannerCache::MaxBannerBytes;

signals:
    void fatalError(QString errorMessage);
    void error(QString errorMessage);
    void updateProgress(double doneFrac);
    void downloadProgress(qulonglong downloadDone, qulonglong downloadTotal, qulonglong speed, bool downloading);
    void message(QString message);
    void updateFinished();
    void updateCanceled();
    void bannerFound(QByteArray bannerImage, QString clickUrl);

public slots:
    void cancelUpdate();

private slots:
    void onTimer();
    void onTaskFinished();
    void onTaskCanceled();
    void onBannerFound(QString bannerUrl, QString clickUrl);
    void onBannerDownloadFinished();
    void onBannermetaDataChanged();

protected:
    // Seams of the run: the main task of the step (a child of the engine,
    // sharing its network manager) and the crypto start-up, which throws
    // crypt_exception on failure.
    virtual TaskSpecification *createMainTask();
    virtual void initCrypto();

private:
    void applyProxySetting();
    void discardSession(int version, const QString &dir);
    void cleanup();
    void releaseMainTask();
    void releaseBannerReply();
    // Releases the pending banner reply when its headers show that it is no
    // banner (announced too large, or in an encoding other than identity).
    bool refuseBannerReply();
    // Moves what the pending banner reply holds into m_bannerBytes; releases
    // the reply and is false once they are past the limit.
    bool takeBannerBytes();

    int m_State;
    Configuration *m_config;
    TaskSpecification *m_mainTask;
    QTimer *m_timer;
    QNetworkAccessManager *m_networkManager;
    QString m_bannerClickUrl;
    QNetworkReply *p_BannerReply;
    // What the pending banner reply has brought so far, at most one byte
    // past kMaxBannerBytes.
    QByteArray m_bannerBytes;
    // The invalid proxy setting's message, repeated in the details log when
    // the run starts: at construction nobody listens yet.
    QString m_proxyError;
};
