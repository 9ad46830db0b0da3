#include "checksum.h"
#include "logcapture.h"
#include "mappedfile.h"
#include "patchlog.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vnpatch;
using vntest::Bytes;
using vntest::TempDir;

namespace {

TEST(MappedFile, ValidityFollowsTheFile)
{
    TempDir dir;
    ASSERT_TRUE(vntest::writeFile(dir.file("empty"), {}));
    ASSERT_TRUE(vntest::writeFile(dir.file("one"), {0x42}));

    const struct {
        const char *name;
        std::string path;
        bool valid;
        uint32_t length;
    } cases[] = {{"Missing", dir.file("missing"), false, 0},
                 {"Empty", dir.file("empty"), false, 0},
                 {"Directory", dir.path(), false, 0},
                 {"OneByte", dir.file("one"), true, 1}};
    for (const auto &c : cases) {
        MappedFile file(c.path);
        EXPECT_EQ(file.IsValid(), c.valid) << c.name;
        EXPECT_EQ(file.Length(), c.length) << c.name;
        if (c.valid) {
            EXPECT_EQ(file.Data()[0], 0x42);
        }
    }
}

TEST(MappedFile, OpenWithAViewKeepsThePresentView)
{
    TempDir dir;
    ASSERT_TRUE(vntest::writeFile(dir.file("a"), vntest::bytesOf("first")));
    ASSERT_TRUE(vntest::writeFile(dir.file("b"), vntest::bytesOf("second!")));
    MappedFile file(dir.file("a"));
    ASSERT_TRUE(file.IsValid());
    EXPECT_FALSE(file.Open(dir.file("b")));
    ASSERT_TRUE(file.IsValid());
    EXPECT_EQ(std::string(file.Data(), file.Data() + file.Length()), "first");
    file.Close();
    file.Close();
    EXPECT_FALSE(file.IsValid());
    EXPECT_TRUE(file.Open(dir.file("b")));
    EXPECT_EQ(file.Length(), 7u);
}

TEST(MappedFile, DescriptorZeroIsAnOrdinaryDescriptor)
{
    TempDir dir;
    ASSERT_TRUE(vntest::writeFile(dir.file("f"), vntest::bytesOf("data")));
    const int savedStdin = ::dup(0);
    ASSERT_GE(savedStdin, 0);
    ::close(0);
    {
        MappedFile file(dir.file("f")); // receives descriptor 0
        EXPECT_TRUE(file.IsValid());
        EXPECT_EQ(file.Length(), 4u);
        file.Close();
        EXPECT_EQ(::fcntl(0, F_GETFD), -1) << "descriptor 0 must be closed, not leaked";
    }
    ASSERT_EQ(::dup2(savedStdin, 0), 0);
    ::close(savedStdin);
}

// A sparse file of the given size (it takes no disk space) that ends with
// `tail`. The size is checked: with a 32-bit off_t it would silently wrap.
void makeSparseFile(const std::string &path, uint64_t size, const std::string &tail = {})
{
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())),
              static_cast<ssize_t>(tail.size()));
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    ASSERT_EQ(static_cast<uint64_t>(st.st_size), size) << "off_t too narrow for the fixture";
}

TEST(MappedFile, FilesOf4GiBOrMoreAreRefused)
{
    TempDir dir;
    for (uint64_t size : {uint64_t(1) << 32, (uint64_t(1) << 32) + 1}) {
        const std::string path = dir.file("big");
        ASSERT_NO_FATAL_FAILURE(makeSparseFile(path, size));
        MappedFile file(path);
        EXPECT_FALSE(file.IsValid()) << size;
        EXPECT_EQ(file.Length(), 0u);
    }
}

// Past 2 GiB a 32-bit off_t can neither open the file nor give its size or an
// offset into it; the whole file need not fit the address space, a view does.
TEST(MappedFile, FilesOf2To4GiBAreOpenedAndViewedToTheirEnd)
{
    TempDir dir;
    const std::string path = dir.file("large");
    const uint64_t size = uint64_t(3) << 30;
    ASSERT_NO_FATAL_FAILURE(makeSparseFile(path, size, "end"));
    const uint32_t page = static_cast<uint32_t>(MappedFile::PageSize());

    MappedFile file(path, page);
    ASSERT_TRUE(file.IsValid());
    EXPECT_EQ(file.FileSize(), size);
    ASSERT_TRUE(file.MapView(size - page, page));
    EXPECT_EQ(std::string(file.Data() + page - 3, file.Data() + page), "end");
}

TEST(MappedFile, CheckedAccessStopsAtTheMappedView)
{
    TempDir dir;
    const size_t page = MappedFile::PageSize();
    const Bytes data = vntest::randomBytes(page * 2 + 10, 3);
    ASSERT_TRUE(vntest::writeFile(dir.file("f"), data));

    MappedFile none;
    EXPECT_THROW(none.At(0), std::invalid_argument);

    MappedFile file(dir.file("f"));
    ASSERT_TRUE(file.IsValid());
    EXPECT_EQ(file.FileSize(), data.size());
    EXPECT_EQ(file.At(data.size() - 1), data.back());
    EXPECT_THROW(file.At(data.size()), std::out_of_range);

    // A shorter view: indexes past it fail even though the file goes on.
    ASSERT_TRUE(file.MapView(page, 16));
    EXPECT_EQ(file.Length(), 16u);
    EXPECT_EQ(file.At(15), data[page + 15]);
    EXPECT_THROW(file.At(16), std::out_of_range);

    // A view reaching past the end is cut to the file.
    ASSERT_TRUE(file.MapView(page * 2, 1000));
    EXPECT_EQ(file.Length(), 10u);
    EXPECT_FALSE(file.MapView(data.size() + 1, 1));
    EXPECT_FALSE(file.IsValid());
}

TEST(WriteWholeFile, WritesCreatesAndTruncates)
{
    TempDir dir;
    const std::string path = dir.file("out");
    const Bytes data = vntest::randomBytes(100000, 9);
    EXPECT_EQ(WriteWholeFile(path, data.data(), data.size()), int64_t(data.size()));
    EXPECT_EQ(vntest::readFile(path), data);
    EXPECT_EQ(WriteWholeFile(path, "ab", 2), 2);
    EXPECT_EQ(vntest::readFile(path), vntest::bytesOf("ab"));
    EXPECT_EQ(WriteWholeFile(path, nullptr, 0), 0);
    EXPECT_TRUE(vntest::fileExists(path));
    EXPECT_TRUE(vntest::readFile(path).empty());
}

TEST(WriteWholeFile, FileThatCannotBeCreatedFailsEvenForNoData)
{
    TempDir dir;
    const std::string path = dir.file("no/such/dir/out");
    EXPECT_EQ(WriteWholeFile(path, nullptr, 0), -1);
    EXPECT_EQ(WriteWholeFile(path, "abc", 3), -1);
    EXPECT_FALSE(vntest::fileExists(path));
}

// Runs in a child: writes 10000 bytes under a 4096-byte file size limit and
// exits 0 when the write was reported short and no file is left.
[[noreturn]] void writeUnderSizeLimit(const std::string &path)
{
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const Bytes data(10000, 0x5A);
    const int64_t written = WriteWholeFile(path, data.data(), data.size());
    std::_Exit(written != int64_t(data.size()) && !vntest::fileExists(path) ? 0 : 1);
}

TEST(WriteWholeFile, ShortWriteRemovesTheFile)
{
    TempDir dir;
    const std::string path = dir.file("out");
    // The file size limit makes the write stop part-way; run it in a child
    // so the limit does not outlive the case.
    EXPECT_EXIT(writeUnderSizeLimit(path), ::testing::ExitedWithCode(0), "");
}

TEST(Checksum, IsTheComplementOfCrc32)
{
    const struct {
        const char *text;
        uint32_t checksum;
    } cases[] = {{"", 0xFFFFFFFFu}, {"abc", 0xCADBBE3Du}, {"123456789", 0x340BC6D9u}};
    for (const auto &c : cases)
        EXPECT_EQ(ComputeChecksum(c.text, std::string(c.text).size()), c.checksum) << c.text;
}

TEST(LogStream, ComposesTextAndNumbersIntoOneEntry)
{
    vntest::LogCapture capture;
    VN_LOG_ERROR << "count " << 300;
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.last(), "count 300");
}

} // namespace
