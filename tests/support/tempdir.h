#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vntest {

using Bytes = std::vector<uint8_t>;

// A fresh directory under the system temporary directory, removed with
// everything in it when the object goes away.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return m_path; }
    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

bool writeFile(const std::string &path, const Bytes &bytes);
Bytes readFile(const std::string &path);
bool fileExists(const std::string &path);

// Deterministic pseudo-random bytes (xorshift), so failures reproduce.
Bytes randomBytes(size_t n, uint64_t seed, unsigned alphabet = 256);

Bytes bytesOf(const std::string &text);

} // namespace vntest
