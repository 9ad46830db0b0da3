#pragma once

// The surroundings of the real program in a test sandbox: its environment
// (headless, with its own TMPDIR, HOME, VN3_CONFIG_DIR and runtime directory
// and the UI hook preloaded) and a cached banner, so that no banner query
// leaves the machine.

#include "filebytes.h"

#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QString>

#include <sys/stat.h>

namespace vntest {

// The sandbox's runtime directory, as a login session gives one: private
// (0700), beside tmpDir. Made when missing.
inline QString sandboxRuntimeDir(const QString &tmpDir)
{
    const QString dir = QFileInfo(tmpDir).absolutePath() + QStringLiteral("/runtime");
    const QByteArray native = QFile::encodeName(dir);
    if (::mkdir(native.constData(), 0700) == 0)
        ::chmod(native.constData(), 0700);
    return dir;
}

// The environment of the program in the sandbox; uiLog is where the UI hook
// logs its windows.
inline QProcessEnvironment sandboxEnvironment(const QString &tmpDir, const QString &home, const QString &configDir,
                                              const QString &uiLog)
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("TMPDIR"), tmpDir);
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), sandboxRuntimeDir(tmpDir));
    environment.insert(QStringLiteral("VN3_CONFIG_DIR"), configDir);
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(VN_UI_HOOK));
    environment.insert(QStringLiteral("VN_TEST_UI_LOG"), uiLog);
    // A sanitized build: the preloaded library comes before the
    // sanitizer's runtime, and Qt's platform plugins keep memory to the end.
    environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("verify_asan_link_order=0:detect_leaks=0"));
    return environment;
}

// A cached banner in the sandbox's TMPDIR.
inline void seedBannerCache(const QString &tmpDir)
{
    writeBytes(tmpDir + QStringLiteral("/voicenest_banner.jpg"), "not really a jpeg");
    writeBytes(tmpDir + QStringLiteral("/voicenest_banner.txt"), "https%3A%2F%2Fvn.example%2F");
}

} // namespace vntest
