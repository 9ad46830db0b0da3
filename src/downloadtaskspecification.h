#pragma once

#include "taskspecification.h"

#include <QFile>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QUrl;

// Fetches one file of the channel's file server with a plain GET into one
// local file. Each file gets up to MAX_ATTEMPTS attempts, each from an
// emptied file; an attempt fails on any status but 200, on read, write and
// network errors, on bytes beyond a known expected size or a size limit, and
// when more than IDLE_POLL_LIMIT consecutive polls of getDownloadProgress see
// no read pass. Without polls a download never times out.
class DownloadTaskSpecification : public TaskSpecification
{
    Q_OBJECT

public:
    static constexpr qint64 READ_CHUNK = 4096;
    static constexpr qint64 REPLY_BUFFER_SIZE = 1024 * 1024;
    static constexpr int MAX_ATTEMPTS = 5;
    static constexpr int IDLE_POLL_LIMIT = 15;

    // path: below the version folder on the server; expectedSize: -1 when
    // unknown. Opens nothing yet.
    DownloadTaskSpecification(QNetworkAccessManager *networkManager, const QString &path, int versionNumber,
                              const QString &localFile, qint64 expectedSize, QObject *parent, qreal weight);
    ~DownloadTaskSpecification() override;

    void execute() override;
    void reset() override;
    void getDownloadProgress(quint64 &downloadDone, quint64 &downloadTotal, quint64 &speed,
                             bool &downloading) override;
    void cancel() override;
    void handleOtherTaskCancelled(TaskSpecification *other) override;

    // A plain GET of url that asks for the body as the server stores it
    // (identity encoding). Every download of the program goes out so.
    static QNetworkRequest identityRequest(const QUrl &url);

    const QString &path() const { return m_path; }
    QString localFile() const { return m_File.fileName(); }
    int retries() const { return m_retries; }
    qint64 expectedSize() const { return m_expectedSize; }
    qint64 bytesWritten() const { return m_bytesWritten; }
    bool transferActive() const { return m_reply != nullptr; }

    // For a file of unknown size: an attempt fails as soon as more than
    // `bytes` would be written, or once the server announces more. Such a
    // download asks for the body as it is stored (identity encoding), so
    // that the limit counts the bytes the server sends. -1: no limit.
    void setSizeLimit(qint64 bytes) { m_sizeLimit = bytes; }
    qint64 sizeLimit() const { return m_sizeLimit; }

public slots:
    // The completion step, once the whole body is in the local file.
    virtual void downloadFinished();

private slots:
    void onDownloadProgress(qlonglong bytesReceived, qlonglong bytesTotal);
    void onReadyRead();
    void onDownloadFinished();
    void onMetaDataChanged();
    void onOtherDownloadFinished(QNetworkReply *reply);

private:
    void startDownload();
    void abortTransfer();
    bool retryOrFail(const QString &reason);
    bool readAvailable();
    QString overLimitText() const;

    QNetworkAccessManager *m_networkManager;
    QNetworkReply *m_reply;
    int m_idleTicks;
    QString m_path;
    int m_versionNumber;
    QFile m_File;
    int m_retries;
    qint64 m_lastPolled;
    qint64 m_expectedSize;
    qint64 m_initialExpectedSize;
    qint64 m_bytesWritten;
    qint64 m_sizeLimit = -1;
};
