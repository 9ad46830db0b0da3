/*
 * Keeps the session record in the group "current" of update.ini through QSettings. write stores
 * the four values and syncs them to disk. get reads them back and accepts them only after they
 * pass validation. remove drops the group, and deletes the file once nothing else is left in it.
 * Each method opens its own QSettings on the path, so nothing is cached between calls.
 * modifyTempIni goes through get, so only a record that passes validation is ever copied.
 */
#include "updateinidata.h"

#include "configuration.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace {

const char kGroup[] = "current";

} // namespace

QString UpdateIniData::path()
{
    return QDir(Configuration::applicationDir()).absoluteFilePath(QStringLiteral("update.ini"));
}

bool UpdateIniData::modify(int version, const QString &dir, const QString &vn3dir, const QString &type)
{
    qDebug() << "modify" << path() << version << dir << vn3dir << type;
    return write(path(), version, dir, vn3dir, type);
}

bool UpdateIniData::get(int *version, QString *type, QString *dir, QString *vn3dir)
{
    QSettings settings(path(), QSettings::IniFormat);
    settings.beginGroup(QLatin1String(kGroup));
    bool versionOk = false;
    // The value is read as text and parsed in base 10. A missing key or text such as "12a" leaves
    // versionOk false instead of quietly giving 0.
    const int readVersion = settings.value(QStringLiteral("version")).toString().toInt(&versionOk, 10);
    const QString readDir = settings.value(QStringLiteral("dir")).toString();
    const QString readVn3Dir = settings.value(QStringLiteral("vn3dir")).toString();
    const QString readType = settings.value(QStringLiteral("type")).toString();
    qDebug() << "get" << path() << readVersion << readDir << readVn3Dir << readType;

    if (!versionOk || readType.isEmpty() || !Configuration::isOwnTempDir(readDir))
        return false;
    const QFileInfo installDir(readVn3Dir);
    // isDir is false for a path that no longer exists, so a record whose install directory has
    // been removed is refused.
    if (!installDir.isAbsolute() || !installDir.isDir())
        return false;

    if (version)
        *version = readVersion;
    if (type)
        *type = readType;
    if (dir)
        *dir = readDir;
    if (vn3dir)
        *vn3dir = readVn3Dir;
    return true;
}

bool UpdateIniData::remove()
{
    const QString iniPath = path();
    // No file means there is no session, which counts as success.
    if (!QFileInfo::exists(iniPath))
        return true;
    bool empty = false;
    {
        QSettings settings(iniPath, QSettings::IniFormat);
        settings.remove(QLatin1String(kGroup));
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            qDebug() << "*Error* Unable to write" << iniPath;
            return false;
        }
        empty = settings.allKeys().isEmpty();
    }
    qDebug() << "remove session record" << iniPath << (empty ? "file deleted" : "other groups kept");
    // When other groups remain, the file is kept and the result is true; otherwise the result is
    // whether the deletion succeeded.
    return !empty || QFile::remove(iniPath);
}

bool UpdateIniData::modifyTempIni(const QString &tempDir)
{
    int version = 0;
    QString type;
    QString dir;
    QString vn3dir;
    if (!get(&version, &type, &dir, &vn3dir)) {
        qDebug() << "Failed to read existing update.ini";
        return false;
    }
    const QString target = tempDir + QLatin1String("/update.ini");
    qDebug() << "modifyTempIni" << target;
    // The new updater in the temporary directory updates the client.
    return write(target, version, dir, vn3dir, Configuration::platformProductName(true));
}

bool UpdateIniData::write(const QString &iniPath, int version, const QString &dir, const QString &vn3dir,
                          const QString &type)
{
    QSettings settings(iniPath, QSettings::IniFormat);
    settings.beginGroup(QLatin1String(kGroup));
    settings.setValue(QStringLiteral("version"), version);
    settings.setValue(QStringLiteral("dir"), dir);
    settings.setValue(QStringLiteral("vn3dir"), vn3dir);
    settings.setValue(QStringLiteral("type"), type);
    settings.endGroup();
    // Syncing now lets status report a failed write to the caller, which would otherwise go
    // unnoticed when the object is destroyed.
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        qDebug() << "*Error* Unable to write" << iniPath;
        return false;
    }
    return true;
}
