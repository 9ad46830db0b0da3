#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace vntest {

// PNG colour types (the IHDR field).
enum class PngColour : quint8 { Grey = 0, Rgb = 2, GreyAlpha = 4, Rgba = 6 };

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

} // namespace vntest
