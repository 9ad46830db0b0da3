// Suffix arrays and Burrows-Wheeler transforms by induced sorting (SA-IS).
//
// The sort works inside the caller's output array wherever it can: the
// reduced problem of each recursion level lives in the unused part of that
// array, and beyond it only a few arrays of the alphabet's size are
// allocated (for byte texts two arrays of 256 entries, plus 512 for the
// naming markers). Nothing is allocated per suffix.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vnpatch {

// Where the sort takes its few work arrays from. The default uses the heap;
// tests pass one that fails on purpose.
struct SuffixSortAllocator {
    void *(*allocate)(void *context, size_t bytes);
    void (*release)(void *context, void *memory);
    void *context;
};

// Result of every form when work memory cannot be obtained; whatever had
// been allocated is released again.
constexpr int kSuffixSortNoMemory = -2;
// Result of every form for a null pointer, a negative length or an
// alphabet size below 1.
constexpr int kSuffixSortBadArgument = -1;

// The recursive core. `text` holds n symbols of `symbolWidth` bytes (1:
// unsigned bytes, 4: int32 values in [0, alphabetSize)). `sa` has n entries
// followed by `freeSpace` further entries that may be used as work space.
// Returns 0 (with `transform`: the number of suffixes that sort before the
// whole text) or kSuffixSortNoMemory. Requires n >= 2 (callers handle the
// trivial lengths).
int SuffixSort(const void *text, int32_t *sa, int32_t freeSpace, int32_t n, int32_t alphabetSize,
               int symbolWidth, bool transform, const SuffixSortAllocator *allocator = nullptr);

// Suffix array of n bytes: sa[i] is the start of the i-th smallest suffix.
// 0 on success; n = 0 writes nothing, n = 1 writes the single entry 0.
int BuildSuffixArray(const uint8_t *text, int32_t *sa, int32_t n,
                     const SuffixSortAllocator *allocator = nullptr);

// Suffix array of n integers in [0, alphabetSize).
int BuildIntSuffixArray(const int32_t *text, int32_t *sa, int32_t n, int32_t alphabetSize,
                        const SuffixSortAllocator *allocator = nullptr);

// Burrows-Wheeler transform of the text followed by an implicit end symbol
// smaller than all others, written to `out` without that symbol. `work`
// has n entries. Returns where the end symbol would stand (banana gives
// annbaa and 4), or a negative error as above.
int32_t BuildBwt(const uint8_t *text, uint8_t *out, int32_t *work, int32_t n,
                 const SuffixSortAllocator *allocator = nullptr);
int32_t BuildIntBwt(const int32_t *text, int32_t *out, int32_t *work, int32_t n, int32_t alphabetSize,
                    const SuffixSortAllocator *allocator = nullptr);

} // namespace vnpatch
