/*
 * Decodes a raw LZMA2 stream straight into the caller's output buffer, which also serves as the
 * match dictionary. DecodeLzma2Direct walks the chunk headers, copies stored chunks itself and
 * hands each compressed chunk to Decoder::DecodeChunk. DecodeChunk runs a fresh RangeDecoder over
 * that chunk's packed bytes and updates one heap-allocated Model of adaptive probabilities.
 * Decoder carries the output position, the state and the four rep distances from one chunk to the
 * next, so chunks must be decoded in stream order. A chunk that carries properties or asks for a
 * state reset reinitialises the Model first.
 */
#include "lzma2decoder.h"

#include <cstring>
#include <memory>
#include <new>

namespace vnpatch {

namespace {

constexpr unsigned kStates = 12;
constexpr unsigned kPosStates = 16;
constexpr unsigned kLiteralStates = 7; // states below this one follow a literal
constexpr unsigned kMatchMinLength = 2;
// Normalize shifts in one more input byte whenever range drops below 2^24.
constexpr uint32_t kTop = 1u << 24;
constexpr unsigned kModelBits = 11;
constexpr unsigned kMoveBits = 5;
// Probabilities are 11-bit fractions of 2048, so each one starts at 1024 and moves by 1/32 of its
// distance to the decoded bit's end.
constexpr uint16_t kProbabilityInit = (1u << kModelBits) / 2;
// Distance slots below 14 take their low bits from the specPos trees; higher slots use direct bits
// plus the four align bits.
constexpr unsigned kEndPositionModel = 14;
constexpr unsigned kFullDistances = 128;
// One literal coder: 0x100 probabilities for plain bits plus two sets of 0x100, chosen by the
// matched byte's bit, giving indexes up to 0x2FF.
constexpr unsigned kLiteralCoderSize = 0x300;
constexpr unsigned kMaxLiteralContextBits = 4; // lc + lp
// The smallest dictionary liblzma works with.
constexpr uint64_t kMinWindow = 4096;

// Lengths 0-7 use low, 8-15 use mid (both per posState) and 16-271 use high; choice and choice2
// pick the range.
struct LengthModel {
    uint16_t choice;
    uint16_t choice2;
    uint16_t low[kPosStates][8];
    uint16_t mid[kPosStates][8];
    uint16_t high[256];
};

// Every adaptive probability of one LZMA state; all start at one half.
struct Model {
    uint16_t isMatch[kStates][kPosStates];
    uint16_t isRep[kStates];
    uint16_t isRepG0[kStates];
    uint16_t isRepG1[kStates];
    uint16_t isRepG2[kStates];
    uint16_t isRep0Long[kStates][kPosStates];
    // Four trees of 6 bits, chosen by the match length: lengths 2, 3 and 4 each have their own,
    // and longer ones share the last.
    uint16_t posSlot[4][64];
    // Holds the reverse trees of slots 4 to 13; 1 + 128 - 14 = 115 entries cover the highest index
    // that slot 13 reaches.
    uint16_t specPos[1 + kFullDistances - kEndPositionModel];
    uint16_t align[16];
    LengthModel length;
    // Sixteen literal coders, enough for any lc + lp up to 4.
    uint16_t literal[kLiteralCoderSize << kMaxLiteralContextBits];
    LengthModel repLength;
};

// The range decoder of one chunk. It never reads past the chunk's packed
// bytes: a read beyond them gives 0 and marks the chunk as overrun.
struct RangeDecoder {
    uint32_t range;
    uint32_t code;
    const uint8_t *current;
    const uint8_t *end;
    bool overrun;

    // The first byte must be 0 and the next four are the initial code, big-endian. Under five
    // bytes fails, as does a code of 0xFFFFFFFF.
    bool Init(const uint8_t *begin, const uint8_t *limit)
    {
        current = begin;
        end = limit;
        overrun = false;
        if (limit - begin < 5 || begin[0] != 0)
            return false;
        code = static_cast<uint32_t>(begin[1]) << 24 | static_cast<uint32_t>(begin[2]) << 16 |
               static_cast<uint32_t>(begin[3]) << 8 | begin[4];
        range = 0xFFFFFFFFu;
        current += 5;
        // An encoder's first code lies inside its first range.
        return code < range;
    }
    uint8_t NextByte()
    {
        if (__builtin_expect(current < end, 1))
            return *current++;
        overrun = true;
        return 0;
    }
    void Normalize()
    {
        if (range < kTop) {
            range <<= 8;
            code = code << 8 | NextByte();
        }
    }
    // Splits range at bound = (range >> 11) * p. A code below bound is a 0 and pulls p up; for
    // example p = 1024 gives 1056 after a 0 and 992 after a 1.
    unsigned Bit(uint16_t *probability)
    {
        const uint32_t bound = (range >> kModelBits) * *probability;
        unsigned bit;
        if (code < bound) {
            range = bound;
            *probability = static_cast<uint16_t>(*probability + (((1u << kModelBits) - *probability) >> kMoveBits));
            bit = 0;
        } else {
            range -= bound;
            code -= bound;
            *probability = static_cast<uint16_t>(*probability - (*probability >> kMoveBits));
            bit = 1;
        }
        Normalize();
        return bit;
    }
    // Each step halves range and tries to subtract it. If code goes negative, mask is all ones:
    // the subtraction is undone and mask + 1 adds 0. Otherwise mask is 0 and 1 is added. count
    // must not be zero, or the do-while wraps it.
    uint32_t DirectBits(unsigned count)
    {
        uint32_t result = 0;
        do {
            range >>= 1;
            code -= range;
            const uint32_t mask = 0u - (code >> 31);
            code += range & mask;
            result = (result << 1) + (mask + 1);
            Normalize();
        } while (--count);
        return result;
    }
    // Walks a binary tree from node 1, most significant bit first. For 3 bits decoded as 1, 0, 1,
    // m goes 1, 3, 6, 13, and 13 - 8 = 5 is returned.
    unsigned Tree(uint16_t *probabilities, unsigned bits)
    {
        unsigned m = 1;
        for (unsigned i = 0; i < bits; ++i)
            m = (m << 1) + Bit(&probabilities[m]);
        return m - (1u << bits);
    }
    // The same walk, but the bits fill the result from the lowest bit up: 1, 1, 0 gives 3, where
    // Tree would give 6.
    unsigned ReverseTree(uint16_t *probabilities, unsigned bits)
    {
        unsigned m = 1, symbol = 0;
        for (unsigned i = 0; i < bits; ++i) {
            const unsigned bit = Bit(&probabilities[m]);
            m = (m << 1) + bit;
            symbol |= bit << i;
        }
        return symbol;
    }
    // Returns 0 to 271; callers add kMatchMinLength.
    unsigned Length(LengthModel *model, unsigned posState)
    {
        if (!Bit(&model->choice))
            return Tree(model->low[posState], 3);
        if (!Bit(&model->choice2))
            return 8 + Tree(model->mid[posState], 3);
        return 16 + Tree(model->high, 8);
    }
};

// Decoding state shared by all chunks of one stream. model and out belong to the caller, and
// position counts the output bytes written so far.
struct Decoder {
    Model *model;
    unsigned lc = 0, lp = 0, pb = 0;
    unsigned state = 0;
    uint32_t rep[4] = {};
    uint8_t *out;
    size_t outSize;
    size_t position = 0;
    size_t dictionaryStart = 0; // where the last dictionary reset happened
    uint64_t window;            // matches reach at most this far back

    // Sets every uint16_t of Model to one half, both length models included, which works only
    // because Model holds nothing but uint16_t fields.
    void ResetState()
    {
        uint16_t *p = reinterpret_cast<uint16_t *>(model);
        for (size_t i = 0; i < sizeof(Model) / sizeof(uint16_t); ++i)
            p[i] = kProbabilityInit;
        state = 0;
        rep[0] = rep[1] = rep[2] = rep[3] = 0;
    }
    // The byte is (pb * 5 + lp) * 9 + lc. For example 93 gives lc = 3, lp = 0 and pb = 2. lc + lp
    // above 4 would index past the literal table.
    bool SetProperties(uint8_t byte)
    {
        if (byte >= 9 * 5 * 5)
            return false;
        lc = byte % 9;
        lp = (byte / 9) % 5;
        pb = byte / 45;
        return lc + lp <= kMaxLiteralContextBits;
    }
    bool DecodeChunk(const uint8_t *packed, size_t packedSize, size_t unpackedSize);
};

// Decodes exactly unpackedSize bytes at position. The members are written back only on success; on
// failure position, state and reps keep their old values, though output bytes may already be
// written.
bool Decoder::DecodeChunk(const uint8_t *packed, size_t packedSize, size_t unpackedSize)
{
    // Each compressed chunk starts its own range coder.
    RangeDecoder rc;
    if (!rc.Init(packed, packed + packedSize))
        return false;
    // Everything the loop touches lives in locals: the output is written
    // byte by byte, and bytes may alias any member.
    Model &m = *model;
    uint8_t *const o = out;
    const size_t start = dictionaryStart;
    const uint64_t reach = window;
    const size_t chunkEnd = position + unpackedSize;
    // Room for copies in whole words that run past the match's end.
    const size_t wordCopyEnd = outSize >= 8 ? outSize - 8 : 0;
    const unsigned posMask = (1u << pb) - 1;
    const unsigned literalPosMask = (1u << lp) - 1;
    // With lc = 3 the previous byte is shifted right by 5, so its top 3 bits pick the literal
    // context.
    const unsigned literalShift = 8 - lc;
    const unsigned literalContextShift = lc;
    unsigned st = state;
    uint32_t rep0 = rep[0], rep1 = rep[1], rep2 = rep[2], rep3 = rep[3];
    size_t pos = position;
    // A stored rep is one less than the real distance. With pos - start = 10, rep 9 reads the byte
    // at start and rep 10 is refused. The window bounds it as well.
    auto valid = [&](uint32_t distance) { return distance < pos - start && distance < reach; };

    while (pos < chunkEnd) {
        // posState and the literal position count from the last dictionary reset, not from the
        // start of the buffer.
        const unsigned posState = static_cast<unsigned>(pos - start) & posMask;
        if (!rc.Bit(&m.isMatch[st][posState])) {
            const unsigned previous = pos > start ? o[pos - 1] : 0;
            // Coder index is ((pos & literalPosMask) << lc) + (previous >> (8 - lc)). With lc = 3,
            // lp = 0 and a previous byte of 0xE5, that is coder 7.
            uint16_t *probabilities =
                m.literal + kLiteralCoderSize * (((static_cast<unsigned>(pos - start) & literalPosMask)
                                                  << literalContextShift) +
                                                 (previous >> literalShift));
            unsigned symbol = 1;
            // After a match, the literal's bits are coded against the byte at rep0 with the
            // matched probabilities until one bit differs; the plain loop below then finishes the
            // byte.
            if (st >= kLiteralStates) {
                unsigned matchByte = o[pos - rep0 - 1];
                do {
                    const unsigned matchBit = (matchByte >> 7) & 1;
                    matchByte <<= 1;
                    const unsigned bit = rc.Bit(&probabilities[((1 + matchBit) << 8) + symbol]);
                    symbol = (symbol << 1) | bit;
                    if (matchBit != bit)
                        break;
                } while (symbol < 0x100);
            }
            // symbol carries a leading 1, so after 8 bits it lies in 0x100-0x1FF, and the cast
            // drops that leading bit.
            while (symbol < 0x100)
                symbol = (symbol << 1) | rc.Bit(&probabilities[symbol]);
            o[pos++] = static_cast<uint8_t>(symbol);
            // States 0-3 go to 0, 4-9 go to st - 3, and 10-11 go to st - 6. For example 7 becomes
            // 4 and 11 becomes 5.
            st = st < 4 ? 0 : st < 10 ? st - 3 : st - 6;
            continue;
        }

        unsigned length;
        if (!rc.Bit(&m.isRep[st])) {
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            length = rc.Length(&m.length, posState);
            st = st < kLiteralStates ? 7 : 10;
            // length is still short of the +2 here, so match lengths 2, 3 and 4 pick trees 0-2 and
            // longer ones tree 3.
            const unsigned slot = rc.Tree(m.posSlot[length < 3 ? length : 3], 6);
            if (slot < 4) {
                rep0 = slot;
            } else {
                // Slot 9 gives directBits = 3 and base (2 | 1) << 3 = 24, plus a 3-bit reverse
                // tree at specPos + 15, for 24 to 31. Slot 14 gives base 128, 2 direct bits
                // shifted by 4 and 4 align bits.
                const unsigned directBits = (slot >> 1) - 1;
                uint32_t distance = (2u | (slot & 1)) << directBits;
                if (slot < kEndPositionModel) {
                    distance += rc.ReverseTree(m.specPos + distance - slot, directBits);
                } else {
                    distance += rc.DirectBits(directBits - 4) << 4;
                    distance += rc.ReverseTree(m.align, 4);
                }
                rep0 = distance;
            }
        } else if (!rc.Bit(&m.isRepG0[st])) {
            // A short rep copies one byte from rep0. The loop condition already leaves room for
            // it.
            if (!rc.Bit(&m.isRep0Long[st][posState])) {
                if (!valid(rep0))
                    return false;
                st = st < kLiteralStates ? 9 : 11;
                o[pos] = o[pos - rep0 - 1];
                ++pos;
                continue;
            }
            length = rc.Length(&m.repLength, posState);
            st = st < kLiteralStates ? 8 : 11;
        } else {
            // The chosen rep moves to the front and those before it shift back one. Picking rep2
            // gives rep0 = old rep2, rep1 = old rep0 and rep2 = old rep1, with rep3 unchanged.
            uint32_t distance;
            if (!rc.Bit(&m.isRepG1[st])) {
                distance = rep1;
            } else {
                if (!rc.Bit(&m.isRepG2[st])) {
                    distance = rep2;
                } else {
                    distance = rep3;
                    rep3 = rep2;
                }
                rep2 = rep1;
            }
            rep1 = rep0;
            rep0 = distance;
            length = rc.Length(&m.repLength, posState);
            st = st < kLiteralStates ? 8 : 11;
        }

        // The stream's end marker (distance 0xFFFFFFFF) has no place in an
        // LZMA2 chunk and fails here as well.
        if (!valid(rep0))
            return false;
        length += kMatchMinLength;
        // A match may not run past the chunk's declared unpacked size.
        if (length > chunkEnd - pos)
            return false;
        uint8_t *destination = o + pos;
        const uint8_t *source = destination - rep0 - 1;
        // rep0 >= 7 means a distance of at least 8, so each word read was fully written before it
        // is copied.
        if (rep0 >= 7 && pos + length <= wordCopyEnd) {
            // Eight bytes at a time; the last word may run past the match
            // into bytes that are decoded later.
            for (unsigned i = 0; i < length; i += 8)
                std::memcpy(destination + i, source + i, 8);
        } else if (rep0 == 0) {
            // A run of one byte, as the zeros of diff streams are.
            std::memset(destination, *source, length);
        } else {
            // Distances 2 to 7, or copies near the buffer's end, go forward byte by byte so that
            // an overlap repeats the pattern. For example, distance 3 after "abc" writes "abcabc".
            for (unsigned i = 0; i < length; ++i)
                destination[i] = source[i];
        }
        pos += length;
    }
    // Written back only once the whole chunk decoded.
    position = pos;
    state = st;
    rep[0] = rep0;
    rep[1] = rep1;
    rep[2] = rep2;
    rep[3] = rep3;
    // Every packed byte used, none beyond, and the coder ends where the
    // encoder's flush leaves it.
    return !rc.overrun && rc.current == rc.end && rc.code == 0;
}

// Property byte 0 gives 2 << 11 = 4096, byte 1 gives 3 << 11 = 6144 and byte 39 gives 3 << 30;
// byte 40 is the largest.
uint64_t DictionarySize(uint8_t propertyByte)
{
    if (propertyByte == 40)
        return 0xFFFFFFFFu;
    return static_cast<uint64_t>(2 | (propertyByte & 1)) << (propertyByte / 2 + 11);
}

} // namespace

// Processes one chunk header per pass until the 0x00 end byte, failing on any header out of order
// or any size that would pass either buffer.
bool DecodeLzma2Direct(uint8_t propertyByte, const uint8_t *in, size_t inSize, uint8_t *out, size_t outSize,
                       size_t *consumed)
{
    if (propertyByte > 40)
        return false;
    // The Model is large and taken from the heap without exceptions; if allocation fails the call
    // returns false.
    std::unique_ptr<Model> model(new (std::nothrow) Model);
    if (!model)
        return false;

    Decoder decoder;
    decoder.model = model.get();
    decoder.out = out;
    decoder.outSize = outSize;
    // liblzma's dictionary: the declared one, cut to the output (no match
    // reaches before its start), at least 4096 bytes.
    const uint64_t needed = outSize < kMinWindow ? kMinWindow : outSize;
    const uint64_t declared = DictionarySize(propertyByte);
    // The window is min(max(declared, 4096), max(outSize, 4096)). outSize 1000 with 8 MiB declared
    // gives 4096; 1 MiB with 64 KiB declared gives 64 KiB.
    decoder.window = declared < needed ? (declared < kMinWindow ? kMinWindow : declared) : needed;

    size_t at = 0;
    // The first chunk must reset the dictionary, and every LZMA chunk after a dictionary reset
    // must carry properties before any can use the state.
    bool needDictionaryReset = true;
    bool needProperties = true;
    bool needStateReset = false;
    for (;;) {
        // Input that ends before the 0x00 end byte fails.
        if (at >= inSize)
            return false;
        const uint8_t control = in[at++];
        if (control == 0x00)
            break;
        // Controls 0x01 and 0xE0 and above reset the dictionary: matches can no longer reach
        // output before the current position, and the next LZMA chunk needs new properties.
        if (control >= 0xE0 || control == 0x01) {
            needDictionaryReset = false;
            needProperties = true;
            decoder.dictionaryStart = decoder.position;
        } else if (needDictionaryReset) {
            return false;
        }

        if (control < 0x80) {
            // Stored chunk: 1 = with dictionary reset, 2 = without.
            if (control > 0x02 || inSize - at < 2)
                return false;
            // Two big-endian bytes plus one give sizes from 1 to 65536.
            const size_t size = (static_cast<size_t>(in[at]) << 8 | in[at + 1]) + 1;
            at += 2;
            if (size > inSize - at || size > outSize - decoder.position)
                return false;
            std::memcpy(out + decoder.position, in + at, size);
            at += size;
            decoder.position += size;
            // The encoder resets the state after a stored chunk; a stream
            // that does not is left to liblzma.
            needStateReset = true;
            continue;
        }

        if (inSize - at < 4)
            return false;
        // The low 5 bits of control plus two bytes, plus one, give up to 2 MiB unpacked; the
        // packed size is up to 64 KiB.
        const size_t unpacked =
            ((static_cast<size_t>(control & 0x1F) << 16) | static_cast<size_t>(in[at]) << 8 | in[at + 1]) + 1;
        const size_t packed = (static_cast<size_t>(in[at + 2]) << 8 | in[at + 3]) + 1;
        at += 4;
        // 0xC0 and above bring properties and a state reset, and 0xA0-0xBF reset the state only.
        // 0x80-0x9F keep the state, which is refused before any properties or right after a stored
        // chunk.
        if (control >= 0xC0) {
            if (at >= inSize || !decoder.SetProperties(in[at]))
                return false;
            ++at;
            needProperties = false;
            decoder.ResetState();
        } else if (needProperties) {
            return false;
        } else if (control >= 0xA0) {
            decoder.ResetState();
        } else if (needStateReset) {
            return false;
        }
        needStateReset = false;
        if (packed > inSize - at || unpacked > outSize - decoder.position)
            return false;
        if (!decoder.DecodeChunk(in + at, packed, unpacked))
            return false;
        at += packed;
    }
    // The stream must fill the output exactly; a shorter result fails even after a valid end byte.
    if (decoder.position != outSize)
        return false;
    *consumed = at;
    return true;
}

} // namespace vnpatch
