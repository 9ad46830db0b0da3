// Read-only memory views of whole files, and whole-file writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vnpatch {

class MappedFile
{
public:
    enum Hint { HintNone = 0, HintSequential = 1, HintRandom = 2 };

    MappedFile() = default;
    MappedFile(const std::string &path, uint32_t length = 0, int hint = HintNone);
    ~MappedFile() { Close(); }
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    // Opens the file read-only and maps `length` bytes of it (0: the whole
    // file). Fails, changing nothing, when a view is already mapped. Files of
    // 4 GiB or more are refused.
    bool Open(const std::string &path, uint32_t length = 0, int hint = HintNone);
    bool MapView(uint64_t offset, uint32_t length);
    void Close();

    bool IsValid() const { return m_address != nullptr; }
    const uint8_t *Data() const { return m_address; }
    uint32_t Length() const { return m_mappedLength; }
    uint64_t FileSize() const { return m_fileSize; }
    static size_t PageSize();

    uint8_t operator[](size_t index) const { return m_address[index]; }
    // Throws std::invalid_argument without a view and std::out_of_range past
    // the mapped bytes.
    uint8_t At(size_t index) const;

private:
    void Unmap();

    uint64_t m_fileSize = 0;
    int m_hint = HintNone;
    uint32_t m_mappedLength = 0;
    int m_fd = -1;
    const uint8_t *m_address = nullptr;
};

// Gives the whole memory pages inside [begin, begin + length) back to the
// system, for bytes that nobody reads again: a private buffer then reads as
// zeros there, a file view reads the file again.
void ReleasePages(const void *begin, size_t length);

// Creates or truncates the file and writes all bytes. Returns the number of
// bytes written, or -1 when the file cannot be created or closed. A file
// that could not be written completely is removed again, so no half-written
// file is left behind.
int64_t WriteWholeFile(const std::string &path, const void *data, size_t length);

} // namespace vnpatch
