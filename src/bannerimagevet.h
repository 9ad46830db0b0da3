#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <optional>

// Checks on a banner picture's bytes that run before any decoder sees them.
// The decoders (Qt's readers on top of libpng, libjpeg and Qt's own GIF
// code) run on the window's thread and stop for nothing once they have
// begun, so what a file can make them do is judged here: memory from the
// header's sizes, and time from what the compressed data really holds.
// Each check reads the bytes once, in time linear in their size plus at
// most the work an honest picture of the same size would cost; none keeps
// more than a fixed amount of memory besides the picture's bytes.
namespace BannerImageVet {

// The formats checked here, told by their first bytes as their decoders
// tell them.
bool isPng(const QByteArray &bytes);
bool isGif(const QByteArray &bytes);
bool isJpeg(const QByteArray &bytes);

// The PNG without the ancillary chunks that a decoder would inflate beyond
// any bound of the file's own size (text and colour profile) and without
// chunks unknown here, up to and with its IEND. None when its chunk list
// does not hold together (a length past the end, no IHDR first, no IEND),
// when its header declares more than maxPixels, or when its image data does
// not inflate to an end within what the header implies.
std::optional<QByteArray> pngForDecoder(const QByteArray &bytes, qint64 maxPixels);

// Whether a GIF stays within maxPixels: its logical screen (which its
// decoder allocates whatever its frames say) is not empty and at most
// maxPixels, and the first frame's LZW codes make at most that frame's
// pixels (and never more than maxPixels), with a little slack for an
// encoder that overruns its last row.
bool isBoundedGif(const QByteArray &bytes, qint64 maxPixels);

// Whether a JPEG is one that common encoders write and whose decoding costs
// about what its size promises: a Huffman-coded baseline, extended or
// progressive frame whose samples, counted in the whole MCUs that the
// decoder works in, are at most six for each of maxPixels (room for CMYK
// and for padding), no more scans than any
// common encoder writes, and scans that follow one another as the standard
// orders them (each component scanned once in a sequential frame; in a
// progressive frame, DC before AC and every coefficient's bits refined one
// at a time, never scanned afresh).
bool isBoundedJpeg(const QByteArray &bytes, qint64 maxPixels);

} // namespace BannerImageVet
