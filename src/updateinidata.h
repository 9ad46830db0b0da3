#pragma once

#include <QString>

// Reads and writes the session record, the group "current" of the
// update.ini beside the executable: version, dir (temporary directory),
// vn3dir (install directory) and type (client type). Other groups of the
// file stay as they are.
class UpdateIniData
{
public:
    UpdateIniData() = delete;

    // Absolute path of update.ini in the executable's directory.
    static QString path();

    // Records a session; false (and a debug line) when the file could not be
    // written, so that the caller can report it.
    static bool modify(int version, const QString &dir, const QString &vn3dir, const QString &type);

    // Reads the record; any pointer may be null. Returns false and writes
    // nothing through the pointers when the record is not valid: version not
    // an integer, type empty, dir not a temporary directory of this program
    // (Configuration::isOwnTempDir), or vn3dir not an absolute existing
    // directory. A later run deletes dir recursively on this record's word.
    static bool get(int *version, QString *type, QString *dir, QString *vn3dir);

    // Ends the session on disk: removes the group "current" and keeps the
    // user's settings of the other groups; a file left without any key is
    // deleted. False when the file could not be written.
    static bool remove();

    // Writes the hand-over copy of the record into tempDir for step two,
    // with the client's type. False when there is no valid record or the
    // copy could not be written.
    static bool modifyTempIni(const QString &tempDir);

private:
    static bool write(const QString &iniPath, int version, const QString &dir, const QString &vn3dir,
                      const QString &type);
};
