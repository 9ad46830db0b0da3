/*
 * Builds image files byte by byte for decoder tests: PNGs of all-zero pixels that are small to
 * download but large to decode, PNGs with extra chunks after the header, an icon wrapper and a
 * GIF. appendChunk frames every chunk; pngOf joins the signature, IHDR, one IDAT and IEND; zeroPng
 * deflates one zero row at a time; withChunk splices a chunk into a finished PNG. The large
 * fixtures are built on their first call and kept in function-local statics.
 */
#include "pngfixture.h"

#include <QtEndian>

#include <vector>

#include <zlib.h>

namespace vntest {

void appendChunk(QByteArray *png, const char *type, const QByteArray &data)
{
    char length[4];
    // The length counts the data alone, while the CRC covers type and data.
    qToBigEndian<quint32>(quint32(data.size()), length);
    png->append(length, 4);
    const QByteArray typed = QByteArray(type, 4) + data;
    png->append(typed);
    char crc[4];
    qToBigEndian<quint32>(quint32(crc32(0, reinterpret_cast<const Bytef *>(typed.constData()), uInt(typed.size()))),
                          crc);
    png->append(crc, 4);
}

namespace {

int channels(PngColour colour)
{
    switch (colour) {
    case PngColour::Grey:
        return 1;
    case PngColour::Rgb:
        return 3;
    case PngColour::GreyAlpha:
        return 2;
    case PngColour::Rgba:
        return 4;
    }
    return 1;
}

} // namespace

QByteArray pngOf(const QByteArray &header, const QByteArray &imageData)
{
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    appendChunk(&png, "IHDR", header);
    appendChunk(&png, "IDAT", imageData);
    appendChunk(&png, "IEND", QByteArray());
    return png;
}

QByteArray pngHeader(quint32 width, quint32 height, int bitDepth, PngColour colour, bool interlaced)
{
    QByteArray header(13, '\0');
    qToBigEndian<quint32>(width, header.data());
    qToBigEndian<quint32>(height, header.data() + 4);
    header[8] = char(bitDepth);
    header[9] = char(colour);
    // Bytes 10 and 11, the compression and filter methods, stay zero.
    header[12] = char(interlaced ? 1 : 0);
    return header;
}

QByteArray zeroPng(quint32 width, quint32 height, int bitDepth, PngColour colour)
{
    // One row: the filter byte (none) and the row's zero samples.
    const size_t rowBytes = 1 + (size_t(width) * size_t(channels(colour)) * size_t(bitDepth) + 7) / 8;
    // For 23000 one-bit grey pixels: (23000 + 7) / 8 = 2875 bytes, 2876 with the filter byte; the
    // same zero row is fed for every y.
    const std::vector<Bytef> row(rowBytes, 0);
    QByteArray idat;
    std::vector<Bytef> out(1 << 16);
    z_stream stream = {};
    deflateInit(&stream, Z_BEST_COMPRESSION);
    // The loop runs height + 1 times: the last pass feeds nothing and asks for Z_FINISH, so
    // deflate writes out its tail.
    for (quint32 y = 0; y <= height; ++y) {
        const bool last = y == height;
        stream.next_in = const_cast<Bytef *>(row.data());
        stream.avail_in = last ? 0 : uInt(rowBytes);
        // Deflate is called again while it filled the whole buffer, as more output may be pending,
        // or left input unread.
        do {
            stream.next_out = out.data();
            stream.avail_out = uInt(out.size());
            deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            idat.append(reinterpret_cast<const char *>(out.data()), int(out.size() - stream.avail_out));
        } while (stream.avail_out == 0 || stream.avail_in > 0);
    }
    deflateEnd(&stream);
    return pngOf(pngHeader(width, height, bitDepth, colour), idat);
}

QByteArray hugeOneBitPng()
{
    static const QByteArray png = zeroPng(23000, 23000, 1, PngColour::Grey);
    return png;
}

QByteArray largeRgbaPng()
{
    static const QByteArray png = zeroPng(5000, 5000, 8, PngColour::Rgba);
    return png;
}

QByteArray icoAround(const QByteArray &png, int declaredSide)
{
    QByteArray ico(6 + 16, '\0');
    char *p = ico.data();
    qToLittleEndian<quint16>(0, p);     // reserved
    qToLittleEndian<quint16>(1, p + 2); // an icon, not a cursor
    qToLittleEndian<quint16>(1, p + 4); // one image
    char *entry = p + 6;
    entry[0] = char(declaredSide & 0xff); // 256 is written as 0
    entry[1] = char(declaredSide & 0xff);
    entry[2] = 0; // no palette
    entry[3] = 0;
    qToLittleEndian<quint16>(1, entry + 4);  // planes
    qToLittleEndian<quint16>(32, entry + 6); // bits a pixel
    qToLittleEndian<quint32>(quint32(png.size()), entry + 8);
    // The image starts right after the 6-byte header and the one 16-byte entry, at offset 22.
    qToLittleEndian<quint32>(quint32(ico.size()), entry + 12);
    return ico + png;
}

QByteArray largeRgbaIco()
{
    static const QByteArray ico = icoAround(zeroPng(8000, 8000, 8, PngColour::Rgba), 256);
    return ico;
}

QByteArray withChunk(const QByteArray &png, const char *type, const QByteArray &data)
{
    // The signature (8 bytes) and IHDR (4 + 4 + 13 + 4 bytes) come first.
    constexpr int kAfterHeader = 8 + 25;
    QByteArray chunk;
    appendChunk(&chunk, type, data);
    // Precondition: png begins with the signature and a 13-byte IHDR.
    return png.left(kAfterHeader) + chunk + png.mid(kAfterHeader);
}

QByteArray zlibStream(const QByteArray &text)
{
    // compress2 sets size to what it wrote, and the array is cut to that.
    uLongf size = compressBound(uLong(text.size()));
    QByteArray out(int(size), '\0');
    compress2(reinterpret_cast<Bytef *>(out.data()), &size, reinterpret_cast<const Bytef *>(text.constData()),
              uLong(text.size()), Z_BEST_COMPRESSION);
    out.resize(int(size));
    return out;
}

QByteArray zTxtBombPng()
{
    static const QByteArray png = [] {
        // The 8-byte keyword includes its terminating zero; the zero byte added after it is the
        // compression method.
        const QByteArray text = QByteArray("Comment", 8) + '\0' + zlibStream(QByteArray(7900000, 'x'));
        QByteArray bomb = zeroPng(468, 60, 8, PngColour::Rgb);
        for (int i = 0; i < 30; ++i)
            bomb = withChunk(bomb, "zTXt", text);
        return bomb;
    }();
    return png;
}

QByteArray annotatedPng()
{
    // An ICC profile's header and an empty tag table; a decoder that does
    // not like the profile only ignores it.
    QByteArray profile(132, '\0');
    // ICC header fields: size at 0, version at 8, device class at 12, colour space at 16,
    // connection space at 20, signature at 36; the tag count at 128 stays zero.
    qToBigEndian<quint32>(132, profile.data());
    qToBigEndian<quint32>(0x02100000, profile.data() + 8);
    profile.replace(12, 4, "mntr");
    profile.replace(16, 4, "RGB ");
    profile.replace(20, 4, "XYZ ");
    profile.replace(36, 4, "acsp");
    QByteArray png = zeroPng(468, 60, 8, PngColour::Rgb);
    png = withChunk(png, "iCCP", QByteArray("Banner profile", 15) + '\0' + zlibStream(profile));
    // Each insertion lands right after IHDR, so the chunks end up in reverse order: iTXt, zTXt,
    // tEXt, iCCP, then IDAT.
    png = withChunk(png, "tEXt", QByteArray("Title", 6) + "Spring sale");
    png = withChunk(png, "zTXt", QByteArray("Author", 7) + '\0' + zlibStream("Voicenest"));
    // After the keyword: compression flag 1, method 0, language "en", and an empty translated
    // keyword, each text ended by a zero.
    png = withChunk(png, "iTXt", QByteArray("Description", 12) + QByteArray("\x01\0en\0\0", 6)
                                     + zlibStream("A banner"));
    return png;
}

QByteArray gifOnScreen(quint16 width, quint16 height)
{
    QByteArray gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff"
                   ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                   35);
    // Offsets 6 and 8 hold the logical screen's width and height, while the frame itself stays 1
    // by 1.
    qToLittleEndian<quint16>(width, gif.data() + 6);
    qToLittleEndian<quint16>(height, gif.data() + 8);
    return gif;
}

} // namespace vntest
