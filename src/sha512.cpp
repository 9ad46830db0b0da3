/*
 * Computes SHA-512 over data given in pieces. update keeps up to one partial 128-byte block in
 * m_buffer and passes whole blocks to compress. compress runs 80 rounds per block, unrolled eight
 * at a time, with a rolling 16-word message schedule. final pads the buffered tail with the total
 * length, compresses it, and writes the eight state words out big-endian. m_length counts every
 * byte given to update, and final must be the last call on the object.
 */
#include "sha512.h"

#include <cstring>

namespace {

// One constant per round; eightRounds reads entry i + 0 through i + 7 for rounds i to i + 7.
const uint64_t kRoundConstants[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL, 0x3956c25bf348b538ULL,
    0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL, 0xd807aa98a3030242ULL, 0x12835b0145706fbeULL,
    0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL, 0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL,
    0xc19bf174cf692694ULL, 0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL, 0x983e5152ee66dfabULL,
    0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL, 0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL,
    0x06ca6351e003826fULL, 0x142929670a0e6e70ULL, 0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL,
    0x53380d139d95b3dfULL, 0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL, 0xd192e819d6ef5218ULL,
    0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL, 0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL,
    0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL, 0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL,
    0x682e6ff3d6b2b8a3ULL, 0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL, 0xca273eceea26619cULL,
    0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL, 0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL,
    0x113f9804bef90daeULL, 0x1b710b35131c471bULL, 0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL,
    0x431d67c49c100d4cULL, 0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

inline uint64_t rotr(uint64_t x, int n)
{
    // n must lie in 1..63, since a shift by 64 is undefined. Every caller passes a value from 1 to
    // 61.
    return (x >> n) | (x << (64 - n));
}

inline uint64_t loadBigEndian(const uint8_t *p)
{
    uint64_t v;
    // memcpy allows an unaligned block pointer. Little-endian hosts then swap the bytes, while
    // big-endian hosts use them as loaded.
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

inline void storeBigEndian(uint8_t *p, uint64_t v)
{
    // Writes from the last byte back, low byte first, so the result is big-endian on any host.
    // Example: v = 0x0102030405060708 gives p[0] = 0x01 and p[7] = 0x08.
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

inline uint64_t bigSigma0(uint64_t x) { return rotr(x, 28) ^ rotr(x, 34) ^ rotr(x, 39); }
inline uint64_t bigSigma1(uint64_t x) { return rotr(x, 14) ^ rotr(x, 18) ^ rotr(x, 41); }
inline uint64_t smallSigma0(uint64_t x) { return rotr(x, 1) ^ rotr(x, 8) ^ (x >> 7); }
inline uint64_t smallSigma1(uint64_t x) { return rotr(x, 19) ^ rotr(x, 61) ^ (x >> 6); }

// One round; the eight working variables rotate through the parameters
// instead of being moved.
inline void round(uint64_t a, uint64_t b, uint64_t c, uint64_t &d, uint64_t e, uint64_t f, uint64_t g, uint64_t &h,
                  uint64_t k, uint64_t w)
{
    // The choose step is written as g ^ (e & (f ^ g)), which takes f's bit where e has a 1 and g's
    // bit where e has a 0.
    const uint64_t t1 = h + bigSigma1(e) + (g ^ (e & (f ^ g))) + k + w;
    const uint64_t t2 = bigSigma0(a) + ((a & b) | (c & (a | b)));
    // Only d and h change. The next call passes the variables shifted one place, so this round's h
    // becomes its a and this round's d becomes its e.
    d += t1;
    h = t1 + t2;
}

inline uint64_t scheduleWord(uint64_t *w, int j)
{
    // w is a ring of 16 words: slot j & 15 still holds word j - 16 and is overwritten with word j.
    // Example: j = 16 computes w[0] += smallSigma1(w[14]) + w[9] + smallSigma0(w[1]).
    return w[j & 15] += smallSigma1(w[(j - 2) & 15]) + w[(j - 7) & 15] + smallSigma0(w[(j - 15) & 15]);
}

// Eight rounds from round i; next(j) gives the message word of round j.
template<typename NextWord>
inline void eightRounds(uint64_t &a, uint64_t &b, uint64_t &c, uint64_t &d, uint64_t &e, uint64_t &f, uint64_t &g,
                        uint64_t &h, int i, NextWord next)
{
    round(a, b, c, d, e, f, g, h, kRoundConstants[i + 0], next(i + 0));
    round(h, a, b, c, d, e, f, g, kRoundConstants[i + 1], next(i + 1));
    round(g, h, a, b, c, d, e, f, kRoundConstants[i + 2], next(i + 2));
    round(f, g, h, a, b, c, d, e, kRoundConstants[i + 3], next(i + 3));
    round(e, f, g, h, a, b, c, d, kRoundConstants[i + 4], next(i + 4));
    round(d, e, f, g, h, a, b, c, kRoundConstants[i + 5], next(i + 5));
    round(c, d, e, f, g, h, a, b, kRoundConstants[i + 6], next(i + 6));
    // After eight one-place shifts every variable is back in its own parameter, so consecutive
    // calls can use the same argument order.
    round(b, c, d, e, f, g, h, a, kRoundConstants[i + 7], next(i + 7));
}

void compress(uint64_t *state, const uint8_t *block, size_t blocks)
{
    for (; blocks > 0; --blocks, block += Sha512::BLOCK_SIZE) {
        uint64_t w[16];
        uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
        // Rounds 0 to 15 read their words straight from the block into w. Rounds 16 to 79 derive
        // theirs from w through schedule.
        const auto load = [&w, block](int j) { return w[j] = loadBigEndian(block + 8 * j); };
        const auto schedule = [&w](int j) { return scheduleWord(w, j); };
        eightRounds(a, b, c, d, e, f, g, h, 0, load);
        eightRounds(a, b, c, d, e, f, g, h, 8, load);
        for (int i = 16; i < 80; i += 8)
            eightRounds(a, b, c, d, e, f, g, h, i, schedule);
        // Each working variable is added back into the state before the next block is processed.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

} // namespace

Sha512::Sha512()
    : m_state{0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
              0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL}
    , m_length(0)
    , m_buffer{}
    , m_buffered(0)
{
}

void Sha512::update(const void *data, size_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // Counted in bytes; final turns the count into bits.
    m_length += length;
    // A partial block is topped up first. If the data still does not fill it, nothing is
    // compressed yet.
    if (m_buffered > 0) {
        const size_t take = length < BLOCK_SIZE - m_buffered ? length : BLOCK_SIZE - m_buffered;
        std::memcpy(m_buffer + m_buffered, p, take);
        m_buffered += take;
        p += take;
        length -= take;
        if (m_buffered < BLOCK_SIZE)
            return;
        compress(m_state, m_buffer, 1);
        m_buffered = 0;
    }
    // Whole blocks are compressed straight from the caller's data without copying, and the rest
    // (under 128 bytes) is kept. Example: 100 bytes buffered plus 200 new: 28 complete the
    // buffered block, one block of 128 is compressed in place, and 44 bytes remain buffered.
    const size_t blocks = length / BLOCK_SIZE;
    compress(m_state, p, blocks);
    p += blocks * BLOCK_SIZE;
    length -= blocks * BLOCK_SIZE;
    std::memcpy(m_buffer, p, length);
    m_buffered = length;
}

std::array<uint8_t, Sha512::DIGEST_SIZE> Sha512::final()
{
    // Padding: 0x80, zeros, then the length in bits as a 128-bit number,
    // so that the total is a whole number of blocks.
    const uint64_t bits = m_length << 3;
    // The three high bits that m_length << 3 shifts out of 64 bits.
    const uint64_t bitsHigh = m_length >> 61;
    // Zero-filled, so the zero bytes of the padding come from this initialisation.
    uint8_t tail[2 * BLOCK_SIZE] = {};
    // The 0x80 byte and the 16-byte length must both fit after the buffered bytes. With 111
    // buffered, 0x80 lands at 111 and the length at 112..127, which is one block; 112 or more
    // buffered need two blocks.
    const size_t tailLength = m_buffered < BLOCK_SIZE - 16 ? BLOCK_SIZE : 2 * BLOCK_SIZE;
    std::memcpy(tail, m_buffer, m_buffered);
    tail[m_buffered] = 0x80;
    storeBigEndian(tail + tailLength - 16, bitsHigh);
    storeBigEndian(tail + tailLength - 8, bits);
    compress(m_state, tail, tailLength / BLOCK_SIZE);

    std::array<uint8_t, DIGEST_SIZE> digest;
    // The digest is the eight state words, each written big-endian, in order.
    for (int i = 0; i < 8; ++i)
        storeBigEndian(digest.data() + 8 * i, m_state[i]);
    return digest;
}
