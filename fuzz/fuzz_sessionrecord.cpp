// Runs a whole session of step two over arbitrary bytes as the update.ini
// beside the executable: the engine reads the session record, continues it
// or discards it (deleting its temporary directory), settles the
// directories, records the session, runs a main task that finishes at once
// and cleans up (deleting the recorded temporary directory again). The
// channel settings of the same file take part, as in a real run.
//
// Every "@ROOT@" in the input stands for the sandbox's root, so that inputs
// can name its directories:
//   @ROOT@/tmp             the system temporary directory (TMPDIR)
//     voicenest_temp_0/    a temporary directory of ours, holding a file, a
//                          sub-directory and links to the outside
//     voicenest_temp_1     link to the outside directory
//     voicenest_temp_2     a plain file
//     voicenest_temp_3     link to voicenest_temp_0
//   @ROOT@/install         an install directory, with a link to the outside
//   @ROOT@/app             the executable's directory, holding update.ini
//   @ROOT@/outside, @ROOT@/outside-file   watched; must never change
// After each run:
//   - nothing outside changed;
//   - the run's temporary directory is a real directory named
//     voicenest_temp_<n> directly in the system temporary directory, and its
//     install directory an absolute directory;
//   - the record written for the run reads back with the run's values.
#include "qtsandbox.h"

#include "configuration.h"
#include "taskspecification.h"
#include "updateengine.h"
#include "updateinidata.h"

#include <QDir>
#include <QRegularExpression>

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace fuzzsupport;

namespace {

struct Sandbox {
    std::string root;
    std::string tmp;
    std::string app;
    std::string install;
    Outside outside;
};

Sandbox *g_box = nullptr;
uint64_t g_serial = 0;

const int kSessionVersion = 1500;

void BuildPerRun(const Sandbox &box)
{
    RemoveTree(box.tmp);
    RemoveTree(box.app);
    RemoveTree(box.install);
    MakeDir(box.tmp);
    const std::string own = box.tmp + "/voicenest_temp_0";
    MakeDir(own);
    MakeDir(own + "/sub");
    WriteFile(own + "/update_linux_x86.ini", "[files]\n");
    WriteFile(own + "/sub/file", "file\n");
    MakeLink(box.outside.dir, own + "/out");
    MakeLink(box.outside.file, own + "/outfile");
    MakeLink(box.outside.dir, own + "/sub/out");
    MakeLink(box.outside.dir, box.tmp + "/voicenest_temp_1");
    WriteFile(box.tmp + "/voicenest_temp_2", "not a directory\n");
    MakeLink(own, box.tmp + "/voicenest_temp_3");
    MakeDir(box.app);
    MakeDir(box.install);
    WriteFile(box.install + "/vn3client_linux_x86", "client\n");
    MakeLink(box.outside.dir, box.install + "/out");
}

// A main task that ends at once, successfully.
class FinishedTask : public TaskSpecification
{
public:
    explicit FinishedTask(QObject *parent) : TaskSpecification(parent, 1.0) {}
    void execute() override { setFinished(); }
};

class Engine : public UpdateEngine
{
public:
    using UpdateEngine::UpdateEngine;

protected:
    TaskSpecification *createMainTask() override { return new FinishedTask(this); }
    void initCrypto() override {}
};

void CheckSettledDirectories(const Sandbox &box, const Configuration &config)
{
    static const QRegularExpression ownName(QStringLiteral("^voicenest_temp_(0|[1-9][0-9]{0,2})$"));
    const QString tmp = QString::fromStdString(box.tmp);
    const QString temp = config.m_tempDir;
    const int slash = temp.lastIndexOf(QLatin1Char('/'));
    struct stat st;
    if (slash < 0 || temp.left(slash) != tmp || !ownName.match(temp.mid(slash + 1)).hasMatch()
        || ::lstat(QFile::encodeName(temp).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        Fail("the run's temporary directory is not one of ours", Printable(temp));
    const QString install = config.m_installDir;
    if (!QDir::isAbsolutePath(install) || QFile::encodeName(install).contains('\0')
        || ::stat(QFile::encodeName(install).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        Fail("the run's install directory is not an absolute directory", Printable(install));
}

void CheckRecordReadsBack(const Configuration &config)
{
    int version = 0;
    QString type;
    QString dir;
    QString vn3dir;
    if (!UpdateIniData::get(&version, &type, &dir, &vn3dir))
        Fail("the record of the run does not read back");
    if (version != config.m_versionNumber || type != config.m_clientType || dir != config.m_tempDir
        || vn3dir != config.m_installDir)
        Fail("the record of the run reads back with other values",
             std::to_string(version) + " " + Printable(type) + " " + Printable(dir) + " " + Printable(vn3dir));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc;
    g_box = new Sandbox;
    g_box->root = PrivateDirectory("fuzz_sessionrecord");
    g_box->tmp = g_box->root + "/tmp";
    g_box->app = g_box->root + "/app";
    g_box->install = g_box->root + "/install";
    g_box->outside.Build(g_box->root);
    MakeDir(g_box->root + "/home");
    BuildPerRun(*g_box);
    g_box->outside.Remember();

    // The system temporary directory and the per-user configuration are the
    // sandbox's.
    setenv("TMPDIR", g_box->tmp.c_str(), 1);
    setenv("HOME", (g_box->root + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_box->root + "/home/.config").c_str(), 1);
    StartQt<QCoreApplication>((*argv)[0]);
    Configuration::overrideApplicationDir(QString::fromStdString(g_box->app));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    const Sandbox &box = *g_box;
    BuildPerRun(box);
    QByteArray ini(reinterpret_cast<const char *>(data), int(size));
    ini.replace("@ROOT@", QByteArray::fromStdString(box.root));
    const std::string iniPath = box.app + "/update.ini";
    WriteFile(iniPath, ini.constData(), size_t(ini.size()));
    StampFile(iniPath, ++g_serial);

    Configuration config;
    config.m_clientUpdate = 1;
    config.m_clientType = Configuration::platformProductName(true);
    config.getUpdateChannel();
    if (config.m_versionNumber == 0)
        config.m_versionNumber = kSessionVersion;
    {
        Engine engine(&config, nullptr);
        if (engine.initialize()) {
            CheckSettledDirectories(box, config);
            CheckRecordReadsBack(config);
            engine.startUpdate();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    box.outside.Check("the session changed something outside");
    return 0;
}
