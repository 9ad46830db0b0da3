// The patcher's hot paths beside their peer tools, each in a fresh process:
//
//   restore  LZMA file containers (directive 1 and 2) of executable data,
//            beside `xz -d` of the same data;
//   apply    an ensemble patch between two versions of a file, beside
//            `xdelta3 -d` with an xdelta3 patch of the same pair;
//   diff     CreateBinaryDiff method 1 on the first MB of two versions,
//            beside `xdelta3 -9` and `zstd -19 --long=27`.
//
//   bench_container [--repeat N] [--size MB] [--baseline EXE] [--digests FILE]
//                   [--apply OLD NEW] [--diff OLD NEW] [--diff-mb MB] [--no-restore]
//                   [executable...]
//
// The restore data are the executables given (default: large shared
// libraries under /usr/lib), concatenated, at most nine and whole, until
// they reach the size (default 32 MB, 10^6 bytes each). Every operation runs
// N times (default 5), the operations of a row in turns, so that load that
// comes and goes touches all of them alike; the report gives medians of
// wall time, CPU time and peak resident memory, and the median of the
// per-turn time ratios against the row's peer. A peer tool that is missing
// is skipped.
//
// Every output is checked: restored and patched files against the new
// data, and the SHA-512 of every container, patch and diff that the
// patcher writes against --digests FILE (recorded there when missing), so
// that a faster build that writes other bytes shows. --baseline EXE names
// this program built against another version of the patcher (scripts/
// bench.sh --baseline REF builds one); its operations then run in the same
// turns, and its diffs must have the same digests.
#include "binarydiff.h"
#include "checksum.h"
#include "ensemblepatch.h"
#include "benchprocess.h"
#include "executabledetection.h"
#include "lzmafile.h"
#include "mappedfile.h"
#include "patchgenerator.h"
#include "streams.h"
#include "tempdir.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

using vntest::Bytes;

namespace {

using vnbench::Measurement;

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// What the measured processes print is not part of the report.
Measurement RunProcess(const std::vector<std::string> &args, const std::string &output = {})
{
    std::fflush(stdout);
    return vnbench::RunProcess(args, output, true);
}

bool HaveTool(const std::string &name)
{
    return RunProcess({"sh", "-c", "command -v " + name}).ok;
}

uint64_t FileSize(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool SameFiles(const std::string &a, const std::string &b)
{
    return RunProcess({"cmp", "-s", a, b}).ok;
}

std::string Sha512(const std::string &path)
{
    const std::string command = "sha512sum '" + path + "'";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {};
    char digest[129] = {};
    const size_t n = std::fread(digest, 1, 128, pipe);
    pclose(pipe);
    return n == 128 ? std::string(digest, 128) : std::string();
}

// Digests of what the patcher wrote, by name; a file of "name digest" lines.
class Digests
{
public:
    explicit Digests(std::string path)
        : m_path(std::move(path))
    {
        std::ifstream in(m_path);
        std::string name, digest;
        while (in >> name >> digest)
            m_known[name] = digest;
    }
    // False when a stored digest differs; a new one is recorded.
    bool Check(const std::string &name, const std::string &file) { return CheckDigest(name, Sha512(file)); }
    bool CheckDigest(const std::string &name, const std::string &digest)
    {
        const auto found = m_known.find(name);
        if (found != m_known.end()) {
            const bool same = found->second == digest;
            std::printf("digest %-24s %.16s... %s\n", name.c_str(), digest.c_str(),
                        same ? "matches the stored one" : "DIFFERS FROM THE STORED ONE");
            return same;
        }
        m_known[name] = digest;
        if (!m_path.empty()) {
            std::ofstream out(m_path, std::ios::app);
            out << name << ' ' << digest << '\n';
        }
        std::printf("digest %-24s %.16s... recorded\n", name.c_str(), digest.c_str());
        return true;
    }

private:
    std::string m_path;
    std::map<std::string, std::string> m_known;
};

int PreparePatch(const std::string &oldPath, const std::string &newPath, const std::string &patchPath);

// The measured operations, run in their own process; "patch" writes the
// ensemble patch the apply row uses, for profiling the apply alone.
int RunOperation(int argc, char **argv)
{
    const std::string op = argv[2];
    if (op == "restore" && argc == 5)
        return vnpatch::DecompressLzmaFile(argv[3], argv[4]) ? 0 : 1;
    if (op == "patch" && argc == 6)
        return PreparePatch(argv[3], argv[4], argv[5]);
    if (op == "apply" && argc == 6)
        return vnpatch::ApplyEnsemblePatchFiles(argv[3], argv[4], argv[5]) == vnpatch::PATCH_OK ? 0 : 1;
    if (op == "diff" && argc == 6) {
        // As a diff tool would: read both files, write the diff.
        const Bytes oldData = vntest::readFile(argv[3]);
        const Bytes newData = vntest::readFile(argv[4]);
        vnpatch::ByteSource oldSource(oldData.data(), oldData.size());
        vnpatch::ByteSource newSource(newData.data(), newData.size());
        vnpatch::ByteSink out;
        if (!vnpatch::CreateBinaryDiff(&oldSource, &newSource, &out, false, vnpatch::kDiffMethodLzma2Streams))
            return 1;
        return vnpatch::WriteWholeFile(argv[5], out.Data(), out.Size()) == static_cast<int64_t>(out.Size()) ? 0 : 1;
    }
    return 2;
}

// One contender of a row.
struct Contender {
    std::string name;
    std::vector<std::string> args;
    std::string stdoutPath;            // where the tool's standard output goes, if anywhere
    std::string output;                // the file it writes
    std::string expected;              // compared with `output` after each run, if set
    std::vector<Measurement> runs;
    bool failed = false;
};

// Runs the contenders `repeat` times in turns (the first turn in the given
// order, then rotated) and prints medians; ratios are against the last
// contender, the peer, turn by turn.
void RunRow(const char *title, std::vector<Contender> *contenders, int repeat, uint64_t outputBytes,
            const std::function<bool(Contender &)> &check = {})
{
    std::printf("\n%s (%d turns)\n", title, repeat);
    const size_t n = contenders->size();
    for (int turn = 0; turn < repeat; ++turn) {
        for (size_t k = 0; k < n; ++k) {
            Contender &c = (*contenders)[(k + static_cast<size_t>(turn)) % n];
            Measurement m = RunProcess(c.args, c.stdoutPath);
            if (m.ok && !c.expected.empty())
                m.ok = SameFiles(c.output, c.expected);
            if (m.ok && check)
                m.ok = check(c);
            c.failed = c.failed || !m.ok;
            c.runs.push_back(m);
        }
    }
    const Contender &peer = contenders->back();
    std::printf("  %-26s %9s %9s %10s %10s %12s\n", "contender", "wall s", "CPU s", "MB/s", "peak MB",
                "time / peer");
    for (const Contender &c : *contenders) {
        std::vector<double> wall, cpu, peak, ratio;
        for (size_t i = 0; i < c.runs.size(); ++i) {
            wall.push_back(c.runs[i].seconds);
            cpu.push_back(c.runs[i].cpuSeconds);
            peak.push_back(c.runs[i].peakKb / 1024.0);
            ratio.push_back(c.runs[i].seconds / peer.runs[i].seconds);
        }
        std::printf("  %-26s %9.3f %9.3f %10.1f %10.1f %12.3f%s\n", c.name.c_str(), Median(wall), Median(cpu),
                    outputBytes / 1e6 / Median(wall), Median(peak), Median(ratio), c.failed ? "  FAILED" : "");
        const auto [low, high] = std::minmax_element(wall.begin(), wall.end());
        std::printf("  %-26s wall from %.3f to %.3f s\n", "", *low, *high);
    }
}

// A new version of an executable: a few bytes in its middle differ.
void ChangeMiddle(Bytes *data, size_t offset, size_t length)
{
    for (size_t i = offset + length / 2; i < offset + length / 2 + 16; ++i)
        (*data)[i] ^= 0x5A;
}

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Builds the restore data and both containers in `dir`. Runs in a process
// of its own, like every preparation, so that the measuring process stays
// small: a forked child's peak memory counts what it inherited.
int PrepareRestore(const std::vector<std::string> &inputs, uint64_t targetSize, const vntest::TempDir &dir)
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
    for (const auto &e : elements)
        ChangeMiddle(&newData, e.offset, e.length);
    std::printf("restore data: %zu bytes in %zu executables\n", newData.size(), elements.size());
    vntest::writeFile(dir.file("new"), newData);

    const uint32_t checksum = vnpatch::ComputeChecksum(newData.data(), newData.size());
    vnpatch::ByteSink plain, preprocessed;
    auto started = std::chrono::steady_clock::now();
    if (!vnpatch::CompressFilePlain(newData.data(), newData.size(), checksum, &plain)) {
        std::fprintf(stderr, "directive-1 container failed\n");
        return 1;
    }
    std::printf("directive-1 container written in %.1f s\n", Since(started));
    started = std::chrono::steady_clock::now();
    if (!vnpatch::CompressFilePreprocessed(newData.data(), newData.size(), elements, checksum, &preprocessed)) {
        std::fprintf(stderr, "directive-2 container failed\n");
        return 1;
    }
    std::printf("directive-2 container written in %.1f s\n", Since(started));
    vntest::writeFile(dir.file("d1"), Bytes(plain.Data(), plain.Data() + plain.Size()));
    vntest::writeFile(dir.file("d2"), Bytes(preprocessed.Data(), preprocessed.Data() + preprocessed.Size()));
    std::fflush(stdout);
    return 0;
}

// The ensemble patch from OLD to NEW, with the elements that detection
// pairs in both.
int PreparePatch(const std::string &oldPath, const std::string &newPath, const std::string &patchPath)
{
    const Bytes oldData = vntest::readFile(oldPath);
    const Bytes newData = vntest::readFile(newPath);
    const auto pairs = vntest::findElementPairs(oldData, newData);
    const auto started = std::chrono::steady_clock::now();
    const Bytes patch = vntest::makeEnsemblePatch(oldData, newData, pairs);
    if (patch.empty()) {
        std::fprintf(stderr, "ensemble patch failed\n");
        return 1;
    }
    std::printf("ensemble patch with %zu elements written in %.1f s: %zu bytes\n", pairs.size(), Since(started),
                patch.size());
    std::fflush(stdout);
    return vntest::writeFile(patchPath, patch) ? 0 : 1;
}

int InChild(const std::function<int()> &work)
{
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(work());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

bool CopyPrefix(const std::string &from, const std::string &to, uint64_t bytes)
{
    Bytes data = vntest::readFile(from);
    if (data.size() > bytes)
        data.resize(bytes);
    return !data.empty() && vntest::writeFile(to, data);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "--run") == 0)
        return RunOperation(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    int repeat = 5;
    uint64_t targetSize = 32000000;
    uint64_t diffBytes = 32ull << 20;
    bool restore = true;
    std::string baseline, digestPath, applyOld, applyNew, diffOld, diffNew;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--repeat" && i + 1 < argc)
            repeat = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--size" && i + 1 < argc)
            targetSize = std::strtoull(argv[++i], nullptr, 10) * 1000000;
        else if (arg == "--baseline" && i + 1 < argc)
            baseline = argv[++i];
        else if (arg == "--digests" && i + 1 < argc)
            digestPath = argv[++i];
        else if (arg == "--apply" && i + 2 < argc) {
            applyOld = argv[++i];
            applyNew = argv[++i];
        } else if (arg == "--diff" && i + 2 < argc) {
            diffOld = argv[++i];
            diffNew = argv[++i];
        } else if (arg == "--diff-mb" && i + 1 < argc)
            diffBytes = std::strtoull(argv[++i], nullptr, 10) << 20;
        else if (arg == "--no-restore")
            restore = false;
        else
            inputs.push_back(arg);
    }
    if (inputs.empty()) {
        const char *lib = "/usr/lib/x86_64-linux-gnu/";
        for (const char *name : {"libclang-14.so.14.0.6", "libQt5Network.so.5.15.8", "libQt5Core.so.5.15.8",
                                 "libQt5Gui.so.5.15.8", "libQt5Widgets.so.5.15.8"})
            inputs.push_back(std::string(lib) + name);
    }

    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return 1;
    exe[n] = '\0';
    auto ours = [&](const std::string &name, std::vector<std::string> args, const std::string &output,
                    const std::string &expected) {
        std::vector<Contender> list;
        std::vector<std::string> run = {exe, "--run"};
        run.insert(run.end(), args.begin(), args.end());
        list.push_back({name, run, {}, output, expected, {}, false});
        if (!baseline.empty()) {
            run[0] = baseline;
            list.push_back({name + " (baseline)", run, {}, output, expected, {}, false});
        }
        return list;
    };

    vntest::TempDir dir;
    Digests digests(digestPath);
    bool allOk = true;
    const std::string out = dir.file("out");

    if (restore) {
        if (InChild([&] { return PrepareRestore(inputs, targetSize, dir); }) != 0)
            return 1;
        allOk = digests.Check("container-directive-1", dir.file("d1")) && allOk;
        allOk = digests.Check("container-directive-2", dir.file("d2")) && allOk;
        const std::string newPath = dir.file("new");
        const bool xz = HaveTool("xz") && RunProcess({"xz", "-6", "-k", "-T1", newPath}).ok;
        for (const char *directive : {"1", "2"}) {
            auto row = ours(std::string("restore directive ") + directive,
                            {"restore", dir.file(std::string("d") + directive), out}, out, newPath);
            if (xz)
                row.push_back({"xz -d", {"xz", "-d", "-c", "-T1", newPath + ".xz"}, out, out, newPath, {}, false});
            RunRow((std::string("restore directive ") + directive + ", " + std::to_string(FileSize(newPath)) +
                    " bytes")
                       .c_str(),
                   &row, repeat, FileSize(newPath));
            for (const Contender &c : row)
                allOk = allOk && !c.failed;
        }
        if (!xz)
            std::printf("xz not found: no peer for the restores\n");
    }

    if (!applyOld.empty()) {
        const std::string patch = dir.file("ensemble.patch");
        if (InChild([&] { return PreparePatch(applyOld, applyNew, patch); }) != 0)
            return 1;
        allOk = digests.Check("ensemble-patch", patch) && allOk;
        auto row = ours("apply ensemble patch", {"apply", applyOld, patch, out}, out, applyNew);
        const std::string peerPatch = dir.file("xdelta3.patch");
        if (HaveTool("xdelta3")) {
            const auto started = std::chrono::steady_clock::now();
            if (RunProcess({"xdelta3", "-9", "-e", "-f", "-s", applyOld, applyNew, peerPatch}).ok) {
                std::printf("xdelta3 patch written in %.1f s: %llu bytes\n", Since(started),
                            static_cast<unsigned long long>(FileSize(peerPatch)));
                row.push_back(
                    {"xdelta3 -d", {"xdelta3", "-d", "-f", "-s", applyOld, peerPatch, out}, {}, out, applyNew, {}, false});
            }
        } else {
            std::printf("xdelta3 not found: no peer for the patch application\n");
        }
        const uint64_t size = FileSize(applyNew);
        RunRow(("apply ensemble patch, " + std::to_string(size) + " bytes new, patch " +
                std::to_string(FileSize(patch)) + " bytes")
                   .c_str(),
               &row, repeat, size);
        for (const Contender &c : row)
            allOk = allOk && !c.failed;
        std::printf("  new size %.1f MB\n", size / 1048576.0);
    }

    if (!diffOld.empty()) {
        const std::string oldPart = dir.file("diff-old"), newPart = dir.file("diff-new");
        if (!CopyPrefix(diffOld, oldPart, diffBytes) || !CopyPrefix(diffNew, newPart, diffBytes)) {
            std::fprintf(stderr, "cannot read the diff inputs\n");
            return 1;
        }
        const uint64_t o = FileSize(oldPart), nw = FileSize(newPart);
        std::vector<Contender> row = ours("CreateBinaryDiff method 1", {"diff", oldPart, newPart, out}, out, {});
        const std::string peerOut = dir.file("peer-out");
        // The peers in turn; the last one present is the one ratios refer to.
        if (HaveTool("xdelta3"))
            row.push_back({"xdelta3 -9", {"xdelta3", "-9", "-e", "-f", "-s", oldPart, newPart, peerOut}, {}, peerOut,
                           {}, {}, false});
        if (HaveTool("zstd"))
            row.push_back({"zstd -19 --long=27",
                           {"zstd", "-q", "-f", "-19", "--long=27", "--patch-from=" + oldPart, newPart, "-o", peerOut},
                           {}, peerOut, {}, {}, false});
        // Every run of the patcher, the baseline's included, must write the
        // same diff.
        std::string first;
        auto sameDiff = [&](Contender &c) {
            if (c.name.rfind("CreateBinaryDiff", 0) != 0)
                return true;
            const std::string digest = Sha512(out);
            if (first.empty())
                first = digest;
            return digest == first;
        };
        RunRow(("CreateBinaryDiff method 1 on the first " + std::to_string(diffBytes >> 20) + " MB").c_str(), &row,
               repeat, nw, sameDiff);
        for (const Contender &c : row)
            allOk = allOk && !c.failed;
        if (!first.empty())
            allOk = digests.CheckDigest("diff-method-1", first) && allOk;
        std::printf("  index + both inputs: %.1f MB (peak target 1.5x: %.1f MB)\n",
                    (4.0 * (o + 1) + o + nw) / 1048576.0, 1.5 * (4.0 * (o + 1) + o + nw) / 1048576.0);
    }
    std::printf("\n%s\n", allOk ? "all outputs checked" : "SOME OUTPUT DIFFERS OR FAILED");
    return allOk ? 0 : 1;
}
