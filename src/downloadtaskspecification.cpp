#include "downloadtaskspecification.h"

#include "configuration.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <algorithm>

DownloadTaskSpecification::DownloadTaskSpecification(QNetworkAccessManager *networkManager, const QString &path,
                                                     int versionNumber, const QString &localFile,
                                                     qint64 expectedSize, QObject *parent, qreal weight)
    : TaskSpecification(parent, weight)
    , m_networkManager(networkManager)
    , m_reply(nullptr)
    , m_idleTicks(0)
    , m_path(path)
    , m_versionNumber(versionNumber)
    , m_File(localFile)
    , m_retries(0)
    , m_lastPolled(0)
    , m_expectedSize(expectedSize)
    , m_initialExpectedSize(expectedSize)
    , m_bytesWritten(0)
{
}

DownloadTaskSpecification::~DownloadTaskSpecification()
{
    if (m_reply) {
        QObject::disconnect(m_reply, nullptr, this, nullptr);
        m_reply->deleteLater();
        m_reply = nullptr;
    }
}

QNetworkRequest DownloadTaskSpecification::identityRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    // Left to itself the network library asks for gzip and inflates every
    // compressed chunk whole in memory, so a few kilobytes on the wire could
    // become gigabytes before a byte is counted, whether against a limit or
    // against an expected size. A request that names its own Accept-Encoding
    // is passed through unchanged, whatever encoding the answer has: the
    // counts then see what the server sent.
    request.setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity"));
    return request;
}

void DownloadTaskSpecification::execute()
{
    qDebug() << "Downloading" << m_path;
    emit message(QStringLiteral("Downloading %1").arg(m_path));
    m_State = RUNNING;
    startDownload();
}

void DownloadTaskSpecification::startDownload()
{
    if (!m_File.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        emit error(QStringLiteral("Unable to create file %1 for saving").arg(m_File.fileName()));
        setFailed();
        return;
    }

    const QString url = Configuration::s_channelBaseUrl + QString::number(m_versionNumber) + QLatin1Char('/') + m_path;
    qDebug() << "Requesting download of" << url;
    // A body the server compressed anyway fails the digest or signature
    // check that follows, which is over the identity bytes.
    const QNetworkRequest request = identityRequest(QUrl(url, QUrl::TolerantMode));
    m_reply = m_networkManager ? m_networkManager->get(request) : nullptr;
    if (!m_reply) {
        m_File.close();
        emit error(QStringLiteral("Download failed to initialize"));
        setFailed();
        return;
    }
    if (m_reply->isFinished()) {
        retryOrFail(m_reply->errorString());
        return;
    }
    // The network library reads ahead on its own thread; without a limit a
    // disk slower than the line would pile the body up in memory.
    m_reply->setReadBufferSize(REPLY_BUFFER_SIZE);
    connect(m_reply, SIGNAL(downloadProgress(qint64,qint64)), this, SLOT(onDownloadProgress(qlonglong,qlonglong)));
    connect(m_reply, SIGNAL(readyRead()), this, SLOT(onReadyRead()));
    connect(m_reply, SIGNAL(finished()), this, SLOT(onDownloadFinished()));
    connect(m_reply, SIGNAL(metaDataChanged()), this, SLOT(onMetaDataChanged()));
}

void DownloadTaskSpecification::onMetaDataChanged()
{
    if (!m_reply)
        return;
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    const int code = status.toInt();
    if (code != 200) {
        retryOrFail(QStringLiteral("%1 returned %2").arg(m_path, QString::number(code)));
        return;
    }
    // The network library reports the announced length through
    // downloadProgress only every so often; the header gives it at once.
    bool known = false;
    const qlonglong announced = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (known && m_sizeLimit >= 0 && announced > m_sizeLimit) {
        retryOrFail(overLimitText());
        return;
    }
    if (known)
        onDownloadProgress(0, announced);
}

QString DownloadTaskSpecification::overLimitText() const
{
    return QStringLiteral("file %1: more than %2 bytes").arg(m_path, QString::number(m_sizeLimit));
}

void DownloadTaskSpecification::onDownloadProgress(qlonglong bytesReceived, qlonglong bytesTotal)
{
    Q_UNUSED(bytesReceived);
    // A size from the product description is never replaced by the server's.
    if (bytesTotal > 0 && m_expectedSize == -1)
        m_expectedSize = bytesTotal;
}

void DownloadTaskSpecification::onReadyRead()
{
    readAvailable();
}

// False when the attempt was dropped (and retried or given up) on the way.
bool DownloadTaskSpecification::readAvailable()
{
    char buffer[READ_CHUNK];
    while (m_reply) {
        m_idleTicks = 0;
        if (m_reply->bytesAvailable() <= 0)
            return true;
        const qint64 n = m_reply->read(buffer, READ_CHUNK);
        if (n < 0) {
            retryOrFail(m_reply->errorString());
            return false;
        }
        if (n == 0)
            return true;
        // A server must not be able to fill the disk through one file.
        if (m_sizeLimit >= 0 && m_bytesWritten + n > m_sizeLimit) {
            retryOrFail(overLimitText());
            return false;
        }
        if (m_expectedSize > 0 && m_bytesWritten + n > m_expectedSize) {
            retryOrFail(QStringLiteral("file %1: more bytes than expected").arg(m_path));
            return false;
        }
        const qint64 written = m_File.write(buffer, n);
        if (written < 0) {
            retryOrFail(m_File.errorString());
            return false;
        }
        if (written < n) {
            retryOrFail(QStringLiteral("Error writing to file %1. Should write %2 bytes but wrote %3 bytes")
                            .arg(m_File.fileName(), QString::number(n), QString::number(written)));
            return false;
        }
        m_bytesWritten += n;
        if (m_expectedSize > 0)
            setProgress(std::min(1.0, double(m_bytesWritten) / double(m_expectedSize)));
    }
    return true;
}

void DownloadTaskSpecification::onDownloadFinished()
{
    if (!m_reply)
        return;
    if (m_reply->error() != QNetworkReply::NoError) {
        if (m_reply->error() == QNetworkReply::AuthenticationRequiredError)
            m_reply->close();
        retryOrFail(m_reply->errorString());
        return;
    }
    // A receiver of the progress may also have dropped the attempt.
    if (!readAvailable() || !m_reply)
        return;
    // Buffered bytes reach the disk here; a failure must not pass as a
    // complete file.
    if (!m_File.flush()) {
        retryOrFail(m_File.errorString());
        return;
    }
    m_reply->close();
    QObject::disconnect(m_reply, nullptr, this, nullptr);
    m_reply->deleteLater();
    m_reply = nullptr;
    m_File.close();
    downloadFinished();
}

void DownloadTaskSpecification::downloadFinished()
{
    qDebug() << "Download finished:" << m_path << m_File.fileName() << m_File.isOpen() << m_File.exists();
    if (!m_File.exists()) {
        // Only this task removes the file; if something else did, the
        // download is not there to check, so it counts as a failed attempt.
        retryOrFail(QStringLiteral("Unable to create file %1 for saving").arg(m_File.fileName()));
        return;
    }
    emit message(QStringLiteral("Downloading %1 finished").arg(m_path));
    setFinished();
}

void DownloadTaskSpecification::abortTransfer()
{
    if (m_reply) {
        QObject::disconnect(m_reply, nullptr, this, nullptr);
        m_reply->deleteLater();
        m_reply = nullptr;
    }
    m_idleTicks = 0;
    if (m_File.isOpen()) {
        m_File.close();
        m_File.remove();
    }
    m_lastPolled = 0;
    m_bytesWritten = 0;
    m_expectedSize = m_initialExpectedSize;
    setProgress(0.0);
}

bool DownloadTaskSpecification::retryOrFail(const QString &reason)
{
    abortTransfer();
    emit message(reason);
    ++m_retries;
    if (m_retries < MAX_ATTEMPTS) {
        startDownload();
        return true;
    }
    emit message(QStringLiteral("Unable to download %1").arg(m_path));
    m_File.remove();
    setFailed();
    return false;
}

void DownloadTaskSpecification::getDownloadProgress(quint64 &downloadDone, quint64 &downloadTotal, quint64 &speed,
                                                    bool &downloading)
{
    downloadDone = quint64(m_bytesWritten);
    downloadTotal = m_expectedSize < 0 ? 0 : quint64(m_expectedSize);
    speed = quint64(m_bytesWritten - m_lastPolled);
    m_lastPolled = m_bytesWritten;

    if (m_State != RUNNING || !m_reply)
        return;
    ++m_idleTicks;
    if (m_idleTicks > IDLE_POLL_LIMIT)
        retryOrFail(QStringLiteral("file %1 timed out").arg(m_path));
    else
        downloading = true;
}

void DownloadTaskSpecification::cancel()
{
    TaskSpecification::cancel();
    if (m_State != RUNNING)
        return;
    abortTransfer();
    setCanceled();
}

void DownloadTaskSpecification::handleOtherTaskCancelled(TaskSpecification *other)
{
    Q_UNUSED(other);
    if (m_reply) {
        emit message(QStringLiteral("Abort downloading %1").arg(m_path));
        abortTransfer();
    }
    setFailed();
}

void DownloadTaskSpecification::reset()
{
    abortTransfer();
    m_retries = 0;
    TaskSpecification::reset();
}

void DownloadTaskSpecification::onOtherDownloadFinished(QNetworkReply *reply)
{
    Q_UNUSED(reply);
    QObject::disconnect(m_networkManager, nullptr, this, nullptr);
    if (!m_reply)
        startDownload();
}
