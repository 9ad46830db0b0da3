// Induced sorting (Nong, Zhang and Chan, 2009), arranged so that the reduced
// problem of every level lives inside the output array.
//
// Conventions of the scans below: while LMS substrings are sorted, an entry
// of the output array holds the position *before* the suffix it stands for,
// so that the symbol deciding the next bucket is one lookup away; a negated
// entry (~j) is one whose induction is finished for the present scan.
#include "suffixarray.h"

#include <cstdlib>

namespace vnpatch {

namespace {

// Alphabets up to this size always get a count array of their own.
constexpr int32_t kSmallAlphabet = 256;
// The naming markers add n to positions, so they need n < 2^30.
constexpr int32_t kMarkerNamingLimit = 0x3FFFFFFF;
// How many entries ahead the induction scans prefetch text symbols.
constexpr int32_t kPrefetchDistance = 64;

void *HeapAllocate(void *, size_t bytes)
{
    return std::malloc(bytes);
}

void HeapRelease(void *, void *memory)
{
    std::free(memory);
}

const SuffixSortAllocator kHeapAllocator = {HeapAllocate, HeapRelease, nullptr};

class WorkMemory
{
public:
    explicit WorkMemory(const SuffixSortAllocator *allocator)
        : m_allocator(allocator ? allocator : &kHeapAllocator)
    {
    }

    int32_t *Allocate(int32_t entries) const
    {
        return static_cast<int32_t *>(
            m_allocator->allocate(m_allocator->context, static_cast<size_t>(entries) * sizeof(int32_t)));
    }
    void Release(int32_t *memory) const
    {
        if (memory)
            m_allocator->release(m_allocator->context, memory);
    }
    const SuffixSortAllocator *Allocator() const { return m_allocator; }

private:
    const SuffixSortAllocator *m_allocator;
};

// How the count array C and the bucket array B are placed.
enum : unsigned {
    kCountsAllocated = 1,      // C allocated, B in the free space or allocated (then also kBucketsAllocated)
    kBucketsAllocated = 2,     // B allocated on its own
    kSharedAllocated = 4,      // C and B are one allocated array
    kCountsRecomputed = 8,     // C is overwritten by B, so counts are recomputed before use
    kMarkersAllocated = 16,    // the 2k naming markers are allocated
    kMarkersInFreeSpace = 32,  // the 2k naming markers lie in the free space
};

template <typename Sym>
class Sorter
{
public:
    Sorter(const Sym *text, int32_t *sa, int32_t n, int32_t k)
        : T(text), SA(sa), n(n), k(k)
    {
    }

    int32_t Chr(int32_t i) const { return static_cast<int32_t>(T[i]); }

    // The scans read the text at positions taken from entries that lie far
    // apart; asking for those symbols some entries ahead hides much of the
    // memory latency. Entry i stands for position SA[i] (less n when marked),
    // and the scans read the one or two symbols in front of it.
    void PrefetchSymbolsBefore(int32_t i) const
    {
        if (i < 0 || i >= n)
            return;
        int32_t v = SA[i];
        if (v >= n)
            v -= n;
        if (v > 1)
            __builtin_prefetch(T + (v - 2));
    }

    void GetCounts(int32_t *C) const
    {
        for (int32_t i = 0; i < k; ++i)
            C[i] = 0;
        for (int32_t i = 0; i < n; ++i)
            ++C[Chr(i)];
    }

    void GetBuckets(const int32_t *C, int32_t *B, bool ends) const
    {
        int32_t sum = 0;
        if (ends) {
            for (int32_t i = 0; i < k; ++i) {
                sum += C[i];
                B[i] = sum;
            }
        } else {
            for (int32_t i = 0; i < k; ++i) {
                sum += C[i];
                B[i] = sum - C[i];
            }
        }
    }

    // Sorts the LMS substrings; names are found afterwards by comparison.
    void SortLmsSubstrings(int32_t *C, int32_t *B) const
    {
        int32_t *b;
        int32_t i, j, c0, c1;

        if (C == B)
            GetCounts(C);
        GetBuckets(C, B, false);
        j = n - 1;
        b = SA + B[c1 = Chr(j)];
        --j;
        *b++ = (Chr(j) < c1) ? ~j : j;
        for (i = 0; i < n; ++i) {
            if (0 < (j = SA[i])) {
                if ((c0 = Chr(j)) != c1) {
                    B[c1] = static_cast<int32_t>(b - SA);
                    b = SA + B[c1 = c0];
                }
                --j;
                *b++ = (Chr(j) < c1) ? ~j : j;
                SA[i] = 0;
            } else if (j < 0) {
                SA[i] = ~j;
            }
        }

        if (C == B)
            GetCounts(C);
        GetBuckets(C, B, true);
        for (i = n - 1, b = SA + B[c1 = 0]; 0 <= i; --i) {
            if (0 < (j = SA[i])) {
                if ((c0 = Chr(j)) != c1) {
                    B[c1] = static_cast<int32_t>(b - SA);
                    b = SA + B[c1 = c0];
                }
                --j;
                *--b = (Chr(j) > c1) ? ~(j + 1) : j;
                SA[i] = 0;
            }
        }
    }

    // Moves the m sorted LMS positions to the front and names the substrings
    // by comparing neighbours. Names go to SA[m + p / 2].
    int32_t NameByComparison(int32_t m) const
    {
        int32_t i, j, p, q, plen, qlen, name;
        int32_t c0, c1;

        for (i = 0; (p = SA[i]) < 0; ++i)
            SA[i] = ~p;
        if (i < m) {
            for (j = i, ++i;; ++i) {
                if ((p = SA[i]) < 0) {
                    SA[j++] = ~p;
                    SA[i] = 0;
                    if (j == m)
                        break;
                }
            }
        }

        // Length of every LMS substring, stored at its position's slot.
        i = n - 1;
        j = n - 1;
        c0 = Chr(n - 1);
        do {
            c1 = c0;
        } while ((0 <= --i) && ((c0 = Chr(i)) >= c1));
        while (0 <= i) {
            do {
                c1 = c0;
            } while ((0 <= --i) && ((c0 = Chr(i)) <= c1));
            if (0 <= i) {
                SA[m + ((i + 1) >> 1)] = j - i;
                j = i + 1;
                do {
                    c1 = c0;
                } while ((0 <= --i) && ((c0 = Chr(i)) >= c1));
            }
        }

        for (i = 0, name = 0, q = n, qlen = 0; i < m; ++i) {
            p = SA[i];
            plen = SA[m + (p >> 1)];
            bool differs = true;
            // A substring that reaches the end of the text equals no other.
            if (plen == qlen && (q + plen) < n) {
                for (j = 0; j < plen && Chr(p + j) == Chr(q + j); ++j) {
                }
                if (j == plen)
                    differs = false;
            }
            if (differs) {
                ++name;
                q = p;
                qlen = plen;
            }
            SA[m + (p >> 1)] = name;
        }
        return name;
    }

    // Sorts the LMS substrings and marks, by adding n, the first entry of
    // every group of equal substrings. D holds 2k markers: the scan count at
    // which each (symbol, type) pair was last seen.
    void SortLmsSubstringsMarked(int32_t *C, int32_t *B, int32_t *D) const
    {
        int32_t *b;
        int32_t i, j, t, d;
        int32_t c0, c1;

        GetBuckets(C, B, false);
        j = n - 1;
        b = SA + B[c1 = Chr(j)];
        --j;
        t = (Chr(j) < c1);
        j += n;
        *b++ = (t & 1) ? ~j : j;
        for (i = 0, d = 0; i < n; ++i) {
            PrefetchSymbolsBefore(i + kPrefetchDistance);
            if (0 < (j = SA[i])) {
                if (n <= j) {
                    d += 1;
                    j -= n;
                }
                if ((c0 = Chr(j)) != c1) {
                    B[c1] = static_cast<int32_t>(b - SA);
                    b = SA + B[c1 = c0];
                }
                --j;
                t = c0;
                t = (t << 1) | (Chr(j) < c1);
                if (D[t] != d) {
                    j += n;
                    D[t] = d;
                }
                *b++ = (t & 1) ? ~j : j;
                SA[i] = 0;
            } else if (j < 0) {
                SA[i] = ~j;
            }
        }
        // The right-to-left scan meets each group at its other end: move
        // every group's mark from its first entry to its last.
        for (i = n - 1; 0 <= i; --i) {
            if (0 < SA[i]) {
                if (SA[i] < n) {
                    SA[i] += n;
                    for (j = i - 1; SA[j] < n; --j) {
                    }
                    SA[j] -= n;
                    i = j;
                }
            }
        }

        GetBuckets(C, B, true);
        for (i = n - 1, d += 1, b = SA + B[c1 = 0]; 0 <= i; --i) {
            PrefetchSymbolsBefore(i - kPrefetchDistance);
            if (0 < (j = SA[i])) {
                if (n <= j) {
                    d += 1;
                    j -= n;
                }
                if ((c0 = Chr(j)) != c1) {
                    B[c1] = static_cast<int32_t>(b - SA);
                    b = SA + B[c1 = c0];
                }
                --j;
                t = c0;
                t = (t << 1) | (Chr(j) > c1);
                if (D[t] != d) {
                    j += n;
                    D[t] = d;
                }
                *--b = (t & 1) ? ~(j + 1) : j;
                SA[i] = 0;
            }
        }
    }

    // Moves the m sorted LMS positions to the front and turns the marks into
    // names at SA[m + p / 2] (only when some names repeat).
    int32_t NameByMarks(int32_t m) const
    {
        int32_t i, j, d, name;

        for (i = 0, name = 0; (j = SA[i]) < 0; ++i) {
            j = ~j;
            if (n <= j)
                name += 1;
            SA[i] = j;
        }
        if (i < m) {
            for (d = i, ++i;; ++i) {
                if ((j = SA[i]) < 0) {
                    j = ~j;
                    if (n <= j)
                        name += 1;
                    SA[d++] = j;
                    SA[i] = 0;
                    if (d == m)
                        break;
                }
            }
        }
        if (name < m) {
            for (i = m - 1, d = name + 1; 0 <= i; --i) {
                if (n <= (j = SA[i])) {
                    j -= n;
                    --d;
                }
                SA[m + (j >> 1)] = d;
            }
        } else {
            for (i = 0; i < m; ++i) {
                if (n <= (j = SA[i]))
                    SA[i] = j - n;
            }
        }
        return name;
    }

    // From the sorted LMS suffixes at their bucket ends: all suffixes.
    void InduceSuffixArray(int32_t *C, int32_t *B) const
    {
        int32_t *b;
        int32_t i, j, c0, c1;

        if (C == B)
            GetCounts(C);
        GetBuckets(C, B, false);
        j = n - 1;
        b = SA + B[c1 = Chr(j)];
        *b++ = ((0 < j) && (Chr(j - 1) < c1)) ? ~j : j;
        for (i = 0; i < n; ++i) {
            PrefetchSymbolsBefore(i + kPrefetchDistance);
            j = SA[i];
            SA[i] = ~j;
            if (0 < j) {
                --j;
                if ((c0 = Chr(j)) != c1) {
                    B[c1] = static_cast<int32_t>(b - SA);
                    b = SA + B[c1 = c0];
                }
                *b++ = ((0 < j) && (Chr(j - 1) < c1)) ? ~j : j;
            }
        }

        if (C == B)
            GetCounts(C);
        GetBuckets(C, B, true);
        for (i = n - 1, b = SA + B[c1 = 0]; 0 <= i; --i) {
            PrefetchSymbolsBefore(i - kPrefetchDistance);
            if (0 < (j = SA[i])) {
                --j;
                if ((c0 = Chr(j)) != c1) {
                    B[c1] = static_cast<int32_t>(b - SA);
                    b = SA + B[c1 = c0];
                }
                *--b = ((j == 0) || (Chr(j - 1) > c1)) ? ~j : j;
            } else {
                SA[i] = ~j;
            }
        }
    }

    // As InduceSuffixArray, but every entry ends up holding the symbol in
    // front of its suffix. Returns the entry of the whole text.
    int32_t InduceTransform(int32_t *C, int32_t *B) const
    {
        int32_t *b;
        int32_t i, j, c0, c1, primary = -1;

        if (C == B)
            GetCounts(C);
        GetBuckets(C, B, false);
        j = n - 1;
        b = SA + B[c1 = Chr(j)];
        *b++ = ((0 < j) && (Chr(j - 1) < c1)) ? ~j : j;
        for (i = 0; i < n; ++i) {
            if (0 < (j = SA[i])) {
                --j;
                SA[i] = ~(c0 = Chr(j));
                if (c0 != c1) {
                    B[c1] = static_cast<int32_t>(b - SA);
                    b = SA + B[c1 = c0];
                }
                *b++ = ((0 < j) && (Chr(j - 1) < c1)) ? ~j : j;
            } else if (j != 0) {
                SA[i] = ~j;
            }
        }

        if (C == B)
            GetCounts(C);
        GetBuckets(C, B, true);
        for (i = n - 1, b = SA + B[c1 = 0]; 0 <= i; --i) {
            if (0 < (j = SA[i])) {
                --j;
                SA[i] = (c0 = Chr(j));
                if (c0 != c1) {
                    B[c1] = static_cast<int32_t>(b - SA);
                    b = SA + B[c1 = c0];
                }
                *--b = ((0 < j) && (Chr(j - 1) > c1)) ? ~Chr(j - 1) : j;
            } else if (j != 0) {
                SA[i] = ~j;
            } else {
                primary = i;
            }
        }
        return primary;
    }

    int Run(int32_t fs, bool transform, const WorkMemory &memory);

private:
    const Sym *T;
    int32_t *SA;
    int32_t n;
    int32_t k;
};

template <typename Sym>
int Sorter<Sym>::Run(int32_t fs, bool transform, const WorkMemory &memory)
{
    int32_t *C = nullptr;
    int32_t *B = nullptr;
    int32_t *D = nullptr;
    unsigned flags;

    // Place the count and bucket arrays (see the flag names above).
    if (k <= kSmallAlphabet) {
        if (!(C = memory.Allocate(k)))
            return kSuffixSortNoMemory;
        if (k <= fs) {
            B = SA + (n + fs - k);
            flags = kCountsAllocated;
        } else {
            if (!(B = memory.Allocate(k))) {
                memory.Release(C);
                return kSuffixSortNoMemory;
            }
            flags = kCountsAllocated | kBucketsAllocated;
        }
    } else if (k <= fs) {
        C = SA + (n + fs - k);
        if (k <= fs - k) {
            B = C - k;
            flags = 0;
        } else if (k <= kSmallAlphabet * 4) {
            if (!(B = memory.Allocate(k)))
                return kSuffixSortNoMemory;
            flags = kBucketsAllocated;
        } else {
            B = C;
            flags = kCountsRecomputed;
        }
    } else {
        if (!(C = B = memory.Allocate(k)))
            return kSuffixSortNoMemory;
        flags = kSharedAllocated | kCountsRecomputed;
    }
    if (n <= kMarkerNamingLimit && 2 <= n / k) {
        if (flags & kCountsAllocated)
            flags |= (k * 2 <= fs - k) ? kMarkersInFreeSpace : kMarkersAllocated;
        else if (flags == 0 && k * 2 <= fs - k * 2)
            flags |= kMarkersInFreeSpace;
    }

    auto releaseAll = [&]() {
        if (flags & (kCountsAllocated | kSharedAllocated))
            memory.Release(C);
        if (flags & kBucketsAllocated)
            memory.Release(B);
    };

    // Stage 1: sort the LMS substrings. The loop finds LMS positions from
    // right to left and stores each one's predecessor at its bucket's end;
    // the leftmost one is not needed for sorting the substrings.
    GetCounts(C);
    GetBuckets(C, B, true);
    for (int32_t i = 0; i < n; ++i)
        SA[i] = 0;
    int32_t dummy;
    int32_t *b = &dummy;
    int32_t i = n - 1;
    int32_t j = n;
    int32_t m = 0;
    int32_t c0 = Chr(n - 1);
    int32_t c1;
    do {
        c1 = c0;
    } while ((0 <= --i) && ((c0 = Chr(i)) >= c1));
    while (0 <= i) {
        do {
            c1 = c0;
        } while ((0 <= --i) && ((c0 = Chr(i)) <= c1));
        if (0 <= i) {
            *b = j;
            b = SA + --B[c1];
            j = i;
            ++m;
            do {
                c1 = c0;
            } while ((0 <= --i) && ((c0 = Chr(i)) >= c1));
        }
    }

    int32_t name;
    if (1 < m) {
        if (flags & (kMarkersAllocated | kMarkersInFreeSpace)) {
            if (flags & kMarkersAllocated) {
                if (!(D = memory.Allocate(k * 2))) {
                    releaseAll();
                    return kSuffixSortNoMemory;
                }
            } else {
                D = B - k * 2;
            }
            // Give back the slot of the leftmost LMS position and mark the
            // first entry of each bucket as a group of its own.
            ++B[Chr(j + 1)];
            int32_t sum = 0;
            for (int32_t c = 0; c < k; ++c) {
                sum += C[c];
                if (B[c] != sum)
                    SA[B[c]] += n;
                D[c] = D[c + k] = 0;
            }
            SortLmsSubstringsMarked(C, B, D);
            name = NameByMarks(m);
            if (flags & kMarkersAllocated)
                memory.Release(D);
        } else {
            SortLmsSubstrings(C, B);
            name = NameByComparison(m);
        }
    } else if (m == 1) {
        *b = j + 1;
        name = 1;
    } else {
        name = 0;
    }

    // Stage 2: when names repeat, sort the reduced text of names
    // recursively in the unused part of SA.
    if (name < m) {
        if (flags & kSharedAllocated)
            memory.Release(C);
        if (flags & kBucketsAllocated)
            memory.Release(B);
        int32_t newfs = (n + fs) - (m * 2);
        if ((flags & (kCountsAllocated | kSharedAllocated | kCountsRecomputed)) == 0) {
            if (k + name <= newfs)
                newfs -= k;
            else
                flags |= kCountsRecomputed;
        }
        int32_t *RA = SA + m + newfs;
        for (i = m + (n >> 1) - 1, j = m - 1; m <= i; --i) {
            if (SA[i] != 0)
                RA[j--] = SA[i] - 1;
        }
        Sorter<int32_t> reduced(RA, SA, m, name);
        if (reduced.Run(newfs, false, memory) != 0) {
            if (flags & kCountsAllocated)
                memory.Release(C);
            return kSuffixSortNoMemory;
        }

        // Map the sorted reduced suffixes back to LMS positions.
        i = n - 1;
        j = m - 1;
        c0 = Chr(n - 1);
        do {
            c1 = c0;
        } while ((0 <= --i) && ((c0 = Chr(i)) >= c1));
        while (0 <= i) {
            do {
                c1 = c0;
            } while ((0 <= --i) && ((c0 = Chr(i)) <= c1));
            if (0 <= i) {
                RA[j--] = i + 1;
                do {
                    c1 = c0;
                } while ((0 <= --i) && ((c0 = Chr(i)) >= c1));
            }
        }
        for (i = 0; i < m; ++i)
            SA[i] = RA[SA[i]];

        if (flags & kSharedAllocated) {
            if (!(C = B = memory.Allocate(k)))
                return kSuffixSortNoMemory;
        }
        if (flags & kBucketsAllocated) {
            if (!(B = memory.Allocate(k))) {
                if (flags & kCountsAllocated)
                    memory.Release(C);
                return kSuffixSortNoMemory;
            }
        }
    }

    // Stage 3: sorted LMS suffixes to their bucket ends, then induce.
    if (flags & kCountsRecomputed)
        GetCounts(C);
    if (1 < m) {
        GetBuckets(C, B, true);
        i = m - 1;
        j = n;
        int32_t p = SA[m - 1];
        c1 = Chr(p);
        do {
            const int32_t q = B[c0 = c1];
            while (q < j)
                SA[--j] = 0;
            do {
                SA[--j] = p;
                if (--i < 0)
                    break;
                p = SA[i];
            } while ((c1 = Chr(p)) == c0);
        } while (0 <= i);
        while (0 < j)
            SA[--j] = 0;
    }
    int32_t result = 0;
    if (transform)
        result = InduceTransform(C, B);
    else
        InduceSuffixArray(C, B);
    releaseAll();
    return result;
}

bool ValidSuffixArrayArguments(const void *text, const int32_t *sa, int32_t n)
{
    return text && sa && n >= 0;
}

} // namespace

int SuffixSort(const void *text, int32_t *sa, int32_t freeSpace, int32_t n, int32_t alphabetSize,
               int symbolWidth, bool transform, const SuffixSortAllocator *allocator)
{
    if (!text || !sa || n < 2 || freeSpace < 0 || alphabetSize < 1 || (symbolWidth != 1 && symbolWidth != 4))
        return kSuffixSortBadArgument;
    const WorkMemory memory(allocator);
    if (symbolWidth == 1) {
        Sorter<uint8_t> sorter(static_cast<const uint8_t *>(text), sa, n, alphabetSize);
        return sorter.Run(freeSpace, transform, memory);
    }
    Sorter<int32_t> sorter(static_cast<const int32_t *>(text), sa, n, alphabetSize);
    return sorter.Run(freeSpace, transform, memory);
}

int BuildSuffixArray(const uint8_t *text, int32_t *sa, int32_t n, const SuffixSortAllocator *allocator)
{
    if (!ValidSuffixArrayArguments(text, sa, n))
        return kSuffixSortBadArgument;
    if (n <= 1) {
        if (n == 1)
            sa[0] = 0;
        return 0;
    }
    return SuffixSort(text, sa, 0, n, 256, 1, false, allocator);
}

int BuildIntSuffixArray(const int32_t *text, int32_t *sa, int32_t n, int32_t alphabetSize,
                        const SuffixSortAllocator *allocator)
{
    if (!ValidSuffixArrayArguments(text, sa, n) || alphabetSize <= 0)
        return kSuffixSortBadArgument;
    if (n <= 1) {
        if (n == 1)
            sa[0] = 0;
        return 0;
    }
    return SuffixSort(text, sa, 0, n, alphabetSize, 4, false, allocator);
}

namespace {

// The core leaves the symbols in `work` with the whole text's entry
// removed; the transform puts the last symbol first and skips that entry.
template <typename Sym>
int32_t FinishTransform(const Sym *text, Sym *out, const int32_t *work, int32_t n, int32_t primary)
{
    out[0] = text[n - 1];
    int32_t i = 0;
    for (; i < primary; ++i)
        out[i + 1] = static_cast<Sym>(work[i]);
    for (i += 1; i < n; ++i)
        out[i] = static_cast<Sym>(work[i]);
    return primary + 1;
}

} // namespace

int32_t BuildBwt(const uint8_t *text, uint8_t *out, int32_t *work, int32_t n, const SuffixSortAllocator *allocator)
{
    if (!text || !out || !work || n < 0)
        return kSuffixSortBadArgument;
    if (n <= 1) {
        if (n == 1)
            out[0] = text[0];
        return n;
    }
    const int32_t primary = SuffixSort(text, work, 0, n, 256, 1, true, allocator);
    if (primary < 0)
        return primary;
    return FinishTransform(text, out, work, n, primary);
}

int32_t BuildIntBwt(const int32_t *text, int32_t *out, int32_t *work, int32_t n, int32_t alphabetSize,
                    const SuffixSortAllocator *allocator)
{
    if (!text || !out || !work || n < 0 || alphabetSize <= 0)
        return kSuffixSortBadArgument;
    if (n <= 1) {
        if (n == 1)
            out[0] = text[0];
        return n;
    }
    const int32_t primary = SuffixSort(text, work, 0, n, alphabetSize, 4, true, allocator);
    if (primary < 0)
        return primary;
    return FinishTransform(text, out, work, n, primary);
}

} // namespace vnpatch
