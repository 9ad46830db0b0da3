// Restore time and peak memory of LZMA file containers (directive 1 and 2)
// and apply time and peak memory of an ensemble patch with elements, beside
// `xz -d` of the same data.
//
//   bench_container [--repeat N] [--size MB] [executable...]
//
// The executables (default: large shared libraries under /usr/lib) are
// concatenated, at most nine and whole, until the data reaches the size
// (default 32 MB, 10^6 bytes each); each becomes one element. The new version of the data
// has a few bytes changed in every executable. Every measured operation
// runs in a fresh process started for it, so its peak resident memory is
// its own.
#include "checksum.h"
#include "ensemblepatch.h"
#include "executabledetection.h"
#include "benchprocess.h"
#include "lzmafile.h"
#include "patchgenerator.h"
#include "streams.h"
#include "tempdir.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using vntest::Bytes;

namespace {

using vnbench::Measurement;
using vnbench::RunProcess;

Measurement Best(int repeat, const std::vector<std::string> &args, const std::string &output = {})
{
    Measurement best = {1e30, 0, true};
    for (int i = 0; i < repeat; ++i) {
        const Measurement m = RunProcess(args, output);
        best.seconds = std::min(best.seconds, m.seconds);
        best.peakKb = std::max(best.peakKb, m.peakKb);
        best.ok = best.ok && m.ok;
    }
    return best;
}

void Report(const char *what, const Measurement &m, uint64_t inputBytes, uint64_t outputBytes)
{
    std::printf("%-28s %8.3f s %9.1f MB/s %8ld MB peak  input %10llu B%s\n", what, m.seconds,
                outputBytes / 1e6 / m.seconds, m.peakKb * 1024 / 1000000, static_cast<unsigned long long>(inputBytes),
                m.ok ? "" : "  FAILED");
}

uint64_t FileSize(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The measured operations, run in their own process.
int RunOperation(int argc, char **argv)
{
    const std::string op = argv[2];
    if (op == "restore" && argc == 5)
        return vnpatch::DecompressLzmaFile(argv[3], argv[4]) ? 0 : 1;
    if (op == "apply" && argc == 6)
        return vnpatch::ApplyEnsemblePatchFiles(argv[3], argv[4], argv[5]) == vnpatch::PATCH_OK ? 0 : 1;
    return 2;
}

// A new version of an executable: a few bytes in its middle differ.
void ChangeMiddle(Bytes *data, size_t offset, size_t length)
{
    for (size_t i = offset + length / 2; i < offset + length / 2 + 16; ++i)
        (*data)[i] ^= 0x5A;
}

// Builds the data, both containers, the patch and the xz file in `dir`.
// Runs in a process of its own, so that the measuring process stays small:
// a forked child's peak memory counts what it inherited.
int Prepare(const std::vector<std::string> &inputs, uint64_t targetSize, const vntest::TempDir &dir)
{
    Bytes oldData;
    std::vector<vnpatch::DetectedElement> elements;
    for (const std::string &path : inputs) {
        if (oldData.size() >= targetSize || elements.size() == 9)
            break;
        const Bytes file = vntest::readFile(path);
        vnpatch::ExecutableKind kind;
        uint32_t length;
        if (file.empty() ||
            vnpatch::IdentifyExecutable(file.data(), file.size(), &kind, &length) != vnpatch::PATCH_OK) {
            std::fprintf(stderr, "skipped (no executable): %s\n", path.c_str());
            continue;
        }
        elements.push_back({static_cast<uint32_t>(oldData.size()), length, kind});
        std::printf("element %zu: %s, %s, %u bytes\n", elements.size(), path.c_str(),
                    vnpatch::ExecutableKindName(kind), length);
        oldData.insert(oldData.end(), file.begin(), file.end());
    }
    if (elements.empty()) {
        std::fprintf(stderr, "no executable found\n");
        return 1;
    }
    Bytes newData = oldData;
    std::vector<vntest::ElementPair> pairs;
    for (const auto &e : elements) {
        ChangeMiddle(&newData, e.offset, e.length);
        pairs.push_back({e.kind, e.offset, e.length, e.offset, e.length});
    }
    std::printf("data: %zu bytes in %zu executables\n", oldData.size(), elements.size());
    vntest::writeFile(dir.file("old"), oldData);
    vntest::writeFile(dir.file("new"), newData);

    // Containers of the new data, as the writer makes them.
    const uint32_t checksum = vnpatch::ComputeChecksum(newData.data(), newData.size());
    vnpatch::ByteSink plain, preprocessed;
    auto started = std::chrono::steady_clock::now();
    if (!vnpatch::CompressFilePlain(newData.data(), newData.size(), checksum, &plain)) {
        std::fprintf(stderr, "directive-1 container failed\n");
        return 1;
    }
    std::printf("directive-1 container written in %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    started = std::chrono::steady_clock::now();
    if (!vnpatch::CompressFilePreprocessed(newData.data(), newData.size(), elements, checksum, &preprocessed)) {
        std::fprintf(stderr, "directive-2 container failed\n");
        return 1;
    }
    std::printf("directive-2 container written in %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    vntest::writeFile(dir.file("d1"), Bytes(plain.Data(), plain.Data() + plain.Size()));
    vntest::writeFile(dir.file("d2"), Bytes(preprocessed.Data(), preprocessed.Data() + preprocessed.Size()));

    started = std::chrono::steady_clock::now();
    const Bytes patch = vntest::makeEnsemblePatch(oldData, newData, pairs);
    if (patch.empty()) {
        std::fprintf(stderr, "ensemble patch failed\n");
        return 1;
    }
    std::printf("ensemble patch written in %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    vntest::writeFile(dir.file("patch"), patch);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "--run") == 0)
        return RunOperation(argc, argv);

    int repeat = 3;
    uint64_t targetSize = 32000000;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc)
            repeat = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc)
            targetSize = std::strtoull(argv[++i], nullptr, 10) * 1000000;
        else
            inputs.push_back(argv[i]);
    }
    if (inputs.empty()) {
        const char *lib = "/usr/lib/x86_64-linux-gnu/";
        for (const char *name : {"libclang-14.so.14.0.6", "libQt5Network.so.5.15.8", "libQt5Core.so.5.15.8",
                                 "libQt5Gui.so.5.15.8", "libQt5Widgets.so.5.15.8"})
            inputs.push_back(std::string(lib) + name);
    }

    vntest::TempDir dir;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(Prepare(inputs, targetSize, dir));
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 1;
    const std::string newPath = dir.file("new"), out = dir.file("out");
    if (!RunProcess({"xz", "-6", "-k", "-T1", newPath}).ok) {
        std::fprintf(stderr, "xz failed\n");
        return 1;
    }

    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return 1;
    exe[n] = '\0';
    auto same = [&] { return RunProcess({"cmp", "-s", out, newPath}).ok; };

    std::printf("\n%-28s %10s %14s %13s\n", "operation", "time", "output rate", "memory");
    const uint64_t size = FileSize(newPath);
    Measurement m = Best(repeat, {exe, "--run", "restore", dir.file("d1"), out});
    m.ok = m.ok && same();
    Report("restore directive 1", m, FileSize(dir.file("d1")), size);
    m = Best(repeat, {exe, "--run", "restore", dir.file("d2"), out});
    m.ok = m.ok && same();
    Report("restore directive 2", m, FileSize(dir.file("d2")), size);
    m = Best(repeat, {exe, "--run", "apply", dir.file("old"), dir.file("patch"), out});
    m.ok = m.ok && same();
    Report("apply ensemble patch", m, FileSize(dir.file("patch")), size);
    m = Best(repeat, {"xz", "-d", "-c", "-T1", newPath + ".xz"}, out);
    m.ok = m.ok && same();
    Report("xz -d (baseline)", m, FileSize(newPath + ".xz"), size);
    std::printf("old data %llu B, new data %llu B\n", static_cast<unsigned long long>(FileSize(dir.file("old"))),
                static_cast<unsigned long long>(size));
    return 0;
}
