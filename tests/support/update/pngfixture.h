#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace vntest {

// PNG colour types (the IHDR field).
enum class PngColour : quint8 { Grey = 0, Rgb = 2, GreyAlpha = 4, Rgba = 6 };

// Appends a chunk of the given type and data to png: its length, type,
// data and checksum.
void appendChunk(QByteArray *png, const char *type, const QByteArray &data);
// The PNG of one header (IHDR's 13 bytes) and one IDAT of imageData.
QByteArray pngOf(const QByteArray &header, const QByteArray &imageData);
// IHDR's fields: deflate, filter method 0, interlaced with Adam7 or not.
QByteArray pngHeader(quint32 width, quint32 height, int bitDepth, PngColour colour, bool interlaced = false);

// A complete, valid PNG of the given size whose pixels are all zero. The
// rows are deflated as they are made, never held, so a picture of billions
// of pixels costs only its compressed size (about a thousandth of the raw
// rows): the shape of a small download that decodes to gigabytes.
QByteArray zeroPng(quint32 width, quint32 height, int bitDepth, PngColour colour);

// Two such pictures within the banner's 270000-byte download limit, made
// once: 23000 by 23000 at one bit a pixel (2.1 GB once held at 32 bits a
// pixel), and 5000 by 5000 in RGBA (100 MB decoded).
QByteArray hugeOneBitPng();
QByteArray largeRgbaPng();

// An icon file of one image, png, whose directory entry declares
// declaredSide by declaredSide pixels (1 to 256): the directory is all that
// an icon reader's size tells, while the PNG inside decodes at its own size.
QByteArray icoAround(const QByteArray &png, int declaredSide);
// 8000 by 8000 in RGBA (256 MB decoded) in an icon that declares 256 by
// 256, within the banner's download limit; made once.
QByteArray largeRgbaIco();

// png with one more chunk of the given type and data right after its IHDR
// (so before the image data, where a decoder meets it while reading the
// header), its checksum right.
QByteArray withChunk(const QByteArray &png, const char *type, const QByteArray &data);
// A zlib stream of text (the form of zTXt, iTXt and iCCP data).
QByteArray zlibStream(const QByteArray &text);
// The banner slot, 468 by 60 in RGB, with 30 zTXt chunks each of which
// inflates to 7.9 MB of text (under the decoder's 8 MB limit a chunk): 231 KB
// in all, within the banner's download limit; made once.
QByteArray zTxtBombPng();
// The banner slot with what an ordinary banner may carry besides its
// pixels: a colour profile (iCCP) and short texts, plain (tEXt), compressed
// (zTXt) and international (iTXt, compressed).
QByteArray annotatedPng();

// A GIF of one 1 by 1 frame on a logical screen of width by height (35
// bytes).
QByteArray gifOnScreen(quint16 width, quint16 height);

} // namespace vntest
