// The patcher's table type: a flat array of plain values that never throws.
// Entry tables start at 64 entries and double; byte tables start at 256
// bytes. A failed allocation frees the storage and leaves the table in a
// failed state in which every later append fails, so that running out of
// memory turns into a failed result instead of a half-filled table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace vnpatch {

namespace detail {
// Storage of every table; returns null when the memory cannot be had.
void *AllocateTableStorage(size_t bytes);
void FreeTableStorage(void *storage);
} // namespace detail

// Makes the next `count` table allocations of the calling thread fail.
void FailTableAllocationsForTesting(int count);

template <typename T>
class GrowableArray
{
    static_assert(std::is_trivially_copyable<T>::value, "tables hold plain values");

public:
    static constexpr uint32_t kFailedCapacity = 0xFFFFFFFFu;
    static constexpr uint32_t kInitialCapacity = sizeof(T) == 1 ? 256 : 64;
    // Entry tables stop one short of 2^30 entries; byte tables at the
    // largest count that leaves the failed marker free.
    static constexpr uint32_t kMaxCount = sizeof(T) == 1 ? 0xFFFFFFFEu : 0x3FFFFFFFu;

    GrowableArray() = default;
    ~GrowableArray() { detail::FreeTableStorage(m_items); }
    GrowableArray(const GrowableArray &) = delete;
    GrowableArray &operator=(const GrowableArray &) = delete;
    GrowableArray(GrowableArray &&other) noexcept
        : m_items(std::exchange(other.m_items, nullptr))
        , m_count(std::exchange(other.m_count, 0))
        , m_capacity(std::exchange(other.m_capacity, 0))
    {
    }
    GrowableArray &operator=(GrowableArray &&other) noexcept
    {
        if (this != &other) {
            detail::FreeTableStorage(m_items);
            m_items = std::exchange(other.m_items, nullptr);
            m_count = std::exchange(other.m_count, 0);
            m_capacity = std::exchange(other.m_capacity, 0);
        }
        return *this;
    }

    uint32_t Count() const { return m_count; }
    bool Empty() const { return m_count == 0; }
    bool Failed() const { return m_capacity == kFailedCapacity; }
    uint32_t Capacity() const { return Failed() ? 0 : m_capacity; }

    const T *Data() const { return m_items; }
    T *Data() { return m_items; }
    const T &operator[](uint32_t i) const { return m_items[i]; }
    T &operator[](uint32_t i) { return m_items[i]; }
    const T &Last() const { return m_items[m_count - 1]; }
    T &Last() { return m_items[m_count - 1]; }
    const T *begin() const { return m_items; }
    const T *end() const { return m_items + m_count; }

    bool Append(const T &value) { return Append(&value, 1); }

    // Appends n values. A table that cannot grow keeps its entries and
    // refuses; a failed allocation empties it into the failed state.
    bool Append(const T *values, size_t n)
    {
        return AppendOrDiscard(values, n, [](T *, uint32_t) {});
    }

    // As Append; when the storage is lost, `discard` (items, count) is
    // called first, so that a table of owned pointers can release them.
    template <typename Discard>
    bool AppendOrDiscard(const T *values, size_t n, Discard &&discard)
    {
        if (Failed())
            return false;
        // Compared before adding: with a 64-bit size_t the sum itself can wrap.
        if (n > kMaxCount - m_count)
            return false;
        const uint64_t needed = static_cast<uint64_t>(m_count) + n;
        if (needed > m_capacity) {
            uint64_t capacity = m_capacity ? m_capacity : kInitialCapacity;
            while (capacity < needed)
                capacity *= 2;
            if (capacity > kMaxCount)
                capacity = kMaxCount;
            if (!Reallocate(static_cast<uint32_t>(capacity), discard))
                return false;
        }
        if (n)
            std::memcpy(m_items + m_count, values, n * sizeof(T));
        m_count = static_cast<uint32_t>(needed);
        return true;
    }

    // Obtains storage for max(initial capacity, n) entries in one
    // allocation (readers size a table from its stored count this way).
    // A count beyond the maximum, like a failed allocation, puts the table
    // into the failed state.
    bool Reserve(uint64_t n)
    {
        if (Failed())
            return false;
        if (n > kMaxCount) {
            Fail();
            return false;
        }
        const uint32_t capacity = static_cast<uint32_t>(n < kInitialCapacity ? kInitialCapacity : n);
        if (capacity <= m_capacity)
            return true;
        return Reallocate(capacity, [](T *, uint32_t) {});
    }

    // Forgets the entries and keeps the storage; a failed table stays failed.
    void Clear() { m_count = 0; }

    // Frees the storage and leaves an empty, usable table.
    void Release()
    {
        detail::FreeTableStorage(m_items);
        m_items = nullptr;
        m_count = 0;
        m_capacity = 0;
    }

private:
    template <typename Discard>
    bool Reallocate(uint32_t capacity, Discard &&discard)
    {
        T *items = static_cast<T *>(detail::AllocateTableStorage(static_cast<size_t>(capacity) * sizeof(T)));
        if (!items) {
            discard(m_items, m_count);
            Fail();
            return false;
        }
        if (m_count)
            std::memcpy(items, m_items, static_cast<size_t>(m_count) * sizeof(T));
        detail::FreeTableStorage(m_items);
        m_items = items;
        m_capacity = capacity;
        return true;
    }

    void Fail()
    {
        detail::FreeTableStorage(m_items);
        m_items = nullptr;
        m_count = 0;
        m_capacity = kFailedCapacity;
    }

    T *m_items = nullptr;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
};

} // namespace vnpatch
