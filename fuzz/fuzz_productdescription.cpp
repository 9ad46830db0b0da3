// Compiles arbitrary bytes as the product description against a small
// install tree, in step one and in step two, and then runs the delete list
// over what the compilation listed. The install tree holds links that lead
// out of it, to a directory and a file that the harness watches:
//
//   install/f1, sub/f2, sub/deeper/f3       plain files
//   install/f1.vn3-kept, .f1.part-1a2b,     what a killed run leaves beside
//   sub/f2.vn3-new                          an installed file
//   install/out -> <root>/outside           link to a directory outside
//   install/outfile -> <root>/outside-file  link to a file outside
//   install/sub/up -> ../../outside         relative link outside
//   install/gone -> <root>/outside/missing  dangling link outside
//
// The outside directory holds the same kinds of names (a.vn3-kept,
// .a.part-00ff, a.vn3-new), so that a step that went through a link would
// find work to do there. After each run:
//   - every name in the three lists lies inside the directory it belongs to
//     once its links are followed, and is the name the system acts on (a NUL
//     would cut it short);
//   - nothing outside the install and temporary directories changed.
//
// The ini reader decodes "%U0000" inside keys, group names and values, so
// NUL is among the names this target produces; fuzz/fuzz_productdescription.dict
// holds the tokens of the format.
#include "qtsandbox.h"

#include "configuration.h"
#include "crypttools.h"
#include "downloadreplacelist.h"
#include "filedeletelisttaskspecification.h"
#include "inidownloadtaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"

#include <QEventLoop>
#include <QFile>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

using namespace fuzzsupport;

namespace {

struct Sandbox {
    std::string root;
    Outside outside;
    std::string install;
    std::string temp;
};

Sandbox *g_box = nullptr;
uint64_t g_serial = 0;

void BuildOutside(Sandbox *box)
{
    box->outside.Build(box->root);
    const std::string &dir = box->outside.dir;
    WriteFile(dir + "/a.vn3-kept", "outside kept a\n");
    WriteFile(dir + "/a.vn3-new", "outside new a\n");
    WriteFile(dir + "/.a.part-00ff", "outside part a\n");
}

void BuildInstallAndTemp(const Sandbox &box)
{
    RemoveTree(box.install);
    RemoveTree(box.temp);
    MakeDir(box.install);
    MakeDir(box.install + "/sub");
    MakeDir(box.install + "/sub/deeper");
    WriteFile(box.install + "/f1", "one\n");
    WriteFile(box.install + "/f1.vn3-kept", "kept one\n");
    WriteFile(box.install + "/.f1.part-1a2b", "part one\n");
    WriteFile(box.install + "/sub/f2", "two\n");
    WriteFile(box.install + "/sub/f2.vn3-new", "new two\n");
    WriteFile(box.install + "/sub/deeper/f3", "three\n");
    MakeLink(box.outside.dir, box.install + "/out");
    MakeLink(box.outside.file, box.install + "/outfile");
    MakeLink("../../outside", box.install + "/sub/up");
    MakeLink(box.outside.dir + "/missing", box.install + "/gone");
    MakeDir(box.temp);
}

// Where the system ends up for path, following every link on the way like
// realpath, but also through parts that do not exist yet and through a
// dangling last link. False for a loop or a "." or ".." past the existing
// part.
bool ResolveForSystem(const std::string &path, std::string *resolved, int depth = 0)
{
    if (depth > 40)
        return false;
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer)) {
        *resolved = buffer;
        return true;
    }
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return false; // every path here is absolute
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    const std::string leaf = path.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..")
        return false;
    std::string resolvedParent;
    if (!ResolveForSystem(parent, &resolvedParent, depth + 1))
        return false;
    const std::string candidate = (resolvedParent == "/" ? std::string() : resolvedParent) + "/" + leaf;
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        *resolved = candidate;
        return true;
    }
    const ssize_t n = ::readlink(candidate.c_str(), buffer, sizeof buffer);
    if (n <= 0)
        return false;
    const std::string target(buffer, size_t(n));
    return ResolveForSystem(target[0] == '/' ? target : resolvedParent + "/" + target, resolved, depth + 1);
}

void CheckInside(const std::string &base, const QString &name, const char *what)
{
    const QByteArray native = QFile::encodeName(QString::fromStdString(base) + QLatin1Char('/') + name);
    const std::string detail = std::string(what) + ": \"" + Printable(name) + "\" below " + base;
    if (native.contains('\0'))
        Fail("an accepted name holds NUL: the system would act on a shorter name", detail);
    std::string realBase;
    std::string target;
    if (!ResolveForSystem(base, &realBase))
        Fail("sandbox directory cannot be resolved", base);
    if (!ResolveForSystem(native.toStdString(), &target))
        Fail("an accepted name cannot be resolved", detail);
    if (target.compare(0, realBase.size() + 1, realBase + "/") != 0 || target.size() <= realBase.size() + 1)
        Fail("an accepted name leads outside its directory", detail + " -> " + target);
}

void CheckLists(const Sandbox &box, const DownloadReplaceList &lists)
{
    for (const DownloadEntry &entry : lists.downloads) {
        CheckInside(box.temp, entry.section, "download section");
        CheckInside(box.temp, entry.name, "download name");
    }
    for (const ReplaceEntry &entry : lists.replaces) {
        CheckInside(box.temp, entry.section, "replace section");
        CheckInside(box.temp, entry.name, "replace name");
        CheckInside(box.install, entry.targetName(), "replace target (install)");
        CheckInside(box.temp, entry.targetName(), "replace target (temporary)");
        if (entry.hasPatch())
            CheckInside(box.temp, entry.patchName, "patch name");
    }
    for (const DeleteEntry &entry : lists.deletes)
        CheckInside(box.install, entry.path, "delete path");
}

// Runs a task to its end on this thread's event loop.
void RunToEnd(TaskSpecification *task)
{
    QEventLoop loop;
    bool ended = false;
    QObject::connect(task, &TaskSpecification::finished, &loop, [&] { ended = true; loop.quit(); });
    QObject::connect(task, &TaskSpecification::canceled, &loop, [&] { ended = true; loop.quit(); });
    task->execute();
    if (!ended)
        loop.exec();
}

void RunStep(const Sandbox &box, int clientUpdate, const uint8_t *data, size_t size)
{
    BuildInstallAndTemp(box);
    Configuration config;
    config.m_clientUpdate = clientUpdate;
    config.m_tempDir = QString::fromStdString(box.temp);
    config.m_installDir = QString::fromStdString(box.install);
    const std::string description =
        box.temp + "/" + IniDownloadTaskSpecification::descriptionName(config).toStdString();
    WriteFile(description, data, size);
    StampFile(description, ++g_serial);

    DownloadReplaceList lists;
    {
        MakeDownloadReplaceListTaskSpecification compile(&config, &lists, nullptr, 1.0);
        RunToEnd(&compile);
    }
    CheckLists(box, lists);
    box.outside.Check("the compilation changed something outside");

    if (!lists.deletes.isEmpty()) {
        FileDeleteListTaskSpecification remove(&lists.deletes, &config, nullptr, 1.0);
        RunToEnd(&remove);
        box.outside.Check("the delete list changed something outside");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc;
    StartQt<QCoreApplication>((*argv)[0]);
    CryptTools::init(); // an empty digest in a line selects the signature check

    g_box = new Sandbox;
    g_box->root = PrivateDirectory("fuzz_productdescription");
    g_box->install = g_box->root + "/install";
    g_box->temp = g_box->root + "/temp";
    BuildOutside(g_box);
    BuildInstallAndTemp(*g_box);
    g_box->outside.Remember();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Descriptions beyond this only repeat lines; the harness stays fast.
    if (size > 16384)
        return 0;
    RunStep(*g_box, 0, data, size);
    RunStep(*g_box, 1, data, size);
    return 0;
}
