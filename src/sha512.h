#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// SHA-512 (FIPS 180-4) over data given in pieces. Payload digests are the
// hot path of every update (each download is hashed once, each unpacked or
// patched file again), and this form with unrolled rounds keeps pace with
// the system's sha512sum where LibTomCrypt's does not.
class Sha512
{
public:
    static constexpr size_t DIGEST_SIZE = 64;
    static constexpr size_t BLOCK_SIZE = 128;

    Sha512();

    void update(const void *data, size_t length);
    // The digest of everything given so far; the object is spent afterwards.
    std::array<uint8_t, DIGEST_SIZE> final();

private:
    uint64_t m_state[8];
    uint64_t m_length;
    uint8_t m_buffer[BLOCK_SIZE];
    size_t m_buffered;
};
