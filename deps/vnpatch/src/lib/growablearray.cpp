/*
 * Allocation hooks of every GrowableArray; a per-thread counter forces the next allocations to
 * return null.
 */
#include "growablearray.h"

#include <cstdlib>

namespace vnpatch {

namespace {

thread_local int failingTableAllocations = 0;

} // namespace

void FailTableAllocationsForTesting(int count)
{
    failingTableAllocations = count;
}

namespace detail {

void *AllocateTableStorage(size_t bytes)
{
    // Each forced failure uses up one count; at 0, std::malloc is used again.
    if (failingTableAllocations > 0) {
        --failingTableAllocations;
        return nullptr;
    }
    return std::malloc(bytes);
}

void FreeTableStorage(void *storage)
{
    std::free(storage);
}

} // namespace detail

} // namespace vnpatch
