#pragma once

#include <cstddef>
#include <cstdint>

namespace vnpatch {

// CRC-32 (IEEE 802.3) without its final inversion: the complement of the
// usual CRC-32. Every stored checksum of the patcher's formats uses it.
uint32_t ComputeChecksum(const void *data, size_t length);

} // namespace vnpatch
