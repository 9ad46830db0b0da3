#pragma once

// The surroundings of the real program in a test sandbox: its environment
// (headless, with its own TMPDIR, HOME and VN3_CONFIG_DIR and the UI hook
// preloaded) and a cached banner, so that no banner query leaves the machine.

#include "filebytes.h"

#include <QProcessEnvironment>
#include <QString>

namespace vntest {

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
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), tmpDir);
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
