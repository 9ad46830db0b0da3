/*
 * Assembles the description step from sub-tasks: the packed description is downloaded and
 * unpacked, the signature is downloaded, and then the signature is checked. Files already in the
 * temporary directory are reused only while m_retry is zero. A failed check raises m_retry and
 * rebuilds the round, so every later round downloads afresh. reset() sets m_retry back to zero.
 */
#include "inidownloadtaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "configuration.h"
#include "downloadtaskspecification.h"
#include "fileunpacktaskspecification_lzma2.h"

#include <QDebug>
#include <QFile>

IniDownloadTaskSpecification::IniDownloadTaskSpecification(QNetworkAccessManager *networkManager,
                                                           Configuration *config, QObject *parent, qreal weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_networkManager(networkManager)
    , m_config(config)
    , m_retry(0)
    , m_maxRetries(MAX_RETRIES)
{
}

QString IniDownloadTaskSpecification::descriptionName(const Configuration &config)
{
    // The product name depends on whether m_clientUpdate is nonzero; the "vn3_" prefix depends on
    // it being exactly 1.
    const QString product = Configuration::platformProductName(config.m_clientUpdate != 0);
    if (config.m_clientUpdate == 1)
        return QStringLiteral("vn3_") + product + QStringLiteral(".ini");
    return product + QStringLiteral(".ini");
}

QString IniDownloadTaskSpecification::packedName(const Configuration &config)
{
    return descriptionName(config) + QStringLiteral("._lzma2_");
}

QString IniDownloadTaskSpecification::signatureName(const Configuration &config)
{
    return descriptionName(config) + QStringLiteral(".sig");
}

void IniDownloadTaskSpecification::execute()
{
    emit message(QStringLiteral("Download / check product ini"));
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::makeSubtasksAndStart()
{
    const QString description = descriptionName(*m_config);
    const QString packed = packedName(*m_config);
    const QString signature = signatureName(*m_config);
    qDebug() << "makeSubtasksAndStart" << description << packed;

    const QString dir = m_config->m_tempDir + QLatin1Char('/');
    // Progress shares: each download takes DOWNLOAD_WEIGHT and the check takes the rest. Two
    // downloads leave 0.3334, one leaves 0.6667 and none leaves 1.0.
    qreal remaining = 1.0;

    // On a retry the file on disk is ignored even when it is present. When the description is
    // there, the packed file is neither fetched nor unpacked.
    const bool descriptionPresent = m_retry <= 0 && QFile::exists(dir + description);
    if (!descriptionPresent) {
        qDebug() << "Requesting" << packed;
        auto *download = new DownloadTaskSpecification(m_networkManager, packed, m_config->m_versionNumber,
                                                       dir + packed, -1, this, DOWNLOAD_WEIGHT);
        download->setSizeLimit(PACKED_SIZE_LIMIT);
        addSubtask(download);
        // The unpack takes no share: the downloads and the verification
        // already add up to the whole.
        auto *unpack = new FileUnpackTaskSpecification_lzma2(nullptr, dir + packed, dir + description, this, 0.0);
        unpack->setSizeLimit(DESCRIPTION_SIZE_LIMIT);
        addSubtask(unpack);
        remaining -= DOWNLOAD_WEIGHT;
    }

    const bool signaturePresent = m_retry <= 0 && QFile::exists(dir + signature);
    if (!signaturePresent) {
        qDebug() << "Requesting" << signature;
        auto *download = new DownloadTaskSpecification(m_networkManager, signature, m_config->m_versionNumber,
                                                       dir + signature, -1, this, DOWNLOAD_WEIGHT);
        download->setSizeLimit(SIGNATURE_SIZE_LIMIT);
        addSubtask(download);
        remaining -= DOWNLOAD_WEIGHT;
    }

    // Added in every round, after any downloads, so its weight brings the shares to 1.0.
    auto *check = new CheckSignatureTaskSpecification(dir + description, QString(), false, this, remaining);
    connect(check, SIGNAL(checkDone(bool,CheckSignatureTaskSpecification*)), this,
            SLOT(onSigCheckDone(bool,CheckSignatureTaskSpecification*)));
    addSubtask(check);

    m_State = RUNNING;
    startSubtasks();
}

void IniDownloadTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification *check)
{
    Q_UNUSED(check);
    if (pass)
        return;

    // A cancelled run must not start over: the retry would clear the
    // request and download again.
    if (m_cancelRequested) {
        m_subtasksDoneCalled = true;
        setCanceled();
        return;
    }

    // The count rises before the comparison. With the limit at 2, the first and second failures
    // retry and the third fails the task, so a run makes at most maxRetries() + 1 checks.
    ++m_retry;
    if (m_retry > m_maxRetries) {
        qDebug() << "Failed to verify product ini, aborting";
        emit message(QStringLiteral("Could not verify the product ini file. Aborting"));
        // The verification's own completion follows; it must not end the
        // task a second time.
        m_subtasksDoneCalled = true;
        setFailed();
        return;
    }

    qDebug() << "Failed to verify product ini, retrying";
    emit message(QStringLiteral("Could not verify the product ini file. Retrying"));
    // The finished round's sub-tasks and state are cleared before new ones are built, because
    // makeSubtasksAndStart only adds.
    clearForNewRound();
    TaskSpecification::reset();
    makeSubtasksAndStart();
}

void IniDownloadTaskSpecification::reset()
{
    clearForNewRound();
    // Without this, a task run again would skip the downloads whenever the files were left in the
    // directory.
    m_retry = 0;
    TaskSpecification::reset();
}
