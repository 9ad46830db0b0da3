#pragma once

#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>

// What a run updates to. Configuration carries it as a base, so its fields
// read directly off the configuration (config->m_versionNumber).
struct UpdateTarget
{
    int m_channel = 0;       // a Configuration::Channel value
    QString m_clientType;    // product name, e.g. "client_linux_x86"
    int m_versionNumber = 0; // 0: no version set yet
    QString m_versionString; // header text; empty for none
    QString m_newsText;      // news line (HTML); empty for none
};

// The settings of one run: which step runs, the channel and its download
// base URL, what to update to, the temporary and install directories and the
// update settings of update.ini. Created by main without a parent; the window,
// the engine and the update tasks read its fields directly.
class Configuration : public QObject, public UpdateTarget
{
    Q_OBJECT

public:
    enum Channel { STABLE = 0, BETA = 1, ALPHA = 2 };
    Q_ENUM(Channel)

    // Answers the Retry/Abort question after a failed version query: true
    // to try again, false to give up.
    using RetryPrompt = std::function<bool()>;

    explicit Configuration(QObject *parent = nullptr);
    ~Configuration() override;

    // Completes the settings from the program's arguments (may ask the update
    // server); false when the run cannot start.
    bool parseCommandLineOptions();
    // The same for a given argument list, the program name first.
    bool parseCommandLineOptions(const QStringList &arguments);

    void getUpdateChannel();
    bool getDefaultParameters();
    bool parseClientTypeAndVersion(const QStringList &arguments, int index);
    bool parseVersion(const QString &text, const QString &errorTemplate);
    // The entry of the update server's reply for channel (version field,
    // version text), the news text stored through newsText; an empty pair when
    // the user gives up or the reply has no entry for the channel.
    QPair<QString, QString> queryLatestVersion(int channel, QString *newsText);

    // Proxy and parallel downloads from the group "update" of the update.ini
    // beside the executable.
    void readUpdateSettings();
    // Settles the directories of the run: an empty tempDir makes a new
    // temporary directory, an empty installDir means the executable's one.
    bool initalizeStart(const QString &tempDir, const QString &installDir);
    bool createTempDir();
    // The per-user configuration directory, ending with "/".
    static QString configDir();

    static QString applicationDir();
    static QString platformProductName(bool client);
    static QString clientRunScriptName();
    static bool isClientInstallDir(const QString &dir);
    // The built-in download base URL of the stable and beta channels.
    static QString defaultBaseUrl();
    // True when dir is a temporary directory as this program makes them: a
    // real directory (not a link) named "voicenest_temp_" and a number from 0
    // to 999, directly inside the system temporary directory, owned by the
    // current user. Only such a directory may be deleted on a record's word.
    static bool isOwnTempDir(const QString &dir);

    // Seams for local runs and tests: where the version query goes, how long
    // it waits for each reply, what answers the Retry/Abort question (an empty
    // function restores the message box) and which directory counts as the
    // executable's (empty restores the real one).
    void setUpdateServer(const QString &host, quint16 port);
    void setQueryTimeout(int milliseconds);
    void setRetryPrompt(RetryPrompt prompt);
    static void overrideApplicationDir(const QString &dir);

    int m_clientUpdate = 0; // 1 in step two ("--clientupdate"), 0 in step one
    QString m_tempDir;
    QString m_installDir;
    QString m_proxy;
    int m_streams = 0;

    // The longest version text that an error box shows whole; a longer one is
    // cut there and marked with an ellipsis. A version number has at most 11
    // characters ("-2147483648"), so the cut keeps far more than a typo needs,
    // while the box stays about as wide as the window (486 pixels) instead of
    // laying out, and drawing, an argument of any length.
    static constexpr int kMaxShownVersionLength = 64;

    // Download base URL of the channel, ending with "/"; set by getUpdateChannel.
    static QString s_channelBaseUrl;

signals:
    void fatalError(QString errorMessage);
    void message(QString message);

private:
    bool askRetry();

    QString m_serverHost;
    quint16 m_serverPort;
    int m_queryTimeoutMs;
    RetryPrompt m_retryPrompt;
};
