#include "updateengine.h"

#include "banner.h"
#include "bannercache.h"
#include "configuration.h"
#include "crypttools.h"
#include "downloadtaskspecification.h"
#include "maintaskspecification.h"
#include "taskspecification.h"
#include "updateinidata.h"
#include "urlclicklabel.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <QtGlobal>

namespace {

constexpr int kPollIntervalMs = 1000;
constexpr quint16 kDefaultProxyPort = 3128;

// Removes dir from its parent once it is empty; false when the parent
// cannot be entered or the directory is not empty.
bool removeEmptyDir(const QString &dir, bool *parentEntered = nullptr)
{
    QDir parent(QFileInfo(dir).absolutePath());
    const bool entered = parent.exists();
    if (parentEntered)
        *parentEntered = entered;
    return entered && parent.rmdir(QFileInfo(dir).fileName());
}

} // namespace

UpdateEngine::UpdateEngine(Configuration *config, QObject *parent)
    : QObject(parent)
    , m_State(PRE_INIT)
    , m_config(config)
    , m_mainTask(nullptr)
    , m_timer(new QTimer(this))
    , m_networkManager(nullptr)
    , p_BannerReply(nullptr)
{
    connect(m_config, &Configuration::message, this, &UpdateEngine::message);
    connect(m_timer, &QTimer::timeout, this, &UpdateEngine::onTimer);
    m_networkManager = new QNetworkAccessManager(this);
    m_config->readUpdateSettings();
    applyProxySetting();
}

UpdateEngine::~UpdateEngine()
{
    // A task still alive may hold replies of the network manager, which as
    // an earlier child would be destroyed first and leave them dangling.
    const QList<TaskSpecification *> tasks = findChildren<TaskSpecification *>(QString(), Qt::FindDirectChildrenOnly);
    for (TaskSpecification *task : tasks)
        disconnect(task, nullptr, this, nullptr);
    qDeleteAll(tasks);
}

void UpdateEngine::applyProxySetting()
{
    const QString setting = m_config->m_proxy;
    if (setting.isEmpty()) {
        // Direct connections, whatever the environment says.
        m_networkManager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        return;
    }
    const QUrl url(setting, QUrl::TolerantMode);
    // A setting without a host ("proxy:3128" reads as a scheme and a path)
    // would send every request to a proxy with an empty name, so that no
    // download could succeed; it counts as invalid like a malformed URL.
    if (!url.isValid() || url.host().isEmpty()) {
        m_proxyError = QStringLiteral("'%1' is an invalid proxy specification").arg(setting);
        emit fatalError(m_proxyError);
        return;
    }
    m_networkManager->setProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, url.host(), static_cast<quint16>(url.port(kDefaultProxyPort))));
}

TaskSpecification *UpdateEngine::createMainTask()
{
    return new MainTaskSpecification(m_networkManager, m_config, this, 1.0);
}

void UpdateEngine::initCrypto()
{
    CryptTools::init();
}

bool UpdateEngine::initialize()
{
    Q_ASSERT_X(m_State == PRE_INIT, "UpdateEngine::initialize", "m_State == PRE_INIT");

    try {
        initCrypto();
    } catch (const crypt_exception &e) {
        emit fatalError(QString::fromUtf8(e.what()));
        return false;
    }

    // Whatever draws from the toolkit's generator later gets another
    // sequence each run.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    qsrand(static_cast<uint>(QDateTime::currentSecsSinceEpoch()));
    QT_WARNING_POP

    if (!m_proxyError.isEmpty())
        emit message(m_proxyError);

    int version = 0;
    QString dir;
    QString vn3dir;
    if (UpdateIniData::get(&version, nullptr, &dir, &vn3dir)) {
        qDebug() << "Current version =" << version << "/ new version =" << m_config->m_versionNumber;
        if (version == m_config->m_versionNumber) {
            qDebug() << "Continuing previous session";
            emit message(tr("Previous update session for v. %1 found").arg(version));
        } else {
            qDebug() << "Cleaning up previous session";
            discardSession(version, dir);
            dir.clear();
            vn3dir.clear();
        }
    }

    if (!m_config->initalizeStart(dir, vn3dir))
        return false;

    qDebug() << "initialize"
             << "modifying update.ini" << m_config->m_clientUpdate;
    UpdateIniData::modify(m_config->m_versionNumber, m_config->m_tempDir, m_config->m_installDir,
                          m_config->m_clientType);
    m_State = POST_INIT;
    return true;
}

void UpdateEngine::discardSession(int version, const QString &dir)
{
    emit message(tr("Cleanup previous session (v. %1, %2) files...").arg(version).arg(dir));
    // The record alone names this directory: delete only what is ours.
    if (Configuration::isOwnTempDir(dir)) {
        removeDirRecursive(dir);
        bool parentEntered = false;
        const bool removed = removeEmptyDir(dir, &parentEntered);
        if (parentEntered)
            emit message(removed ? tr("Ok") : tr("Failed to remove directory"));
    }
    // Only the record goes; the file also holds the user's settings.
    UpdateIniData::remove();
}

bool UpdateEngine::startUpdate()
{
    Q_ASSERT_X(m_State == POST_INIT, "UpdateEngine::startUpdate", "m_State == POST_INIT");
    qDebug() << "Starting update";

    m_mainTask = createMainTask();
    connect(m_mainTask, &TaskSpecification::finished, this, &UpdateEngine::onTaskFinished);
    connect(m_mainTask, &TaskSpecification::canceled, this, &UpdateEngine::onTaskCanceled);
    connect(m_mainTask, &TaskSpecification::error, this, &UpdateEngine::error);
    connect(m_mainTask, &TaskSpecification::updateProgress, this, &UpdateEngine::updateProgress);
    connect(m_mainTask, &TaskSpecification::message, this, &UpdateEngine::message);

    m_State = RUNNING;
    m_timer->start(kPollIntervalMs);
    m_mainTask->execute();
    return true;
}

bool UpdateEngine::isActive() const
{
    return m_State == POST_INIT || m_State == RUNNING;
}

void UpdateEngine::resetAfterCancel()
{
    Q_ASSERT_X(m_State == CANCELED, "UpdateEngine::resetAfterCancel", "m_State==CANCELED");
    m_State = PRE_INIT;
    if (m_mainTask) {
        disconnect(m_mainTask, nullptr, this, nullptr);
        releaseMainTask();
    }
}

void UpdateEngine::cancelUpdate()
{
    if (m_State != RUNNING || !m_mainTask)
        return;
    m_mainTask->cancel();
}

void UpdateEngine::onTimer()
{
    if (m_State != RUNNING || !m_mainTask)
        return;
    quint64 downloadDone = 0;
    quint64 downloadTotal = 0;
    quint64 speed = 0;
    bool downloading = false;
    m_mainTask->getDownloadProgress(downloadDone, downloadTotal, speed, downloading);
    // The poll drives the downloads' idle time-outs, so it may have ended the
    // run itself: the closing zeros are then out and stay the last report.
    if (m_State != RUNNING)
        return;
    emit downloadProgress(downloadDone, downloadTotal, speed, downloading);
}

void UpdateEngine::onTaskFinished()
{
    m_timer->stop();
    cleanup();
    m_State = FINISHED;
    emit message(tr("Update successfully finished"));
    releaseMainTask();
    emit downloadProgress(0, 0, 0, false);
    emit updateFinished();
}

void UpdateEngine::cleanup()
{
    qDebug() << "cleanup";
    if (m_config->m_clientUpdate) {
        qDebug() << "Removing temporary files";
        emit message(tr("Remove temporary files..."));
        QString dir;
        if (UpdateIniData::get(nullptr, nullptr, &dir, nullptr) && Configuration::isOwnTempDir(dir)) {
            removeDirRecursive(dir);
            removeEmptyDir(dir);
            UpdateIniData::remove();
        }
        emit message(tr("Temporary files removed."));
    } else {
        // The temporary directory stays: it holds the new updater and the
        // record that step two continues.
        qDebug() << "Deleted local update.ini" << UpdateIniData::path();
        UpdateIniData::remove();
        emit message(tr("Removed temporary update.ini"));
    }
}

void UpdateEngine::onTaskCanceled()
{
    m_timer->stop();
    m_State = CANCELED;
    if (m_mainTask && m_mainTask->state() == TaskSpecification::CANCELED)
        emit message(tr("User aborted update"));
    releaseMainTask();
    emit downloadProgress(0, 0, 0, false);
    emit updateCanceled();
}

void UpdateEngine::releaseMainTask()
{
    // Called from within the task's own signal.
    if (m_mainTask)
        m_mainTask->deleteLater();
    m_mainTask = nullptr;
}

void UpdateEngine::removeDirRecursive(const QString &dir)
{
    const QDir root(dir);
    const QFileInfoList entries =
        root.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // Files first, then sub-directories; a link is never followed (isDir
    // would look through it) nor deleted.
    for (const QFileInfo &entry : entries) {
        if (!entry.isSymLink() && !entry.isDir())
            QFile::remove(entry.absoluteFilePath());
    }
    for (const QFileInfo &entry : entries) {
        if (!entry.isSymLink() && entry.isDir()) {
            removeDirRecursive(entry.absoluteFilePath());
            QDir(dir).rmdir(entry.fileName());
        }
    }
}

void UpdateEngine::removeQt4Files(const QString &dir)
{
    static const char *const names[] = {"libQtCore.so.4", "libQtGui.so.4", "libQtNetwork.so.4", "libQtSql.so.4"};
    const QDir folder(dir);
    for (const char *name : names) {
        const QString path = folder.absoluteFilePath(QLatin1String(name));
        if (QFile::exists(path)) {
            qDebug() << "Remove Qt4 file:" << path;
            QFile::remove(path);
        }
    }
}

void UpdateEngine::removeOldFiles(const QString &dir)
{
    static const char *const names[] = {
        "update",          "libQtCore.so.4", "libQtGui.so.4",      "libQtNetwork.so.4",
        "libQtSql.so.4",   "libQt5Core.so.5", "libQt5Gui.so.5",    "libQt5Network.so.5",
        "libQt5Sql.so.5",  "libqgif.so",      "libqjpeg.so",       "libqtaccessiblewidgets.so",
        "libsqlite.so",
    };
    const QDir folder(dir);
    for (const char *name : names) {
        const QString path = folder.absoluteFilePath(QLatin1String("_old_") + QLatin1String(name));
        if (QFile::exists(path))
            qDebug() << "Remove old file:" << path;
        QFile::remove(path);
    }
}

void UpdateEngine::getBanner()
{
    QByteArray image;
    QString link;
    if (BannerCache::load(&image, &link)) {
        qDebug() << "Found temp banner" << link;
        emit bannerFound(image, link);
        return;
    }
    if (p_BannerReply)
        return;
    Banner *lookup = new Banner(this);
    connect(lookup, &Banner::bannerFound, this, &UpdateEngine::onBannerFound);
    lookup->run();
}

void UpdateEngine::onBannerFound(QString bannerUrl, QString clickUrl)
{
    qDebug() << "Found banner" << bannerUrl << clickUrl;
    const QUrl url(bannerUrl, QUrl::TolerantMode);
    // Web images only: the address comes from the network.
    if (!UrlClickLabel::isWebLink(url)) {
        qDebug() << "Banner url is invalid:" << bannerUrl;
        return;
    }
    if (p_BannerReply) {
        // One download at a time; the pending one is read and released by
        // its own handlers.
        qDebug() << "Banner download pending, ignoring" << bannerUrl;
        return;
    }
    qDebug() << "Requesting banner from" << url;
    m_bannerClickUrl = clickUrl;
    // As stored, like every download: the limits below then count the bytes
    // that arrive, and nothing is inflated behind them.
    p_BannerReply = m_networkManager->get(DownloadTaskSpecification::identityRequest(url));
    m_bannerBytes.clear();
    // The headers may be missing or lie, and the network library reports
    // progress only now and then: the limit holds on the bytes themselves.
    // The reply buffers no more than the limit and one byte (the network
    // library stops reading while that buffer is full), and every byte that
    // arrives is moved into the engine's own buffer and counted there.
    p_BannerReply->setReadBufferSize(kMaxBannerBytes + 1);
    connect(p_BannerReply, &QNetworkReply::readyRead, this, [this] {
        if (p_BannerReply)
            takeBannerBytes();
    });
    connect(p_BannerReply, &QNetworkReply::finished, this, &UpdateEngine::onBannerDownloadFinished);
    connect(p_BannerReply, &QNetworkReply::metaDataChanged, this, &UpdateEngine::onBannermetaDataChanged);
}

bool UpdateEngine::refuseBannerReply()
{
    const QVariant length = p_BannerReply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > kMaxBannerBytes) {
        qDebug() << "Banner size too large: " << length;
        releaseBannerReply();
        return true;
    }
    // Asked for identity, the network library hands any other encoding over
    // as it came. Such bytes are no image anyway, and inflating them here
    // would bring back what asking for identity keeps out.
    const QByteArray encoding = p_BannerReply->rawHeader(QByteArrayLiteral("Content-Encoding")).trimmed();
    if (!encoding.isEmpty() && encoding.compare(QByteArrayLiteral("identity"), Qt::CaseInsensitive) != 0) {
        qDebug() << "Banner not sent as stored, encoding:" << encoding;
        releaseBannerReply();
        return true;
    }
    return false;
}

void UpdateEngine::onBannermetaDataChanged()
{
    if (p_BannerReply)
        refuseBannerReply();
}

void UpdateEngine::onBannerDownloadFinished()
{
    // The headers are judged here too: a reply can end before its
    // metaDataChanged has been handled.
    if (!p_BannerReply || refuseBannerReply())
        return;
    qDebug() << "Banner download finished";
    if (!takeBannerBytes())
        return;
    QByteArray bytes;
    bytes.swap(m_bannerBytes);
    releaseBannerReply();
    emit bannerFound(bytes, m_bannerClickUrl);
}

bool UpdateEngine::takeBannerBytes()
{
    // One byte past the limit is enough to know.
    m_bannerBytes += p_BannerReply->read(kMaxBannerBytes + 1 - m_bannerBytes.size());
    if (m_bannerBytes.size() <= kMaxBannerBytes)
        return true;
    qDebug() << "Banner size too large: " << m_bannerBytes.size();
    releaseBannerReply();
    return false;
}

void UpdateEngine::releaseBannerReply()
{
    QNetworkReply *reply = p_BannerReply;
    p_BannerReply = nullptr;
    m_bannerBytes = QByteArray();
    if (!reply)
        return;
    // Cut the handlers first: abort() would report finished at once.
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
}
