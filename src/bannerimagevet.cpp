#include "bannerimagevet.h"

#include <algorithm>
#include <array>
#include <vector>

#include <zlib.h>

namespace BannerImageVet {

namespace {

// Reads fields of outside bytes from the front. Every read is checked
// against the end in 64-bit arithmetic first; a read that does not fit
// yields no value and leaves the position where it was.
class ByteReader
{
public:
    explicit ByteReader(const QByteArray &bytes) : m_bytes(bytes) {}

    qint64 position() const { return m_position; }
    bool atEnd() const { return m_position >= qint64(m_bytes.size()); }

    std::optional<QByteArray> take(qint64 count)
    {
        if (!fits(count))
            return std::nullopt;
        const QByteArray out = m_bytes.mid(int(m_position), int(count));
        m_position += count;
        return out;
    }
    // The next count bytes in place, valid as long as the bytes are.
    const char *span(qint64 count)
    {
        if (!fits(count))
            return nullptr;
        const char *out = m_bytes.constData() + m_position;
        m_position += count;
        return out;
    }
    std::optional<quint8> byte()
    {
        if (!fits(1))
            return std::nullopt;
        return quint8(byteAt(m_position++));
    }
    // The byte at offset from the position, without moving.
    std::optional<quint8> peek(qint64 offset) const
    {
        if (offset < 0 || !fits(offset + 1))
            return std::nullopt;
        return quint8(byteAt(m_position + offset));
    }
    std::optional<quint16> bigEndian16()
    {
        if (!fits(2))
            return std::nullopt;
        const quint16 value = quint16(byteAt(m_position) << 8 | byteAt(m_position + 1));
        m_position += 2;
        return value;
    }
    std::optional<quint32> bigEndian32()
    {
        if (!fits(4))
            return std::nullopt;
        const quint32 value = quint32(byteAt(m_position)) << 24 | quint32(byteAt(m_position + 1)) << 16
                              | quint32(byteAt(m_position + 2)) << 8 | byteAt(m_position + 3);
        m_position += 4;
        return value;
    }
    std::optional<quint16> littleEndian16()
    {
        if (!fits(2))
            return std::nullopt;
        const quint16 value = quint16(byteAt(m_position) | byteAt(m_position + 1) << 8);
        m_position += 2;
        return value;
    }
    bool skip(qint64 count)
    {
        if (!fits(count))
            return false;
        m_position += count;
        return true;
    }

private:
    bool fits(qint64 count) const { return count >= 0 && count <= qint64(m_bytes.size()) - m_position; }
    uint byteAt(qint64 offset) const { return uchar(m_bytes.at(int(offset))); }

    const QByteArray &m_bytes;
    qint64 m_position = 0;
};

// Whether a picture of width by height is not empty and has at most
// maxPixels; the product of two 32-bit sizes fits an unsigned 64-bit one.
bool withinPixels(quint32 width, quint32 height, qint64 maxPixels)
{
    return width != 0 && height != 0 && quint64(width) * height <= quint64(maxPixels);
}

// ---------------------------------------------------------------- PNG

const QByteArray kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Ancillary PNG chunks that reach the decoder: stored as they are, so each
// costs at most its own bytes, and some of them change how the picture looks
// (transparency, gamma, colour space). The others go, above all zTXt, iTXt
// and iCCP, which the decoder inflates (up to 8 MB each, as many as come),
// and chunks unknown here, which may do the same in a later decoder. Only
// text and the colour profile are lost with them, which a banner does not
// need; dropping an ancillary chunk keeps a PNG valid.
bool isKeptAncillaryChunk(const QByteArray &type)
{
    static const char *const kept[] = {"tRNS", "gAMA", "cHRM", "sRGB", "sBIT", "bKGD", "pHYs", "tEXt"};
    for (const char *name : kept) {
        if (type == name)
            return true;
    }
    return false;
}

// The bytes of filtered rows that a PNG header implies: what its image data
// must inflate to. None for a header of more than maxPixels, and for one
// the decoder would refuse anyway.
std::optional<qint64> pngImageDataBytes(const QByteArray &header, qint64 maxPixels)
{
    ByteReader in(header);
    const std::optional<quint32> width = in.bigEndian32();
    const std::optional<quint32> height = in.bigEndian32();
    const std::optional<quint8> depth = in.byte();
    const std::optional<quint8> colour = in.byte();
    const bool interlaced = in.skip(2) && in.peek(0) == quint8(1);
    if (!width || !height || !withinPixels(*width, *height, maxPixels) || !depth || !colour || *depth == 0
        || *depth > 16)
        return std::nullopt;
    int channels = 0;
    switch (*colour) {
    case 0: // grey
    case 3: // palette
        channels = 1;
        break;
    case 4: // grey and alpha
        channels = 2;
        break;
    case 2: // RGB
        channels = 3;
        break;
    case 6: // RGBA
        channels = 4;
        break;
    default:
        return std::nullopt;
    }
    const qint64 bitsPerPixel = qint64(channels) * *depth;
    // Each row: its filter byte, then its samples to whole bytes.
    const auto rows = [bitsPerPixel](qint64 columns, qint64 count) {
        return columns == 0 || count == 0 ? 0 : count * (1 + (columns * bitsPerPixel + 7) / 8);
    };
    if (!interlaced)
        return rows(*width, *height);
    // Adam7: seven reduced pictures, each filtered on its own; empty ones
    // have no rows at all.
    struct Pass
    {
        int x, y, dx, dy;
    };
    static const Pass passes[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                  {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    qint64 total = 0;
    for (const Pass &pass : passes) {
        const qint64 columns = *width > quint32(pass.x) ? (qint64(*width) - pass.x + pass.dx - 1) / pass.dx : 0;
        const qint64 count = *height > quint32(pass.y) ? (qint64(*height) - pass.y + pass.dy - 1) / pass.dy : 0;
        total += rows(columns, count);
    }
    return total;
}

// Inflates a zlib stream given piece by piece into a small scratch buffer,
// only to learn where it ends: it fails once the output passes a bound.
class BoundedInflater
{
public:
    explicit BoundedInflater(qint64 maxOutput) : m_maxOutput(maxOutput)
    {
        m_failed = inflateInit(&m_stream) != Z_OK;
    }
    ~BoundedInflater() { inflateEnd(&m_stream); }
    BoundedInflater(const BoundedInflater &) = delete;
    BoundedInflater &operator=(const BoundedInflater &) = delete;

    // Input after the end of the stream is not inflated: the decoder does
    // not inflate it either.
    void feed(const char *data, qint64 size)
    {
        if (m_failed || m_ended || size == 0)
            return;
        m_stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
        m_stream.avail_in = uInt(size);
        for (;;) {
            m_stream.next_out = m_scratch.data();
            m_stream.avail_out = uInt(m_scratch.size());
            const int status = inflate(&m_stream, Z_NO_FLUSH);
            m_output += qint64(m_scratch.size() - m_stream.avail_out);
            if (m_output > m_maxOutput || (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)) {
                m_failed = true;
                return;
            }
            if (status == Z_STREAM_END) {
                m_ended = true;
                return;
            }
            // All input taken and no output waiting: the next piece, if any.
            if (status == Z_BUF_ERROR || (m_stream.avail_in == 0 && m_stream.avail_out > 0))
                return;
        }
    }
    // Whether the stream came to its end within the bound.
    bool ended() const { return m_ended && !m_failed; }

private:
    z_stream m_stream = {};
    std::array<Bytef, 16384> m_scratch;
    qint64 m_maxOutput;
    qint64 m_output = 0;
    bool m_failed = false;
    bool m_ended = false;
};

// What the image data may inflate to beyond what the header implies: room
// for an encoder that writes a little too much, at no cost worth counting.
// Past it the decoder would inflate on after the last row, for nothing but
// time: a few hundred kilobytes of zlib make hundreds of megabytes.
constexpr qint64 kPngImageDataSlack = 65536;

// ---------------------------------------------------------------- GIF

// Pixels that a frame's LZW codes may make beyond its own: an encoder that
// overruns the last row by the rest of one code.
constexpr qint64 kGifPixelSlack = 4096;
constexpr int kLzwMaxCodeBits = 12;

// Skips GIF data sub-blocks up to and with their terminator; false when the
// bytes end first.
bool skipSubBlocks(ByteReader &in)
{
    for (;;) {
        const std::optional<quint8> size = in.byte();
        if (!size || !in.skip(*size))
            return false;
        if (*size == 0)
            return true;
    }
}

// Counts the pixels that one frame's LZW data makes, the way a decoder
// walks them: every code stands for a string whose length follows from the
// code table, which is rebuilt here with lengths alone, so no pixel is
// written and each code costs the same. A code past the table is taken as
// the string being defined (the previous one and one more), as decoders
// take it. Stops counting past limit; reads the data's sub-blocks up to and
// with their terminator, or to the end of the bytes.
qint64 lzwPixels(ByteReader &in, int minimumCodeSize, qint64 limit)
{
    const int clear = 1 << minimumCodeSize;
    const int end = clear + 1;
    std::array<quint16, 1 << kLzwMaxCodeBits> length;
    std::fill(length.begin(), length.begin() + clear, quint16(1));
    int codeSize = minimumCodeSize + 1;
    int next = clear + 2;
    int previousLength = 0; // none: the next code starts afresh
    bool ended = false;
    quint32 accumulator = 0;
    int bits = 0;
    qint64 pixels = 0;
    for (;;) {
        const std::optional<quint8> size = in.byte();
        const char *data = size ? in.span(*size) : nullptr;
        if (!data || *size == 0)
            return pixels;
        for (int i = 0; i < *size && !ended; ++i) {
            accumulator |= quint32(uchar(data[i])) << bits;
            bits += 8;
            while (bits >= codeSize) {
                const int code = int(accumulator & ((1u << codeSize) - 1));
                accumulator >>= codeSize;
                bits -= codeSize;
                if (code == clear) {
                    codeSize = minimumCodeSize + 1;
                    next = clear + 2;
                    previousLength = 0;
                    continue;
                }
                if (code == end) {
                    ended = true;
                    break;
                }
                if (previousLength == 0) {
                    // The first code after a clear makes one pixel and adds
                    // nothing to the table.
                    pixels += 1;
                    previousLength = 1;
                    continue;
                }
                const int codeLength = code < next ? length[code] : previousLength + 1;
                pixels += codeLength;
                if (pixels > limit)
                    return pixels;
                if (next < (1 << kLzwMaxCodeBits)) {
                    length[next++] = quint16(previousLength + 1);
                    if (next == (1 << codeSize) && codeSize < kLzwMaxCodeBits)
                        ++codeSize;
                }
                previousLength = codeLength;
            }
        }
    }
}

// ---------------------------------------------------------------- JPEG

// More scans than any common encoder writes: libjpeg's progressive scripts
// write 6 for grey, 10 for colour. Every scan may visit every block again,
// whether or not it carries data (the decoder reads zero bits past the
// end), so their number is what bounds a JPEG's time.
constexpr int kMaxJpegScans = 64;
// The coefficients of a block, and the deepest successive approximation.
constexpr int kJpegCoefficients = 64;
constexpr int kJpegMaxApproximation = 13;
constexpr int kJpegMaxSampling = 4;
// The samples that the decoder may work on for each pixel of the bound:
// four components at full resolution (CMYK) at the bound itself, and the
// padding of a strip one pixel wide in the sampling that our own cache is
// written in (4:2:0, 3.5 samples a pixel of the bound at the most).
constexpr qint64 kJpegMaxSamplesPerPixel = 6;

enum JpegMarker : quint8 {
    Sof0 = 0xc0, // baseline
    Sof1 = 0xc1, // extended sequential, Huffman
    Sof2 = 0xc2, // progressive, Huffman
    Dht = 0xc4,
    Jpg = 0xc8,
    Dac = 0xcc,
    Rst0 = 0xd0,
    Rst7 = 0xd7,
    Soi = 0xd8,
    Eoi = 0xd9,
    Sos = 0xda,
    Tem = 0x01,
};

bool isStartOfFrame(quint8 marker)
{
    return marker >= 0xc0 && marker <= 0xcf && marker != Dht && marker != Jpg && marker != Dac;
}

struct JpegComponent
{
    quint8 id = 0;
    bool scanned = false;
    // The successive approximation bit each coefficient was last scanned
    // down to; -1 before its first scan.
    std::array<qint8, kJpegCoefficients> bits;
};

// One JPEG's frame and the scans read so far: each check is made as its
// segment comes.
class JpegScans
{
public:
    // The frame header's fields after its length.
    bool startFrame(quint8 marker, const QByteArray &header, qint64 maxPixels)
    {
        // Only the Huffman-coded baseline, extended and progressive frames
        // that common encoders write: arithmetic coding decodes every
        // coefficient of every block from zero bits, one scan after another,
        // for no bytes at all; lossless and hierarchical frames are no
        // banner's either.
        if (m_frameSeen || (marker != Sof0 && marker != Sof1 && marker != Sof2))
            return false;
        m_frameSeen = true;
        m_progressive = marker == Sof2;
        ByteReader in(header);
        in.skip(1); // the sample precision
        const std::optional<quint16> height = in.bigEndian16();
        const std::optional<quint16> width = in.bigEndian16();
        const std::optional<quint8> components = in.byte();
        if (!components || *components == 0)
            return false;
        int widest = 1;
        int tallest = 1;
        quint64 blocksPerMcu = 0;
        for (int i = 0; i < *components; ++i) {
            const std::optional<quint8> id = in.byte();
            const std::optional<quint8> sampling = in.byte();
            if (!id || !sampling || !in.skip(1) || find(*id))
                return false;
            const int horizontal = *sampling >> 4;
            const int vertical = *sampling & 15;
            if (horizontal < 1 || horizontal > kJpegMaxSampling || vertical < 1 || vertical > kJpegMaxSampling)
                return false;
            widest = std::max(widest, horizontal);
            tallest = std::max(tallest, vertical);
            blocksPerMcu += quint64(horizontal) * vertical;
            JpegComponent component;
            component.id = *id;
            component.bits.fill(-1);
            m_components.push_back(component);
        }
        if (!width || !height || *width == 0 || *height == 0)
            return false;
        // The decoder works in whole MCUs, up to 32 by 32 pixels of up to 16
        // blocks a component, and padding costs it as much as pixels: a
        // narrow strip sampled that coarsely is mostly padding.
        const auto mcus = [](quint16 size, int sampling) {
            return (quint64(size) + 8 * sampling - 1) / (8 * sampling);
        };
        const quint64 samples = mcus(*width, widest) * mcus(*height, tallest) * blocksPerMcu * kJpegCoefficients;
        return samples <= quint64(kJpegMaxSamplesPerPixel * maxPixels);
    }

    // The scan header's fields after its length.
    bool startScan(const QByteArray &header)
    {
        if (!m_frameSeen || ++m_scans > kMaxJpegScans)
            return false;
        ByteReader in(header);
        const std::optional<quint8> count = in.byte();
        if (!count || *count == 0 || *count > 4)
            return false;
        std::vector<JpegComponent *> inScan;
        for (int i = 0; i < *count; ++i) {
            const std::optional<quint8> id = in.byte();
            JpegComponent *component = id && in.skip(1) ? find(*id) : nullptr;
            if (!component || std::find(inScan.begin(), inScan.end(), component) != inScan.end())
                return false;
            inScan.push_back(component);
        }
        const std::optional<quint8> start = in.byte();
        const std::optional<quint8> end = in.byte();
        const std::optional<quint8> approximation = in.byte();
        if (!start || !end || !approximation)
            return false;
        return m_progressive ? progressiveScan(inScan, *start, *end, *approximation >> 4, *approximation & 15)
                             : sequentialScan(inScan);
    }

private:
    JpegComponent *find(quint8 id)
    {
        for (JpegComponent &component : m_components) {
            if (component.id == id)
                return &component;
        }
        return nullptr;
    }

    // Each component has all its coefficients in one scan.
    static bool sequentialScan(const std::vector<JpegComponent *> &components)
    {
        for (JpegComponent *component : components) {
            if (component->scanned)
                return false;
            component->scanned = true;
        }
        return true;
    }

    // A band of coefficients, either scanned for the first time (high bit 0)
    // or refined by exactly the next bit; DC before any AC, and AC bands of
    // one component. The decoder refuses some of the rest itself, but only
    // warns on a scan out of order, and then visits every block again.
    static bool progressiveScan(const std::vector<JpegComponent *> &components, int start, int end, int high,
                                int low)
    {
        const bool dc = start == 0;
        if (dc ? end != 0 : (end < start || end >= kJpegCoefficients || components.size() != 1))
            return false;
        if (low > kJpegMaxApproximation || (high != 0 && low != high - 1))
            return false;
        for (JpegComponent *component : components) {
            if (!dc && component->bits[0] < 0)
                return false;
            for (int k = start; k <= end; ++k) {
                const int last = component->bits[size_t(k)];
                if (last < 0 ? high != 0 : (high == 0 || high != last))
                    return false;
                component->bits[size_t(k)] = qint8(low);
            }
        }
        return true;
    }

    std::vector<JpegComponent> m_components;
    bool m_frameSeen = false;
    bool m_progressive = false;
    int m_scans = 0;
};

// Moves past entropy-coded data onto the 0xFF that starts the next marker:
// a stuffed 0xFF 0x00 and restart markers belong to the data. At the end of
// the bytes when there is no marker.
void skipEntropyCodedData(ByteReader &in)
{
    for (;;) {
        const std::optional<quint8> value = in.peek(0);
        if (!value)
            return;
        if (*value != 0xff) {
            in.skip(1);
            continue;
        }
        // Fill bytes may stand before what follows.
        qint64 fill = 1;
        while (in.peek(fill) == quint8(0xff))
            ++fill;
        const std::optional<quint8> following = in.peek(fill);
        if (following && (*following == 0 || (*following >= Rst0 && *following <= Rst7))) {
            in.skip(fill + 1);
            continue;
        }
        in.skip(fill - 1);
        return;
    }
}

} // namespace

bool isPng(const QByteArray &bytes)
{
    return bytes.startsWith(kPngSignature);
}

bool isGif(const QByteArray &bytes)
{
    return bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a");
}

bool isJpeg(const QByteArray &bytes)
{
    return bytes.startsWith("\xff\xd8");
}

std::optional<QByteArray> pngForDecoder(const QByteArray &bytes, qint64 maxPixels)
{
    constexpr quint32 kMaxChunkLength = 0x7fffffff;
    ByteReader in(bytes);
    if (!isPng(bytes) || !in.skip(kPngSignature.size()))
        return std::nullopt;
    QByteArray out = kPngSignature;
    std::optional<BoundedInflater> imageData;
    for (;;) {
        const qint64 start = in.position();
        const std::optional<quint32> length = in.bigEndian32();
        const std::optional<QByteArray> type = length ? in.take(4) : std::nullopt;
        const char *data = type && *length <= kMaxChunkLength ? in.span(*length) : nullptr;
        if (!data || !in.skip(4)) // the checksum
            return std::nullopt;
        if (!imageData) {
            // The header comes first, and with it what the image data may
            // inflate to.
            if (*type != "IHDR")
                return std::nullopt;
            const std::optional<qint64> imageBytes = pngImageDataBytes(QByteArray(data, int(*length)), maxPixels);
            if (!imageBytes)
                return std::nullopt;
            imageData.emplace(*imageBytes + kPngImageDataSlack);
        } else if (*type == "IDAT") {
            imageData->feed(data, *length);
        }
        // A critical chunk (upper-case first letter) is the decoder's to
        // judge: it refuses those it does not know. The chunks' checksums
        // are left to it too.
        const bool critical = (uchar(type->at(0)) & 0x20) == 0;
        if (critical || isKeptAncillaryChunk(*type))
            out.append(bytes.constData() + start, int(in.position() - start));
        if (*type == "IEND")
            return imageData->ended() ? std::optional<QByteArray>(out) : std::nullopt;
    }
}

bool isBoundedGif(const QByteArray &bytes, qint64 maxPixels)
{
    ByteReader in(bytes);
    if (!isGif(bytes) || !in.skip(6))
        return false;
    const std::optional<quint16> width = in.littleEndian16();
    const std::optional<quint16> height = in.littleEndian16();
    const std::optional<quint8> flags = in.byte();
    if (!width || !height || !flags || !withinPixels(*width, *height, maxPixels))
        return false;
    // Background colour and aspect ratio, then the global colour table.
    const qint64 globalTable = *flags & 0x80 ? 3 << ((*flags & 7) + 1) : 0;
    if (!in.skip(2 + globalTable))
        return true;
    // Every frame, not only the first that is shown: which frames a decoder
    // walks is its own affair.
    for (;;) {
        const std::optional<quint8> introducer = in.byte();
        if (!introducer || *introducer == 0x3b) // the trailer
            return true;
        if (*introducer == 0x21) { // an extension: its label, its data
            if (!in.skip(1) || !skipSubBlocks(in))
                return true;
            continue;
        }
        // Nothing else may stand between blocks.
        if (*introducer != 0x2c)
            return false;
        in.skip(4); // left and top
        const std::optional<quint16> frameWidth = in.littleEndian16();
        const std::optional<quint16> frameHeight = in.littleEndian16();
        const std::optional<quint8> frameFlags = in.byte();
        if (!frameFlags)
            return true;
        const qint64 localTable = *frameFlags & 0x80 ? 3 << ((*frameFlags & 7) + 1) : 0;
        const std::optional<quint8> minimumCodeSize = in.skip(localTable) ? in.byte() : std::nullopt;
        if (!minimumCodeSize)
            return true;
        if (*minimumCodeSize < 1 || *minimumCodeSize >= kLzwMaxCodeBits)
            return false;
        const qint64 limit = std::min(qint64(*frameWidth) * *frameHeight, maxPixels) + kGifPixelSlack;
        if (lzwPixels(in, *minimumCodeSize, limit) > limit)
            return false;
    }
}

bool isBoundedJpeg(const QByteArray &bytes, qint64 maxPixels)
{
    ByteReader in(bytes);
    if (!isJpeg(bytes) || !in.skip(2))
        return false;
    JpegScans scans;
    for (;;) {
        // The decoder skips what stands between segments up to a 0xFF, and
        // fill bytes after it; a 0xFF 0x00 is no marker to it either.
        std::optional<quint8> value = in.byte();
        while (value && *value != 0xff)
            value = in.byte();
        while (value == quint8(0xff))
            value = in.byte();
        // The decoder, run out of bytes, ends as at an end of image.
        if (!value || *value == Eoi)
            return true;
        if (*value == 0 || *value == Tem || (*value >= Rst0 && *value <= Rst7))
            continue;
        if (*value == Soi)
            return false;
        const std::optional<quint16> length = in.bigEndian16();
        if (!length)
            return true;
        if (*length < 2)
            return false;
        const std::optional<QByteArray> fields = in.take(*length - 2);
        if (!fields)
            return true;
        if (isStartOfFrame(*value) && !scans.startFrame(*value, *fields, maxPixels))
            return false;
        if (*value == Sos) {
            if (!scans.startScan(*fields))
                return false;
            skipEntropyCodedData(in);
        }
    }
}

} // namespace BannerImageVet
