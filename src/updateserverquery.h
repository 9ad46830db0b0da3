#pragma once

#include <QList>
#include <QPair>
#include <QString>

// The blocking UDP exchange with the update server: one request for the
// version of every channel, one for the news text, both on one socket that is
// connected to the server so that datagrams from anywhere else never count as
// a reply. Runs on the GUI thread before the event loop starts.
class UpdateServerQuery
{
public:
    using Entry = QPair<QString, QString>; // version field, version text

    static constexpr quint16 DefaultPort = 17384;
    static constexpr int DefaultTimeoutMs = 5000;
    static constexpr int VersionReplyLimit = 511;
    static constexpr int NewsReplyLimit = 4095;

    // host and port name the server; timeoutMs bounds the wait for each reply.
    explicit UpdateServerQuery(const QString &host = defaultHost(), quint16 port = DefaultPort,
                               int timeoutMs = DefaultTimeoutMs);

    // The whole exchange; true only when both replies arrived. The entries of
    // each attempt replace those of an earlier one.
    bool query();
    bool exec() { return query(); }

    // The entry at index (the channel's value); two empty texts when the reply
    // had no such entry.
    Entry value(int index) const;

    // The build-time host name of the update server.
    static QString defaultHost();

    // Splits a version reply (the bytes received) into its entries: the text
    // ends at the first NUL, each byte is one Latin-1 character, entries are
    // separated by "," and split at their first "#".
    static QList<Entry> parseVersionReply(const QByteArray &reply);
    // The news text: up to the first NUL, decoded as UTF-8.
    static QString parseNewsReply(const QByteArray &reply);

    QList<Entry> m_entries;
    QString m_text;

private:
    QString m_host;
    quint16 m_port;
    int m_timeoutMs;
};
