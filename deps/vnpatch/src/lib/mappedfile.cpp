/*
 * Maps a file read-only with mmap and hands out its bytes by pointer or through the bounds-checked
 * At. Open keeps the descriptor and file size. MapView replaces any current view with one at an
 * offset, clamped to the file, and passes the access hint to madvise. Unmap and Close undo these
 * steps in that order, and the destructor calls Close. ReleasePages drops whole pages of a range,
 * and WriteWholeFile writes a buffer out, retrying interrupted writes.
 */
#include "mappedfile.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vnpatch {

MappedFile::MappedFile(const std::string &path, uint32_t length, int hint)
{
    Open(path, length, hint);
}

bool MappedFile::Open(const std::string &path, uint32_t length, int hint)
{
    // With a view mapped, Open fails before Close could tear it down.
    if (m_address)
        return false;
    Close();
    m_hint = hint;

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    m_fd = fd;

    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    m_fileSize = static_cast<uint64_t>(st.st_size);
    // Views are 32-bit sized; a larger file must not be read truncated.
    if (m_fileSize > 0xFFFFFFFFu)
        return false;
    return MapView(0, length);
}

bool MappedFile::MapView(uint64_t offset, uint32_t length)
{
    if (m_fd < 0)
        return false;
    // A length of 0 means the whole file, which Open has already limited to 32 bits.
    if (length == 0)
        length = static_cast<uint32_t>(m_fileSize);
    Unmap();
    // An offset equal to the file size passes this check but then leaves length 0, which fails
    // below.
    if (offset > m_fileSize)
        return false;
    if (length > m_fileSize - offset)
        length = static_cast<uint32_t>(m_fileSize - offset);
    if (length == 0)
        return false;

    // Unmap has already run, so a failing mmap leaves no view while the descriptor stays open.
    void *address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, m_fd, static_cast<off_t>(offset));
    if (address == MAP_FAILED)
        return false;
    m_address = static_cast<const uint8_t *>(address);
    m_mappedLength = length;
    // The hint only advises the kernel; the result of madvise is ignored.
    const int advice = m_hint == HintSequential ? MADV_SEQUENTIAL
                     : m_hint == HintRandom     ? MADV_RANDOM
                                                : MADV_NORMAL;
    ::madvise(address, length, advice);
    return true;
}

void MappedFile::Unmap()
{
    if (m_address)
        ::munmap(const_cast<uint8_t *>(m_address), m_mappedLength);
    m_address = nullptr;
    m_mappedLength = 0;
}

void MappedFile::Close()
{
    Unmap();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_fileSize = 0;
}

size_t MappedFile::PageSize()
{
    return static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

uint8_t MappedFile::At(size_t index) const
{
    if (!m_address)
        throw std::invalid_argument("No view mapped");
    if (index >= m_mappedLength)
        throw std::out_of_range("View is not large enough");
    return m_address[index];
}

void ReleasePages(const void *begin, size_t length)
{
    const uintptr_t page = static_cast<uintptr_t>(MappedFile::PageSize());
    // start rounds begin up and end rounds down to a page boundary, so only pages wholly inside
    // the range are dropped: with 4096-byte pages, begin 0x1010 and length 0x3000 give start
    // 0x2000 and end 0x4000, which is two pages.
    const uintptr_t start = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(begin) + length) & ~(page - 1);
    if (end > start)
        ::madvise(reinterpret_cast<void *>(start), end - start, MADV_DONTNEED);
}

int64_t WriteWholeFile(const std::string &path, const void *data, size_t length)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    auto *bytes = static_cast<const uint8_t *>(data);
    size_t written = 0;
    // A write interrupted by a signal is retried; a zero or failing write ends the loop short.
    while (written < length) {
        const ssize_t n = ::write(fd, bytes + written, length - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    // The file type is checked before closing, while the descriptor is still valid.
    struct stat st;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool closed = ::close(fd) == 0;
    if (written != length || !closed) {
        // Only a regular file is ours to take back; never a device or pipe.
        if (regular)
            ::unlink(path.c_str());
        // A short write returns the partial count after removing the file, unless close also
        // failed.
        return closed ? static_cast<int64_t>(written) : -1;
    }
    return static_cast<int64_t>(written);
}

} // namespace vnpatch
