#pragma once

#include <QList>
#include <QString>

class QObject;

// One change made to the install directory, with its undo.
class RollbackData
{
public:
    enum Operation {
        FILE_RENAME = 0, // m_sourcePath was renamed to m_path
        FILE_CREATE = 1, // a file was written at m_path
        DIR_CREATE = 2,  // a directory was created at m_path
    };

    // A rename record.
    RollbackData(Operation op, const QString &sourcePath, const QString &path);
    // A creation record.
    RollbackData(Operation op, const QString &path);

    // Undoes the change; on failure a warning line goes to msgTarget.
    bool rollback(QObject *msgTarget);

    // Sends text to the target's "message" method (for a task, its message
    // signal). A null target gets nothing.
    static void message(QObject *msgTarget, QString text);

    Operation operation() const { return static_cast<Operation>(m_op); }
    const QString &path() const { return m_path; }
    const QString &sourcePath() const { return m_sourcePath; }

private:
    QString m_path;
    QString m_sourcePath;
    int m_op;
};

// The changes of a replacement in the order they were made; undone newest
// first.
class RollbackDataList
{
public:
    RollbackDataList() = default;

    void append(const RollbackData &record);
    // Adds copies of other's records after the existing ones.
    void append(const RollbackDataList &other);
    // Drops every record without undoing it.
    void clear();

    // Undoes every record, newest first, going on after a failed one; the
    // list is empty afterwards. True when every undo succeeded.
    bool rollback(QObject *msgTarget);

    const QList<RollbackData> &records() const { return m_list; }
    bool isEmpty() const { return m_list.isEmpty(); }
    int size() const { return m_list.size(); }

private:
    QList<RollbackData> m_list;
};
