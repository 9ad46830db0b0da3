#include "slowimages.h"

#include "pngfixture.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <unordered_map>
#include <vector>

#include <zlib.h>

namespace vntest {

namespace {

// The banner's download limit: every big picture here fills it.
constexpr qint64 kMaxBytes = 270000;

// JPEG markers.
enum JpegMarker : quint8 {
    kSof0 = 0xC0, // baseline
    kSof2 = 0xC2, // progressive, Huffman-coded
    kDht = 0xC4,
    kSof9 = 0xC9,  // sequential, arithmetic-coded
    kSof10 = 0xCA, // progressive, arithmetic-coded
    kDac = 0xCC,
    kSoi = 0xD8,
    kEoi = 0xD9,
    kSos = 0xDA,
    kDqt = 0xDB,
};

void appendBigEndian16(QByteArray *out, quint16 value)
{
    out->append(char(value >> 8));
    out->append(char(value & 0xff));
}

void appendLittleEndian16(QByteArray *out, quint16 value)
{
    out->append(char(value & 0xff));
    out->append(char(value >> 8));
}

// Entropy-coded bits of a Huffman-coded scan: most significant bit first, a
// zero byte stuffed after every 0xFF so that no marker appears, the last
// byte padded with ones.
class JpegBits
{
public:
    void put(quint32 value, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            m_byte = quint8(m_byte << 1 | (value >> i & 1));
            if (++m_filled == 8)
                flushByte();
        }
    }
    // The same bit count times over.
    void putZeros(qint64 count)
    {
        for (qint64 i = 0; i < count; ++i)
            put(0, 1);
    }
    QByteArray finish()
    {
        if (m_filled > 0)
            put(0xff, 8 - m_filled);
        return m_out;
    }

private:
    void flushByte()
    {
        m_out.append(char(m_byte));
        if (m_byte == 0xff)
            m_out.append('\0');
        m_byte = 0;
        m_filled = 0;
    }

    QByteArray m_out;
    quint8 m_byte = 0;
    int m_filled = 0;
};

struct FrameComponent
{
    quint8 id;
    quint8 horizontal; // sampling factors
    quint8 vertical;
};

struct ScanComponent
{
    quint8 id;
    quint8 dcTable;
    quint8 acTable;
};

// A JPEG file written segment by segment, from SOI on.
class JpegWriter
{
public:
    JpegWriter() { marker(kSoi); }

    qint64 size() const { return m_out.size(); }

    void segment(quint8 type, const QByteArray &payload)
    {
        marker(type);
        appendBigEndian16(&m_out, quint16(payload.size() + 2));
        m_out.append(payload);
    }
    // Table 0 for every component, every step 1: the steps do not change
    // what the entropy decoder does.
    void flatQuantTable() { segment(kDqt, QByteArray(1, '\0') + QByteArray(64, '\1')); }
    void frame(quint8 type, quint16 width, quint16 height, const std::vector<FrameComponent> &components)
    {
        QByteArray payload(1, char(8));
        appendBigEndian16(&payload, height);
        appendBigEndian16(&payload, width);
        payload.append(char(components.size()));
        for (const FrameComponent &component : components) {
            payload.append(char(component.id));
            payload.append(char(component.horizontal << 4 | component.vertical));
            payload.append('\0');
        }
        segment(type, payload);
    }
    // A Huffman table (class 0 DC, 1 AC) that holds symbol alone, with the
    // one-bit code 0: zero bits decode to it over and over.
    void singleSymbolTable(int tableClass, int id, quint8 symbol)
    {
        QByteArray payload(1, char(tableClass << 4 | id));
        QByteArray counts(16, '\0');
        counts[0] = 1;
        payload.append(counts);
        payload.append(char(symbol));
        segment(kDht, payload);
    }
    void scan(const std::vector<ScanComponent> &components, int ss, int se, int ah, int al,
              const QByteArray &entropy = QByteArray())
    {
        QByteArray payload(1, char(components.size()));
        for (const ScanComponent &component : components) {
            payload.append(char(component.id));
            payload.append(char(component.dcTable << 4 | component.acTable));
        }
        payload.append(char(ss));
        payload.append(char(se));
        payload.append(char(ah << 4 | al));
        segment(kSos, payload);
        m_out.append(entropy);
    }
    QByteArray finish()
    {
        marker(kEoi);
        return m_out;
    }

private:
    void marker(quint8 type)
    {
        m_out.append(char(0xff));
        m_out.append(char(type));
    }

    QByteArray m_out;
};

// A bare SOS segment of one component, and EOI.
constexpr qint64 kOneComponentSosBytes = 10;
constexpr qint64 kEoiBytes = 2;

// An end-of-band run of blocks blocks (1 to 32767) takes symbol r << 4 with
// r = floor(log2(blocks)), then blocks - 2^r in r extra bits.
int endOfBandRunLog(qint64 blocks)
{
    int r = 0;
    while ((qint64(2) << r) <= blocks)
        ++r;
    return r;
}

quint8 endOfBandRunSymbol(qint64 blocks)
{
    return quint8(endOfBandRunLog(blocks) << 4);
}

// The entropy bytes of one end-of-band run over blocks blocks, in a table
// where its symbol has the code 0.
QByteArray endOfBandRun(qint64 blocks)
{
    const int r = endOfBandRunLog(blocks);
    JpegBits bits;
    bits.put(0, 1);
    bits.put(quint32(blocks - (qint64(1) << r)), r);
    return bits.finish();
}

// One zero bit a block, as a DC scan whose table gives the code 0 to
// difference category 0, or a DC refinement scan, takes.
QByteArray zeroBitPerBlock(qint64 blocks)
{
    JpegBits bits;
    bits.putZeros(blocks);
    return bits.finish();
}

// The probability states of the arithmetic coder that the pictures here
// reach: the fast-attack chain a context walks while its decisions keep to
// one value, after at most one less probable decision in the first state.
struct ProbabilityState
{
    quint16 qe;
    quint8 nextAfterLps;
    quint8 nextAfterMps;
    bool switchMps;
};
constexpr ProbabilityState kProbabilityStates[] = {
    {0x5a1d, 1, 1, true},   {0x2586, 14, 2, false}, {0x1114, 16, 3, false}, {0x080b, 18, 4, false},
    {0x03d8, 20, 5, false}, {0x01da, 23, 6, false}, {0x00e5, 25, 7, false}, {0x006f, 28, 8, false},
    {0x0036, 30, 9, false}, {0x001a, 33, 10, false}, {0x000d, 35, 11, false}, {0x0006, 9, 12, false},
    {0x0003, 10, 13, false}, {0x0001, 12, 13, false}};
constexpr int kKnownStates = int(sizeof kProbabilityStates / sizeof kProbabilityStates[0]);
// The sign's fixed estimate: one half, never adapted.
constexpr quint16 kFixedQe = 0x5a1d;

// One statistics bin of the arithmetic coder.
struct ArithContext
{
    quint8 state = 0;
    quint8 mps = 0;
    bool fixed = false;
};

// The arithmetic encoder of JPEG's arithmetic-coded pictures (the QM coder):
// the interval A and code register C of the standard, bytes out as they are
// settled, a carry added into those already out.
class ArithEncoder
{
public:
    void encode(ArithContext *context, int bit)
    {
        const quint32 qe = context->fixed ? kFixedQe : kProbabilityStates[context->state].qe;
        m_a -= qe;
        if (bit == context->mps) {
            if (m_a >= 0x8000)
                return;
            // The more probable decision takes the larger part of the
            // interval, which the less probable one's may exceed.
            if (m_a < qe) {
                m_c += m_a;
                m_a = qe;
            }
            if (!context->fixed)
                context->state = kProbabilityStates[context->state].nextAfterMps;
        } else {
            if (m_a >= qe) {
                m_c += m_a;
                m_a = qe;
            }
            if (!context->fixed) {
                const ProbabilityState &state = kProbabilityStates[context->state];
                if (state.switchMps)
                    context->mps ^= 1;
                if (state.nextAfterLps >= kKnownStates)
                    qFatal("an arithmetic-coding state beyond those known here");
                context->state = state.nextAfterLps;
            }
        }
        renormalise();
    }
    // The bytes, 0xFF followed by a stuffed zero; final zero bytes are left
    // out, as the decoder reads zeros past the end.
    QByteArray finish()
    {
        // The value in [C, C + A) with the most low zero bits.
        quint32 last = (m_c + m_a - 1) & 0xffff0000u;
        if (last < m_c)
            last += 0x8000;
        m_c = last << m_ct;
        byteOut();
        m_c <<= 8;
        byteOut();
        while (!m_bytes.empty() && m_bytes.back() == 0)
            m_bytes.pop_back();
        QByteArray out;
        for (quint8 byte : m_bytes) {
            out.append(char(byte));
            if (byte == 0xff)
                out.append('\0');
        }
        return out;
    }

private:
    void renormalise()
    {
        do {
            m_a <<= 1;
            m_c <<= 1;
            if (--m_ct == 0) {
                byteOut();
                m_ct = 8;
            }
        } while (m_a < 0x8000);
    }
    void byteOut()
    {
        const quint32 top = m_c >> 19;
        if (top > 0xff) {
            for (auto byte = m_bytes.rbegin(); byte != m_bytes.rend(); ++byte) {
                if (++*byte != 0)
                    break;
            }
        }
        m_bytes.push_back(quint8(top & 0xff));
        m_c &= 0x7ffff;
    }

    quint32 m_a = 0x10000;
    quint32 m_c = 0;
    // Two bytes' worth of bits go in before the first byte comes out, as
    // the decoder reads two bytes to start.
    int m_ct = 11;
    std::vector<quint8> m_bytes;
};

// The tall grey picture of the refinement JPEGs: 2 by 6240 blocks, at the
// pixel bound.
constexpr quint16 kTallWidth = 9;
constexpr quint16 kTallHeight = 49920;
constexpr qint64 kTallBlocks = qint64((kTallWidth + 7) / 8) * ((kTallHeight + 7) / 8);

// GIF LZW codes, least significant bit first, and the sub-blocks of at most
// 255 bytes that carry them.
class GifCodes
{
public:
    void put(quint32 code, int width)
    {
        m_bits |= quint64(code) << m_pending;
        m_pending += width;
        while (m_pending >= 8) {
            m_data.append(char(m_bits & 0xff));
            m_bits >>= 8;
            m_pending -= 8;
        }
    }
    // Data bytes once the codes so far and extraBits more are written.
    qint64 dataBytes(int extraBits) const { return qint64(m_data.size()) + (m_pending + extraBits + 7) / 8; }
    QByteArray subBlocks()
    {
        if (m_pending > 0)
            m_data.append(char(m_bits & 0xff));
        m_bits = 0;
        m_pending = 0;
        QByteArray out;
        for (int at = 0; at < m_data.size(); at += 255) {
            const int length = qMin(255, m_data.size() - at);
            out.append(char(length));
            out.append(m_data.constData() + at, length);
        }
        out.append('\0');
        return out;
    }

private:
    QByteArray m_data;
    quint64 m_bits = 0;
    int m_pending = 0;
};

// Sub-blocks and terminator for dataBytes bytes of LZW data.
qint64 subBlockBytes(qint64 dataBytes)
{
    return dataBytes + (dataBytes + 254) / 255 + 1;
}

constexpr int kMaxLzwCodes = 4096;

// The width in which a decoder reads the next code when nextFree is its
// next free table entry: it widens as soon as the entry 2^n is reached, and
// stays at 12 bits once the table is full.
int lzwCodeWidth(int nextFree)
{
    int width = 0;
    while ((1 << width) <= nextFree)
        ++width;
    return qMin(width, 12);
}

// LZW data of a GIF image, clear code first. The encoder defines a table
// entry with every code it writes, the decoder one code later (it needs the
// next code's first pixel), so the decoder's next free entry is one less than
// the encoder's when a code is read: the code width follows the decoder's.
// A full table is cleared at once.
QByteArray lzwEncode(const std::vector<quint8> &indices, int minCodeSize)
{
    const int clear = 1 << minCodeSize;
    const int end = clear + 1;
    GifCodes codes;
    std::unordered_map<quint32, int> table;
    int next = clear + 2;
    codes.put(quint32(clear), lzwCodeWidth(next - 1));
    if (indices.empty()) {
        codes.put(quint32(end), lzwCodeWidth(next - 1));
        return codes.subBlocks();
    }
    int prefix = indices.front();
    for (size_t i = 1; i < indices.size(); ++i) {
        const quint32 key = quint32(prefix) << 8 | indices[i];
        const auto found = table.find(key);
        if (found != table.end()) {
            prefix = found->second;
            continue;
        }
        codes.put(quint32(prefix), lzwCodeWidth(next - 1));
        table.emplace(key, next++);
        if (next == kMaxLzwCodes) {
            codes.put(quint32(clear), lzwCodeWidth(next - 1));
            table.clear();
            next = clear + 2;
        }
        prefix = indices[i];
    }
    codes.put(quint32(prefix), lzwCodeWidth(next - 1));
    // The decoder defined its entry for the last code before reading this.
    codes.put(quint32(end), lzwCodeWidth(next));
    return codes.subBlocks();
}

QByteArray gifHeader(quint16 width, quint16 height, quint8 packed)
{
    QByteArray gif("GIF89a");
    appendLittleEndian16(&gif, width);
    appendLittleEndian16(&gif, height);
    gif.append(char(packed));
    gif.append('\0'); // background colour
    gif.append('\0'); // aspect ratio
    return gif;
}

// An image descriptor at the screen's corner, without a local colour table,
// not interlaced.
QByteArray gifImageDescriptor(quint16 width, quint16 height)
{
    QByteArray descriptor(",\0\0\0\0", 5);
    appendLittleEndian16(&descriptor, width);
    appendLittleEndian16(&descriptor, height);
    descriptor.append('\0');
    return descriptor;
}

// Deflates what stream was given with flush, onto out: with Z_FINISH up to
// the stream's end.
void deflateAll(z_stream *stream, int flush, QByteArray *out)
{
    std::vector<Bytef> buffer(1 << 16);
    for (;;) {
        stream->next_out = buffer.data();
        stream->avail_out = uInt(buffer.size());
        const int status = deflate(stream, flush);
        out->append(reinterpret_cast<const char *>(buffer.data()), int(buffer.size() - stream->avail_out));
        if (flush == Z_FINISH ? status == Z_STREAM_END : stream->avail_in == 0 && stream->avail_out > 0)
            return;
    }
}

} // namespace

QByteArray arithmeticRefinementJpeg()
{
    static const QByteArray jpeg = [] {
        JpegWriter out;
        out.flatQuantTable();
        out.frame(kSof10, kTallWidth, kTallHeight, {{1, 1, 1}});
        // Default conditioning (no DAC); table 0 for both.
        const std::vector<ScanComponent> grey{{1, 0, 0}};
        // Every DC difference 0.
        ArithEncoder dc;
        ArithContext zeroDifference;
        for (qint64 block = 0; block < kTallBlocks; ++block)
            dc.encode(&zeroDifference, 0);
        out.scan(grey, 0, 0, 0, 0, dc.finish());
        // Every AC coefficient 1: with no coefficient left zero a
        // refinement decides no end of band and never runs past the band,
        // so it takes one decision for each of the 63 of every block, from
        // the zero bits that the decoder makes up past the end of its data.
        // The signs, at one bit each, make this scan a third of the file.
        ArithEncoder ac;
        struct Bins
        {
            ArithContext endOfBand, nonZero, magnitude;
        };
        std::vector<Bins> bins(63);
        ArithContext sign;
        sign.fixed = true;
        for (qint64 block = 0; block < kTallBlocks; ++block) {
            for (Bins &bin : bins) {
                ac.encode(&bin.endOfBand, 0);
                ac.encode(&bin.nonZero, 1);
                ac.encode(&sign, 0);
                ac.encode(&bin.magnitude, 0);
            }
        }
        out.scan(grey, 1, 63, 0, 1, ac.finish());
        while (out.size() + kOneComponentSosBytes + kEoiBytes <= kMaxBytes)
            out.scan(grey, 1, 63, 1, 0);
        return out.finish();
    }();
    return jpeg;
}

QByteArray huffmanRefinementJpeg()
{
    static const QByteArray jpeg = [] {
        JpegWriter out;
        out.flatQuantTable();
        out.frame(kSof2, kTallWidth, kTallHeight, {{1, 1, 1}});
        out.singleSymbolTable(0, 0, 0x00);
        out.singleSymbolTable(1, 0, endOfBandRunSymbol(kTallBlocks));
        const std::vector<ScanComponent> grey{{1, 0, 0}};
        // A well-formed first pass: every DC difference 0, every AC band
        // empty, so that the decoder takes the sequence.
        out.scan(grey, 0, 0, 0, 0, zeroBitPerBlock(kTallBlocks));
        const QByteArray run = endOfBandRun(kTallBlocks);
        out.scan(grey, 1, 63, 0, 1, run);
        while (out.size() + kOneComponentSosBytes + run.size() + kEoiBytes <= kMaxBytes)
            out.scan(grey, 1, 63, 1, 0, run);
        return out.finish();
    }();
    return jpeg;
}

QByteArray lzwStringBombGif()
{
    static const QByteArray gif = [] {
        constexpr quint16 kScreen = 670;
        constexpr int kMinCodeSize = 2;
        constexpr int kClear = 1 << kMinCodeSize;
        constexpr int kEnd = kClear + 1;
        // A global table of two colours, black and white.
        QByteArray out = gifHeader(kScreen, kScreen, 0x80) + QByteArray("\0\0\0\xff\xff\xff", 6);
        out += gifImageDescriptor(1, 1);
        out.append(char(kMinCodeSize));

        GifCodes codes;
        int next = kClear + 2;
        codes.put(kClear, lzwCodeWidth(next));
        codes.put(0, lzwCodeWidth(next));
        // Each code is the one the decoder is about to define: the last
        // string and its own first pixel, one pixel longer than the last.
        for (; next < kMaxLzwCodes; ++next)
            codes.put(quint32(next), lzwCodeWidth(next));
        constexpr int kLongest = kMaxLzwCodes - 1;
        constexpr int kWidth = 12;
        const auto fileBytes = [&](int moreBits) {
            return qint64(out.size()) + subBlockBytes(codes.dataBytes(moreBits)) + 1;
        };
        while (fileBytes(2 * kWidth) <= kMaxBytes)
            codes.put(kLongest, kWidth);
        codes.put(kEnd, kWidth);
        out += codes.subBlocks();
        out.append(';');
        return out;
    }();
    return gif;
}

QByteArray trailingZerosPng()
{
    static const QByteArray png = [] {
        constexpr quint32 kSide = 670;
        // Filter byte and eight bytes a pixel, every row.
        const qint64 rowBytes = kSide * (1 + qint64(kSide) * 8);
        // Signature, IHDR, IDAT's length, type and checksum, IEND.
        constexpr qint64 kFrameBytes = 8 + 25 + 12 + 12;

        z_stream stream = {};
        deflateInit(&stream, Z_BEST_COMPRESSION);
        // A quarter of a megabyte of zeros deflates to about 250 bytes.
        std::vector<Bytef> zeros(1 << 18, 0);
        QByteArray deflated;
        // The longest stream that fits: deflated up to a length, then the
        // tail that ended it there.
        int fittingLength = 0;
        QByteArray fittingTail;
        for (qint64 fed = 0;; fed += qint64(zeros.size())) {
            if (fed >= rowBytes) {
                // The stream ended here, on a copy; the zeros go on while
                // it fits.
                z_stream ended = {};
                deflateCopy(&ended, &stream);
                QByteArray tail;
                deflateAll(&ended, Z_FINISH, &tail);
                deflateEnd(&ended);
                if (kFrameBytes + deflated.size() + tail.size() > kMaxBytes)
                    break;
                fittingLength = deflated.size();
                fittingTail = tail;
            }
            stream.next_in = zeros.data();
            stream.avail_in = uInt(zeros.size());
            deflateAll(&stream, Z_NO_FLUSH, &deflated);
        }
        deflateEnd(&stream);
        return pngOf(pngHeader(kSide, kSide, 16, PngColour::Rgba), deflated.left(fittingLength) + fittingTail);
    }();
    return png;
}

QByteArray interlacedPng(quint32 width, quint32 height)
{
    struct Pass
    {
        quint32 x, y, dx, dy;
    };
    static const Pass passes[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                  {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    QByteArray raw;
    for (const Pass &pass : passes) {
        const quint64 columns = width > pass.x ? (quint64(width) - pass.x + pass.dx - 1) / pass.dx : 0;
        const quint64 rows = height > pass.y ? (quint64(height) - pass.y + pass.dy - 1) / pass.dy : 0;
        // A pass without pixels has no rows at all, not even filter bytes.
        if (columns == 0 || rows == 0)
            continue;
        for (quint64 row = 0; row < rows; ++row) {
            raw.append('\0');
            const quint64 y = pass.y + row * pass.dy;
            for (quint64 column = 0; column < columns; ++column) {
                const quint64 x = pass.x + column * pass.dx;
                raw.append(char(x * 11 + y * 3));
                raw.append(char((x ^ y) * 7));
                raw.append(char(x * y + 50));
            }
        }
    }
    return pngOf(pngHeader(width, height, 8, PngColour::Rgb, true), zlibStream(raw));
}

QByteArray ordinaryGif(quint16 width, quint16 height, int frames)
{
    frames = qMax(1, frames);
    // 256 colours of distinct red, and an 8-bit colour resolution.
    QByteArray gif = gifHeader(width, height, 0xf7);
    for (int i = 0; i < 256; ++i) {
        gif.append(char(i));
        gif.append(char(i * 3));
        gif.append(char(255 - i));
    }
    if (frames > 1)
        gif.append(QByteArray("!\xff\x0bNETSCAPE2.0\x03\x01\0\0\0", 19)); // loop for ever
    for (int frame = 0; frame < frames; ++frame) {
        // Graphic control: left in place, 100 ms, no transparency.
        gif.append(QByteArray("!\xf9\x04\x04\x0a\0\0\0", 8));
        gif += gifImageDescriptor(width, height);
        std::vector<quint8> indices;
        indices.reserve(size_t(width) * height);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x)
                indices.push_back(quint8(x * x + x * y + y * 7 + frame * 37));
        }
        gif.append(char(8));
        gif += lzwEncode(indices, 8);
    }
    gif.append(';');
    return gif;
}

QByteArray smallArithmeticJpeg()
{
    JpegWriter out;
    out.flatQuantTable();
    out.frame(kSof9, 16, 16, {{1, 1, 1}});
    // The default conditioning written out: DC table 0 L 0 U 1, AC table 0
    // Kx 5.
    out.segment(kDac, QByteArray("\x00\x10\x10\x05", 4));
    out.scan({{1, 0, 0}}, 0, 63, 0, 0);
    return out.finish();
}

QByteArray smallProgressiveJpeg()
{
    QImage image(64, 16, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(x * 4, y * 16, (x ^ y) * 8));
    }
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(50);
    writer.setProgressiveScanWrite(true);
    writer.write(image);
    return buffer.data();
}

QByteArray deepConsistentProgressiveJpeg()
{
    static const QByteArray jpeg = [] {
        constexpr quint16 kWidth = 1872;
        constexpr quint16 kHeight = 240;
        constexpr qint64 kBlocks = qint64(kWidth / 8) * (kHeight / 8);
        constexpr int kDeepest = 13;
        JpegWriter out;
        out.flatQuantTable();
        out.frame(kSof2, kWidth, kHeight, {{1, 1, 1}, {2, 1, 1}, {3, 1, 1}});
        out.singleSymbolTable(0, 0, 0x00);
        out.singleSymbolTable(1, 0, endOfBandRunSymbol(kBlocks));
        const std::vector<ScanComponent> all{{1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
        const QByteArray everyBlock = zeroBitPerBlock(3 * kBlocks);
        out.scan(all, 0, 0, 0, kDeepest, everyBlock);
        for (int bit = kDeepest; bit > 0; --bit)
            out.scan(all, 0, 0, bit, bit - 1, everyBlock);
        const QByteArray run = endOfBandRun(kBlocks);
        for (quint8 id = 1; id <= 3; ++id) {
            out.scan({{id, 0, 0}}, 1, 63, 0, kDeepest, run);
            for (int bit = kDeepest; bit > 0; --bit)
                out.scan({{id, 0, 0}}, 1, 63, bit, bit - 1, run);
        }
        return out.finish();
    }();
    return jpeg;
}

namespace {

QByteArray paddedCmyk(quint16 width, quint16 height, int rounds)
{
    JpegWriter out;
    out.flatQuantTable();
    out.frame(kSof0, width, height, {{1, 4, 4}, {2, 4, 4}, {3, 4, 4}, {4, 4, 4}});
    // Zero bits would make full blocks: the code 0 is a DC difference 0 and
    // an AC coefficient of run 0, size 1, 63 times.
    out.singleSymbolTable(0, 0, 0x00);
    out.singleSymbolTable(1, 0, 0x01);
    // One component a scan: the decoder takes at most 10 blocks an MCU, and
    // the four together would make 64.
    for (int round = 0; round < rounds; ++round) {
        for (quint8 id = 1; id <= 4; ++id)
            out.scan({{id, 0, 0}}, 0, 63, 0, 0);
    }
    return out.finish();
}

} // namespace

QByteArray paddedCmykJpeg()
{
    static const QByteArray jpeg = paddedCmyk(8, 56160, 1);
    return jpeg;
}

QByteArray repeatedScanBaselineJpeg()
{
    static const QByteArray jpeg = paddedCmyk(8, 56160, 16);
    return jpeg;
}

QByteArray coarselySampledCmykJpeg(quint16 width, quint16 height)
{
    return paddedCmyk(width, height, 1);
}

} // namespace vntest
