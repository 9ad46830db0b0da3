// Patcher benchmark: suffix array construction against libdivsufsort, and
// binary diff creation and application, on one pair of old and new data.
//
//   bench_binarydiff OLD NEW [--sa-sizes 1,8,32] [--repeat N] [--sa-only]
//   bench_binarydiff --generate MB [--sa-sizes ...] [--repeat N] [--sa-only]
//
// Every measurement runs in a child process of its own, so that the peak
// resident memory that getrusage reports belongs to that one operation.
// Times are CPU seconds of that process.
#include "binarydiff.h"
#include "streams.h"
#include "suffixarray.h"

#include <divsufsort.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Binary megabyte: every "MB" and "MB/s" figure printed here counts 2^20 bytes.
constexpr double kMB = 1024.0 * 1024.0;

// ru_maxrss is the high-water mark of resident memory, in kilobytes on Linux; since it only grows,
// a reading before and one after an operation bound what that operation added.
long PeakRssKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Sent whole from child to parent as raw bytes through a pipe, so it has to stay a plain struct
// without pointers or strings; ok is false in the default value, which is also what the parent
// keeps when no record arrives.
struct Measurement {
    bool ok = false;
    double seconds = 0;
    uint64_t outputBytes = 0;
    long baselineKb = 0;  // peak RSS before the operation (inputs touched)
    long peakKb = 0;      // peak RSS after it
    // Memory that the operation freed before it ended still counts, because peakKb is a maximum
    // and not the current size.
    long WorkKb() const { return peakKb - baselineKb; }
};

// Runs `operation` in a child; the operation fills in what it measured.
Measurement InChild(const std::function<void(Measurement *)> &operation)
{
    // The pipe carries exactly one Measurement back; when it cannot be made, no child runs and the
    // result is a failed Measurement.
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Measurement m;
        // Operations that touch their inputs first overwrite this baseline with their own reading,
        // so that the inputs' pages are not counted as work.
        m.baselineKb = PeakRssKb();
        operation(&m);
        m.peakKb = PeakRssKb();
        const ssize_t written = write(fds[1], &m, sizeof m);
        // _exit skips stdio flushing in the child, so nothing buffered is written twice; the exit
        // status is never examined by the parent, which judges only by the bytes it reads.
        _exit(written == static_cast<ssize_t>(sizeof m) ? 0 : 1);
    }
    close(fds[1]);
    Measurement m;
    // A fork failure, a crash or a short write all end here with fewer bytes than a Measurement,
    // and the result is a failed one.
    if (pid < 0 || read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m))
        m = Measurement{};
    close(fds[0]);
    int status = 0;
    // Waiting reaps the child, so none is left behind and its peak memory is included in the
    // RUSAGE_CHILDREN figure printed at the end.
    if (pid > 0)
        waitpid(pid, &status, 0);
    return m;
}

void KeepBest(const Measurement &m, Measurement *best)
{
    // One failed run fails the whole best, which stops the loops in Best and BestOfPair; a seconds
    // value of 0 marks that nothing was kept yet, so with runs of 0.8, 0.5 and 0.6 s the 0.5 s run
    // is kept.
    if (!m.ok)
        best->ok = false;
    else if (best->seconds == 0 || m.seconds < best->seconds)
        *best = m;
}

// Best of `repeat` runs, each in its own child.
Measurement Best(int repeat, const std::function<void(Measurement *)> &operation)
{
    Measurement best;
    // Starting with ok true and seconds 0 lets the first successful run be taken whole.
    best.ok = true;
    for (int i = 0; i < repeat && best.ok; ++i)
        KeepBest(InChild(operation), &best);
    return best;
}

// Best of `repeat` runs of two operations taken in turns, so that a ratio
// of the two is not skewed by load that comes and goes.
void BestOfPair(int repeat, const std::function<void(Measurement *)> &a, const std::function<void(Measurement *)> &b,
                Measurement *bestA, Measurement *bestB)
{
    *bestA = Measurement{};
    *bestB = Measurement{};
    bestA->ok = bestB->ok = true;
    // a runs before b in every round, and both stop at the first failure of either side.
    for (int i = 0; i < repeat && bestA->ok && bestB->ok; ++i) {
        KeepBest(InChild(a), bestA);
        KeepBest(InChild(b), bestB);
    }
}

double CpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU time of the process (all threads) rather than wall-clock time, so that
// other load on the machine does not count against one side of a ratio.
template <typename F>
double Seconds(F &&f)
{
    const double start = CpuSeconds();
    f();
    return CpuSeconds() - start;
}

// Makes sure the pages of the input are resident before the baseline.
void Touch(const Bytes &data)
{
    // The volatile sink keeps the reads from being dropped; one byte is read at each 4096-byte
    // step.
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < data.size(); i += 4096)
        sink = static_cast<uint8_t>(sink + data[i]);
}

bool ReadFile(const std::string &path, Bytes *out)
{
    std::ifstream in(path, std::ios::binary);
    // False only when the file cannot be opened; an empty file yields an empty buffer and true.
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool WriteFile(const std::string &path, const uint8_t *data, size_t size)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    // True when the stream is still good after the write.
    return static_cast<bool>(out);
}

// Executable-like data: code-like blocks from a skewed pool of snippets with
// 32-bit absolute addresses in them. The new version inserts, deletes and
// replaces blocks and moves every address behind an insertion.
void Generate(size_t megabytes, Bytes *oldData, Bytes *newData)
{
    // xorshift with a fixed nonzero seed, so the same --generate size yields the same old and new
    // data on every run and build.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    // 8192 snippets of 8 to 127 bytes; about one byte in four takes any value, the rest stay below
    // 24, so the data has a small common alphabet with rare other bytes.
    std::vector<Bytes> snippets(8192);
    for (auto &s : snippets) {
        s.resize(8 + next() % 120);
        for (auto &b : s) {
            const uint64_t r = next();
            b = static_cast<uint8_t>((r & 3) == 0 ? r >> 8 : (r >> 8) % 24);
        }
    }
    const size_t size = megabytes << 20;
    oldData->clear();
    oldData->reserve(size + 256);
    while (oldData->size() < size) {
        const uint64_t r = next();
        // Skewed choice: low snippet numbers are common.
        const Bytes &s = snippets[(r % 8192) * ((r >> 20) % 8192) / 8192];
        oldData->insert(oldData->end(), s.begin(), s.end());
        // The word after each snippet is a fixed base plus the current offset plus up to 4095,
        // stored in the machine's own byte order.
        const uint32_t address = 0x08048000u + static_cast<uint32_t>(oldData->size() + (r >> 40) % 4096);
        const uint8_t *a = reinterpret_cast<const uint8_t *>(&address);
        oldData->insert(oldData->end(), a, a + 4);
    }
    // Cuts the last snippet or address so the old data is exactly megabytes << 20 bytes long.
    oldData->resize(size);

    newData->clear();
    newData->reserve(size + size / 16);
    uint32_t shift = 0;
    size_t i = 0;
    while (i < size) {
        const uint64_t r = next();
        // Runs of 4096 to 69631 old bytes are copied, the last one cut to what remains.
        const size_t run = std::min<size_t>(size - i, 4096 + r % 65536);
        const size_t start = newData->size();
        newData->insert(newData->end(), oldData->begin() + static_cast<long>(i),
                        oldData->begin() + static_cast<long>(i + run));
        // Addresses that point behind earlier insertions move.
        for (size_t k = start + 64; k + 4 <= newData->size(); k += 61) {
            // The words changed sit every 61 bytes from 64 bytes into the run, whatever they hold,
            // and move by the total inserted so far.
            uint32_t v;
            std::memcpy(&v, newData->data() + k, 4);
            v += shift;
            std::memcpy(newData->data() + k, &v, 4);
        }
        i += run;
        // One case in eight each inserts, deletes or patches; the other five leave the next run
        // directly behind this one.
        switch ((r >> 32) % 8) {
        case 0: { // inserted code
            // 16 to 2063 bytes of the small alphabet; shift grows by that much, so every later run
            // moves its words further.
            const size_t n = 16 + (r >> 40) % 2048;
            for (size_t k = 0; k < n; ++k)
                newData->push_back(static_cast<uint8_t>(next() % 24));
            shift += static_cast<uint32_t>(n);
            break;
        }
        case 1: // deleted code
            // Up to 1023 old bytes are skipped; shift is not lowered, so later words still move by
            // the inserted total.
            i += std::min<size_t>(size - i, (r >> 40) % 1024);
            break;
        case 2: // patched bytes
            for (size_t k = 0; k < 32 && !newData->empty(); ++k)
                (*newData)[newData->size() - 1 - (next() % std::min<size_t>(run, newData->size()))] ^= 0x41;
            break;
        default:
            break;
        }
    }
}

struct Options {
    std::string oldPath, newPath;
    size_t generateMB = 0;
    std::vector<size_t> saSizesMB = {1, 8, 32};
    int repeat = 3;
    bool suffixArrayOnly = false;
};

bool ParseOptions(int argc, char **argv, Options *options)
{
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--generate" && i + 1 < argc) {
            // A value of 0 or one that is no number leaves generateMB at 0, and two paths are
            // expected instead.
            options->generateMB = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--sa-sizes" && i + 1 < argc) {
            options->saSizesMB.clear();
            std::string list = argv[++i];
            size_t pos = 0;
            while (pos < list.size()) {
                const size_t comma = list.find(',', pos);
                // Each comma-separated piece is parsed alone; "1,8,32" gives 1, 8 and 32, and an
                // empty piece gives 0, which main later drops.
                options->saSizesMB.push_back(std::strtoul(list.substr(pos, comma - pos).c_str(), nullptr, 10));
                pos = comma == std::string::npos ? list.size() : comma + 1;
            }
        } else if (arg == "--sa-only") {
            options->suffixArrayOnly = true;
        } else if (arg == "--repeat" && i + 1 < argc) {
            options->repeat = std::max(1, std::atoi(argv[++i]));
        } else {
            // Unknown arguments, and an option given without its value, become positional, which
            // makes the count check fail.
            positional.push_back(arg);
        }
    }
    // Generated data takes no paths, so any positional argument is a usage error.
    if (options->generateMB)
        return positional.empty();
    if (positional.size() != 2)
        return false;
    options->oldPath = positional[0];
    options->newPath = positional[1];
    return true;
}

double MBps(size_t bytes, double seconds)
{
    // Zero when no time was measured, instead of a division by zero.
    return seconds > 0 ? bytes / kMB / seconds : 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Line by line, and nothing left in the buffer for the children to copy.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: %s OLD NEW [--sa-sizes 1,8,32] [--repeat N] [--sa-only]\n"
                     "       %s --generate MB [--sa-sizes ...] [--repeat N] [--sa-only]\n",
                     argv[0], argv[0]);
        return 2;
    }

    Bytes oldData, newData;
    if (options.generateMB) {
        Generate(options.generateMB, &oldData, &newData);
        std::printf("data: generated, old %zu bytes, new %zu bytes\n", oldData.size(), newData.size());
    } else {
        if (!ReadFile(options.oldPath, &oldData) || !ReadFile(options.newPath, &newData)) {
            std::fprintf(stderr, "cannot read the input files\n");
            return 1;
        }
        std::printf("data: old %s (%zu bytes), new %s (%zu bytes)\n", options.oldPath.c_str(), oldData.size(),
                    options.newPath.c_str(), newData.size());
    }
    // Both suffix array builders take an int32_t length and fill int32_t arrays, so inputs must
    // fit below 2^31.
    if (oldData.size() > 0x7FFFFFFF || newData.size() > 0x7FFFFFFF) {
        std::fprintf(stderr, "inputs must be smaller than 2 GiB\n");
        return 1;
    }
    const int repeat = options.repeat;
    bool allOk = true;

    // ---- suffix array ----
    std::printf("\nsuffix array of the old data (best of %d)\n", repeat);
    std::printf("  %8s  %14s  %14s  %12s  %14s\n", "size", "vnpatch MB/s", "divsufsort MB/s", "time ratio",
                "vnpatch work MB");
    std::vector<size_t> sizes;
    for (size_t mb : options.saSizesMB) {
        // Sizes are capped at the old data's size and kept once: old data of 10 MB with 1,8,32
        // gives 1, 8 and 10 MB; sizes of 0 or 1 byte are skipped.
        const size_t bytes = std::min(oldData.size(), mb << 20);
        if (bytes > 1 && std::find(sizes.begin(), sizes.end(), bytes) == sizes.end())
            sizes.push_back(bytes);
    }
    for (size_t bytes : sizes) {
        const int32_t n = static_cast<int32_t>(bytes);
        auto runOurs = [&](Measurement *m) {
            // The output array is allocated and filled with zeros before the baseline, so the work
            // figure leaves out the array itself.
            std::vector<int32_t> sa(bytes);
            Touch(oldData);
            m->baselineKb = PeakRssKb();
            int result = 0;
            // Only the first n bytes of the old data are indexed.
            m->seconds = Seconds([&] { result = vnpatch::BuildSuffixArray(oldData.data(), sa.data(), n); });
            m->ok = result == 0;
        };
        auto runBaseline = [&](Measurement *m) {
            std::vector<int32_t> sa(bytes);
            Touch(oldData);
            m->baselineKb = PeakRssKb();
            int result = 0;
            m->seconds = Seconds([&] { result = divsufsort(oldData.data(), sa.data(), n); });
            m->ok = result == 0;
        };
        // Both must produce the same array once.
        const Measurement same = InChild([&](Measurement *m) {
            std::vector<int32_t> a(bytes), b(bytes);
            m->ok = vnpatch::BuildSuffixArray(oldData.data(), a.data(), n) == 0
                && divsufsort(oldData.data(), b.data(), n) == 0 && a == b;
        });
        Measurement ours, baseline;
        BestOfPair(repeat, runOurs, runBaseline, &ours, &baseline);
        if (!same.ok || !ours.ok || !baseline.ok) {
            // A failed size is reported and the remaining sizes still run.
            std::printf("  %6.1f MB  FAILED (equal arrays: %s)\n", bytes / kMB, same.ok ? "yes" : "no");
            allOk = false;
            continue;
        }
        // A time ratio below 1 means vnpatch built the array in less CPU time than divsufsort.
        std::printf("  %5.1f MB  %14.2f  %14.2f  %12.3f  %14.1f\n", bytes / kMB, MBps(bytes, ours.seconds),
                    MBps(bytes, baseline.seconds), ours.seconds / baseline.seconds, ours.WorkKb() / 1024.0);
    }

    if (options.suffixArrayOnly)
        return allOk ? 0 : 1;

    // ---- diff creation ----
    char tempDir[] = "/tmp/vnbenchXXXXXX";
    // mkdtemp replaces the XXXXXX in tempDir in place, so tempDir then names the created
    // directory.
    if (!mkdtemp(tempDir)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string diffPath[2] = {std::string(tempDir) + "/method0.diff", std::string(tempDir) + "/method1.diff"};
    // Four bytes per old byte for the suffix index plus one per byte of each buffer; old and new
    // of 32 MB give 4·32 + 2·32 = 192 MB.
    const double budgetMB = (4.0 * (oldData.size() + 1) + 2.0 * (newData.size() + 1)) / kMB;
    std::printf("\nCreateBinaryDiff (one run each; MB/s of new data; memory budget: index + two buffers = %.1f MB)\n",
                budgetMB);
    std::printf("  %8s  %10s  %12s  %14s  %12s  %10s\n", "method", "MB/s", "seconds", "diff bytes", "work MB",
                "/ budget");
    // Each method is created once only; its diff is kept in a file because the child's memory is
    // gone when it ends.
    for (int method = 0; method <= 1; ++method) {
        const Measurement m = InChild([&](Measurement *result) {
            Touch(oldData);
            Touch(newData);
            result->baselineKb = PeakRssKb();
            vnpatch::ByteSource oldSource(oldData.data(), oldData.size());
            vnpatch::ByteSource newSource(newData.data(), newData.size());
            vnpatch::ByteSink out;
            bool ok = false;
            result->seconds =
                Seconds([&] { ok = vnpatch::CreateBinaryDiff(&oldSource, &newSource, &out, false, method); });
            // Read here as well, but InChild reads peakKb again after the operation returns.
            result->peakKb = PeakRssKb();
            result->outputBytes = out.Size();
            result->ok = ok && WriteFile(diffPath[method], out.Data(), out.Size());
        });
        if (!m.ok) {
            std::printf("  %8d  FAILED\n", method);
            allOk = false;
            continue;
        }
        std::printf("  %8d  %10.2f  %12.2f  %14llu  %12.1f  %10.2f\n", method, MBps(newData.size(), m.seconds),
                    m.seconds, static_cast<unsigned long long>(m.outputBytes), m.WorkKb() / 1024.0,
                    m.WorkKb() / 1024.0 / budgetMB);
    }

    // ---- diff application ----
    std::printf("\nApplyBinaryDiff (best of %d; MB/s of new data)\n", repeat);
    for (int method = 0; method <= 1; ++method) {
        Bytes diff;
        if (!ReadFile(diffPath[method], &diff) || diff.empty())
            continue;
        auto apply = [&](Measurement *result) {
            Touch(oldData);
            Touch(diff);
            result->baselineKb = PeakRssKb();
            vnpatch::ByteSource oldSource(oldData.data(), oldData.size());
            vnpatch::ByteSource diffSource(diff.data(), diff.size());
            vnpatch::ByteSink out;
            bool ok = false;
            result->seconds = Seconds([&] { ok = vnpatch::ApplyBinaryDiff(oldSource, &diffSource, &out, false); });
            // A run counts only when the output equals the new data byte for byte.
            result->ok = ok && out.Size() == newData.size()
                && std::memcmp(out.Data(), newData.data(), newData.size()) == 0;
        };
        // Decompression alone: the three LZMA2 blocks of the method-1 diff,
        // plus one pass that writes every byte of an output of the new size.
        auto decodeOnly = [&](Measurement *result) {
            Touch(oldData);
            Touch(diff);
            result->baselineKb = PeakRssKb();
            vnpatch::ByteSource source(diff.data(), diff.size());
            uint8_t methodByte = 0;
            uint32_t size = 0;
            // The header that is skipped before the streams: one method byte, then the output size
            // as a variable-length integer.
            bool ok = source.Read(&methodByte, 1) && source.ReadVarUInt32(&size);
            vnpatch::ByteSink streams[3];
            vnpatch::ByteSink out;
            result->seconds = Seconds([&] {
                for (auto &stream : streams)
                    ok = ok && source.ReadLzma2Block(&stream);
                // Reserve, memset and Commit write each of the size output bytes once, the output
                // pass named above.
                ok = ok && out.Reserve(size);
                if (ok) {
                    std::memset(out.MutableData(), 0, size);
                    out.Commit(size);
                }
            });
            result->ok = ok;
        };
        Measurement m, decoding;
        // Only method 1 is set beside decoding alone; method 0 is timed by itself.
        if (method == 1)
            BestOfPair(repeat, apply, decodeOnly, &m, &decoding);
        else
            m = Best(repeat, apply);
        if (!m.ok) {
            std::printf("  method %d  FAILED\n", method);
            allOk = false;
            continue;
        }
        std::printf("  method %d  %10.2f MB/s  %8.3f s  work %.1f MB\n", method, MBps(newData.size(), m.seconds),
                    m.seconds, m.WorkKb() / 1024.0);
        if (method == 1 && decoding.ok) {
            std::printf("  liblzma decoding of the three streams + one output pass: %.3f s (%.2f MB/s)\n",
                        decoding.seconds, MBps(newData.size(), decoding.seconds));
            // How many times the decompression and output pass alone the whole application takes.
            std::printf("  method 1 apply / decoding alone: %.3f\n", m.seconds / decoding.seconds);
        }
    }

    // The parent's figure covers the inputs, the diffs it read back and the generation, not the
    // children's work.
    std::printf("\npeak resident memory of this process (getrusage): %.1f MB\n", PeakRssKb() / 1024.0);
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    // For children, ru_maxrss is the largest peak of any one waited-for child, not a sum over
    // them.
    std::printf("largest peak resident memory of a measurement child: %.1f MB\n", children.ru_maxrss / 1024.0);

    std::remove(diffPath[0].c_str());
    std::remove(diffPath[1].c_str());
    // rmdir succeeds only once the directory is empty, after both diff files are removed.
    rmdir(tempDir);
    return allOk ? 0 : 1;
}
