/*
 * Implements the temporary directory and the file helpers the tests share. TempDir creates a
 * unique directory with mkdtemp and removes it with everything in it on destruction, ignoring
 * errors. readFile and fileExists also swallow errors, giving empty bytes or false.
 */
#include "tempdir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vntest {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vntest_XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so pattern must be a writable buffer, and it
    // then holds the created path.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Uses the error_code overload so a failed removal cannot throw from the destructor.
    std::filesystem::remove_all(m_path, ec);
}

bool writeFile(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // True only if the open and the write both succeeded, because a failed open leaves the stream
    // failed.
    return static_cast<bool>(out);
}

Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool fileExists(const std::string &path)
{
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

Bytes randomBytes(size_t n, uint64_t seed, unsigned alphabet)
{
    Bytes out(n);
    // The +1 makes x nonzero for seed 0, since xorshift stays at zero once it reaches zero.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto &b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Bits 24 and up are taken modulo alphabet, so every byte is below it: an alphabet of 4
        // gives values 0 to 3.
        b = static_cast<uint8_t>((x >> 24) % alphabet);
    }
    return out;
}

Bytes bytesOf(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

} // namespace vntest
