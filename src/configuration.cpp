/*
 * Builds the settings of one run. parseCommandLineOptions first reads update.ini through
 * getUpdateChannel, which picks the channel, the static download base URL and, for alpha, a
 * version number; then it takes client type and version from the arguments, and
 * getDefaultParameters fills what is still missing, asking the update server in a Retry/Abort loop
 * when no version is set. A nonzero m_versionNumber stops both the server query and any later
 * parseVersion, so the order of these calls decides which version wins. The rest makes or checks
 * the run's temporary directory and reads update settings.
 */
#include "configuration.h"

#include "updateserverquery.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSettings>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#ifndef VN_DEFAULT_BASE_URL
#error "VN_DEFAULT_BASE_URL must be defined by the build"
#endif

// Empty until getUpdateChannel runs; shared by every Configuration in the process.
QString Configuration::s_channelBaseUrl;

namespace {

const char kIniName[] = "update.ini";
const char kTempDirPrefix[] = "voicenest_temp_";
const int kTempDirCount = 1000;

// A function-local static, so overrideApplicationDir and applicationDir share one value; empty
// means the real executable directory.
QString &applicationDirOverride()
{
    static QString dir;
    return dir;
}

QString withTrailingSlash(const QString &text)
{
    return text.endsWith(QLatin1Char('/')) ? text : text + QLatin1Char('/');
}

// Any answer but Abort counts as a wish to retry.
bool showRetryAbortBox()
{
    const int answer = QMessageBox::critical(
        nullptr, QCoreApplication::translate("QObject", "Error"),
        QCoreApplication::translate("QObject", "Failed to query latest client\nversion from update server."),
        QMessageBox::Retry | QMessageBox::Abort, QMessageBox::NoButton);
    return answer != QMessageBox::Abort;
}

// The version text as the error box shows it: cut after
// kMaxShownVersionLength characters, never between the two halves of a
// surrogate pair, and marked as cut.
QString shownVersion(const QString &text)
{
    if (text.size() <= Configuration::kMaxShownVersionLength)
        return text;
    int length = Configuration::kMaxShownVersionLength;
    // Example: a 70-character text whose character at index 63 is a high surrogate keeps 63
    // characters plus the ellipsis, not 64, so the low half is not left alone.
    if (text.at(length - 1).isHighSurrogate())
        --length;
    return text.left(length) + QChar(0x2026); // HORIZONTAL ELLIPSIS
}

} // namespace

// The query goes to the default server until setUpdateServer or setQueryTimeout change it, and the
// retry question shows the message box until setRetryPrompt replaces it.
Configuration::Configuration(QObject *parent)
    : QObject(parent),
      m_serverHost(UpdateServerQuery::defaultHost()),
      m_serverPort(UpdateServerQuery::DefaultPort),
      m_queryTimeoutMs(UpdateServerQuery::DefaultTimeoutMs),
      m_retryPrompt(showRetryAbortBox)
{
}

Configuration::~Configuration() = default;

bool Configuration::parseCommandLineOptions()
{
    return parseCommandLineOptions(QCoreApplication::arguments());
}

bool Configuration::parseCommandLineOptions(const QStringList &arguments)
{
    qDebug() << "parseCommandLineOptions" << arguments;
    // Counts the arguments after the program name; qMax keeps an empty list at 0 instead of -1.
    const int n = qMax(0, arguments.size() - 1);
    const QString first = n >= 1 ? arguments.at(1) : QString();
    const bool clientUpdate = first == QLatin1String("--clientupdate");
    // Set before getDefaultParameters, which picks the default product name from it.
    m_clientUpdate = clientUpdate ? 1 : 0;

    // Must run before any version is parsed: an alpha revision it sets is then kept by
    // parseVersion and skips the server query.
    getUpdateChannel();

    if (n == 0) {
        qDebug() << "Empty cmdline params";
        return getDefaultParameters();
    }

    if (clientUpdate || first == QLatin1String("--nouser")) {
        qDebug() << "CLIENTUPDATE" << clientUpdate;
        // Example: "prog --clientupdate client_linux_x86 1234 # news" gives n = 5, client type at
        // index 2, version at 3, "#" at 4 (no version text) and the news at 5.
        if (n >= 3) {
            if (!parseClientTypeAndVersion(arguments, 2))
                return false;
            // "#" stands for no version text; the news text may be anything.
            if (n >= 4 && arguments.at(4) != QLatin1String("#"))
                m_versionString = arguments.at(4);
            if (n >= 5)
                m_newsText = arguments.at(5);
        }
        // With a version parsed this returns true without a query, unless the version was 0, which
        // counts as none.
        return getDefaultParameters();
    }

    // Exactly two arguments without a flag give client type and version; getDefaultParameters is
    // not called, so no server query follows.
    if (n == 2)
        return parseClientTypeAndVersion(arguments, 1);

    // One argument, or three or more without a recognised flag, is ignored as a whole.
    qDebug() << "Empty cmdline params";
    return getDefaultParameters();
}

void Configuration::getUpdateChannel()
{
    qDebug() << "Searching update.ini";
    // configDir already ends with "/", applicationDir does not, hence the separator only here.
    const QString userIni = configDir() + QLatin1String(kIniName);
    const QString installIni = applicationDir() + QLatin1Char('/') + QLatin1String(kIniName);
    const bool userFound = QFileInfo::exists(userIni);
    qDebug() << "Update ini check #1 in CONFIG" << userIni << userFound;

    // The per-user file wins as a whole, even when it says nothing of the channel.
    QString iniPath;
    if (userFound) {
        qDebug() << "Found CONFIG/update.ini";
        iniPath = userIni;
    } else {
        const bool installFound = QFileInfo::exists(installIni);
        qDebug() << "Update ini check #2 in INSTALL" << installIni << installFound;
        if (installFound) {
            qDebug() << "Found INSTALL/update.ini";
            iniPath = installIni;
        }
    }

    // No update.ini anywhere: stable channel, no version, built-in URL.
    if (iniPath.isEmpty()) {
        m_channel = STABLE;
        m_versionNumber = 0;
        s_channelBaseUrl = defaultBaseUrl();
        qDebug() << "No update.ini found, using stable channel, URL =" << s_channelBaseUrl;
        return;
    }

    QSettings settings(iniPath, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Channel"));
    const QString alpha = settings.value(QStringLiteral("alpha")).toString();
    // Both spellings are read; either one set to true selects beta.
    bool beta = settings.value(QStringLiteral("beta"), false).toBool();
    if (!beta)
        beta = settings.value(QStringLiteral("Beta"), false).toBool();

    // Any nonempty alpha entry selects alpha, and its text is the channel's base URL.
    if (!alpha.isEmpty()) {
        m_channel = ALPHA;
        // A revision that is not a number counts as none.
        m_versionNumber = settings.value(QStringLiteral("alphaRevno"), 0).toInt();
        s_channelBaseUrl = withTrailingSlash(alpha);
        qDebug() << "Alpha channel detected, URL =" << s_channelBaseUrl;
        return;
    }

    // Beta and stable carry no version from the file, so the version comes from the arguments or
    // the server.
    m_versionNumber = 0;
    m_channel = beta ? BETA : STABLE;
    s_channelBaseUrl = defaultBaseUrl();
    qDebug() << (beta ? "Beta" : "Stable") << "channel detected, URL =" << s_channelBaseUrl;
}

bool Configuration::getDefaultParameters()
{
    // A client type from the arguments wins; otherwise "client_linux_x86" in step two and
    // "update_linux_x86" in step one.
    if (m_clientType.isEmpty())
        m_clientType = platformProductName(m_clientUpdate != 0);
    qDebug() << "getDefaultParameters" << m_clientType;
    qDebug() << "clientType" << m_clientType;

    // A version from update.ini or the arguments makes the server query unnecessary.
    if (m_versionNumber != 0)
        return true;

    // On success the server's news text replaces any news text from the arguments.
    const QPair<QString, QString> entry = queryLatestVersion(m_channel, &m_newsText);
    // Abort, or no version for the channel: nothing more to say to the user.
    if (entry.first.isEmpty())
        return false;
    // m_versionNumber is still 0 here, so parseVersion really converts the server's version field.
    if (!parseVersion(entry.first,
                      QCoreApplication::translate("QObject", "Update server returned invalid version nr (%1)")))
        return false;
    m_versionString = entry.second;
    return true;
}

bool Configuration::parseClientTypeAndVersion(const QStringList &arguments, int index)
{
    // Both index checks emit fatalError, so the caller only has to stop on false.
    if (index < 0 || index >= arguments.size()) {
        emit fatalError(QCoreApplication::translate("QObject", "No client type specified"));
        return false;
    }
    m_clientType = arguments.at(index);
    if (index + 1 >= arguments.size()) {
        emit fatalError(QCoreApplication::translate("QObject", "No client version specified"));
        return false;
    }
    return parseVersion(arguments.at(index + 1), QCoreApplication::translate("QObject", "Invalid version nr (%1)"));
}

bool Configuration::parseVersion(const QString &text, const QString &errorTemplate)
{
    // A version already set (the alpha revision of update.ini) wins.
    if (m_versionNumber != 0)
        return true;
    bool ok = false;
    // On failure toInt yields 0, so a rejected text leaves no version set; "12a", for example,
    // gives 0 and the box "Invalid version nr (12a)".
    m_versionNumber = text.toInt(&ok, 10);
    if (ok)
        return true;
    emit fatalError(errorTemplate.arg(shownVersion(text)));
    return false;
}

QPair<QString, QString> Configuration::queryLatestVersion(int channel, QString *newsText)
{
    // One query object serves every attempt of the loop.
    UpdateServerQuery query(m_serverHost, m_serverPort, m_queryTimeoutMs);
    // Leaves only on a successful query or when the prompt answers false.
    for (;;) {
        if (query.exec()) {
            if (newsText)
                *newsText = query.m_text;
            return query.value(channel);
        }
        if (!askRetry())
            return QPair<QString, QString>();
    }
}

bool Configuration::askRetry()
{
    // Never empty: the constructor and setRetryPrompt both fall back to the message box.
    return m_retryPrompt();
}

void Configuration::readUpdateSettings()
{
    // Only the update.ini beside the executable counts here, not the per-user one.
    QSettings settings(applicationDir() + QLatin1Char('/') + QLatin1String(kIniName), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("update"));
    m_proxy = settings.value(QStringLiteral("proxy")).toString();
    // A missing, non-numeric (toInt gives 0) or negative value falls back to 6 streams.
    m_streams = settings.value(QStringLiteral("streams"), 6).toInt();
    if (m_streams <= 0)
        m_streams = 6;
}

bool Configuration::initalizeStart(const QString &tempDir, const QString &installDir)
{
    qDebug() << "initalizeStart" << tempDir << installDir;
    if (tempDir.isEmpty()) {
        if (!createTempDir())
            return false;
    } else {
        m_tempDir = tempDir;
    }
    m_installDir = installDir.isEmpty() ? applicationDir() : installDir;
    return true;
}

bool Configuration::createTempDir()
{
    const QString base = QDir::tempPath();
    if (base.isEmpty()) {
        qDebug() << "*Error* Unable to get temp directory";
        emit fatalError(QCoreApplication::translate("QObject", "Unable to get temp directory."));
        return false;
    }
    // The result is not checked; if the directory is still missing, every mkdir below fails and
    // the error is reported after the loop.
    QDir().mkpath(base);
    const QString prefix = withTrailingSlash(base) + QLatin1String(kTempDirPrefix);
    // QString::number never writes leading zeros, so each name made here matches the pattern that
    // isOwnTempDir accepts.
    for (int i = 0; i < kTempDirCount; ++i) {
        const QString candidate = prefix + QString::number(i);
        // mkdir fails on any existing name (file, directory or link, even a
        // dangling one), so another user cannot hand us a directory of theirs
        // in the shared temporary directory.
        if (::mkdir(QFile::encodeName(candidate).constData(), 0700) != 0)
            continue;
        // The umask may have taken bits from the owner; it may not keep them.
        ::chmod(QFile::encodeName(candidate).constData(), 0700);
        m_tempDir = candidate;
        return true;
    }
    // All 1000 names already exist or could not be made.
    qDebug() << "*Error* Unable to create temp directory";
    emit fatalError(QCoreApplication::translate("QObject", "Unable to create temp directory."));
    return false;
}

QString Configuration::configDir()
{
    // The environment variable, when set and nonempty, replaces the home-directory default.
    const QString fromEnvironment = qEnvironmentVariable("VN3_CONFIG_DIR");
    if (fromEnvironment.isEmpty())
        return QDir::homePath() + QLatin1String("/.vn3client/");
    return withTrailingSlash(fromEnvironment);
}

QString Configuration::applicationDir()
{
    const QString &overridden = applicationDirOverride();
    return overridden.isEmpty() ? QCoreApplication::applicationDirPath() : overridden;
}

QString Configuration::platformProductName(bool client)
{
    return QString::fromLatin1(client ? "client" : "update") + QLatin1String("_linux_x86");
}

QString Configuration::clientRunScriptName()
{
    return QStringLiteral("vn3client_runscript.sh");
}

bool Configuration::isClientInstallDir(const QString &dir)
{
    if (dir.isEmpty())
        return false;
    const QDir d(dir);
    // Either of the two executables marks the directory as a client installation.
    return QFileInfo::exists(d.filePath(QStringLiteral("vn3client_linux_x86")))
           || QFileInfo::exists(d.filePath(QStringLiteral("vn3client_linux_amd64")));
}

QString Configuration::defaultBaseUrl()
{
    // The #error above ensures the build defines this.
    return QStringLiteral(VN_DEFAULT_BASE_URL);
}

bool Configuration::isOwnTempDir(const QString &dir)
{
    // Only the exact form this program writes: absolute, clean (no "." or
    // ".." that a link could redirect), the name of a number 0 to 999.
    if (dir.isEmpty() || !QDir::isAbsolutePath(dir) || QDir::cleanPath(dir) != dir)
        return false;
    const QFileInfo info(dir);
    // No leading zeros: "voicenest_temp_007" is refused, matching the names createTempDir writes.
    static const QRegularExpression name(QStringLiteral("^voicenest_temp_(0|[1-9][0-9]{0,2})$"));
    if (!name.match(info.fileName()).hasMatch())
        return false;

    // canonicalFilePath resolves links and is empty for a missing path, so the parent has to be
    // the very system temporary directory, reached by whatever path.
    const QString systemTemp = QFileInfo(QDir::tempPath()).canonicalFilePath();
    const QString parent = QFileInfo(info.path()).canonicalFilePath();
    if (systemTemp.isEmpty() || parent != systemTemp)
        return false;

    struct stat status;
    // lstat does not follow a final link, so a link to a directory fails S_ISDIR.
    if (::lstat(QFile::encodeName(dir).constData(), &status) != 0)
        return false;
    // The directory must belong to the effective user that runs this program.
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid();
}

void Configuration::setUpdateServer(const QString &host, quint16 port)
{
    m_serverHost = host;
    m_serverPort = port;
}

void Configuration::setQueryTimeout(int milliseconds)
{
    m_queryTimeoutMs = milliseconds;
}

void Configuration::setRetryPrompt(RetryPrompt prompt)
{
    // An empty function restores the message box, so askRetry always has something to call.
    m_retryPrompt = prompt ? std::move(prompt) : RetryPrompt(showRetryAbortBox);
}

void Configuration::overrideApplicationDir(const QString &dir)
{
    // Affects every later applicationDir call in the process, including those of other instances.
    applicationDirOverride() = dir;
}
