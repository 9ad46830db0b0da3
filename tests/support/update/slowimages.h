#pragma once

#include <QByteArray>
#include <QtGlobal>

// Pictures within the banner's bounds (at most 270000 bytes and 449280
// pixels) whose decoding takes a decoder seconds of CPU, and ordinary
// pictures beside them that must still decode. Each big picture is made once
// and kept.
namespace vntest {

// A progressive arithmetic-coded greyscale JPEG (SOF10) of 9 by 49920
// pixels: a DC first scan, an AC first scan (Ss 1, Se 63, Al 1) that makes
// every coefficient of every block nonzero, then as many AC refinement scans
// (Ss 1, Se 63, Ah 1, Al 0) as fit, each a bare SOS segment of 10 bytes
// without entropy-coded bytes. The arithmetic decoder goes on with zero
// bits, and with no coefficient left zero it takes a decision for each of
// the 63 of every block in every refinement scan.
QByteArray arithmeticRefinementJpeg();

// The same picture Huffman-coded (SOF2): a DC first scan, an AC first scan,
// then AC refinement scans of 12 bytes each, SOS and one end-of-band run
// that covers every block. The decoder walks the 63 coefficients of every
// block in each of them.
QByteArray huffmanRefinementJpeg();

// A GIF89a of a 1 by 1 frame on a 670 by 670 screen whose LZW codes first
// define strings of length 1, 2, 3 and so on up to the 4096-code limit, each
// by emitting the code being defined, then repeat the longest (4091 pixels)
// to the end: about 700 million pixels for the decoder to walk.
QByteArray lzwStringBombGif();

// A 670 by 670 RGBA PNG of 16 bits a sample whose zlib stream holds the
// picture's rows and then about 270 MB more zeros, ended and checked
// properly: the decoder inflates all of it.
QByteArray trailingZerosPng();

// An Adam7-interlaced 8-bit RGB PNG of width by height with a pattern that
// gives every pass data of its own.
QByteArray interlacedPng(quint32 width, quint32 height);

// A GIF89a of frames frames of width by height, each covering the screen,
// with a 256-colour global palette, LZW-coded as an encoder does (the code
// width growing, the table cleared when full), a pattern that differs from
// frame to frame, a delay on every frame and the looping extension when
// there is more than one frame.
QByteArray ordinaryGif(quint16 width, quint16 height, int frames);

// Small pictures (well under 16384 bytes) for fuzzing: a sequential
// arithmetic-coded (SOF9) 16 by 16 grey JPEG without entropy-coded bytes,
// and a 64 by 16 colour pattern from Qt's writer with progressive scans.
QByteArray smallArithmeticJpeg();
QByteArray smallProgressiveJpeg();

// A Huffman-coded progressive colour JPEG (three components, 4:4:4) of 1872
// by 240 pixels with the deepest progression that the decoder takes as
// consistent: a DC first scan with Al 13 and DC refinements down to Al 0,
// then per component an AC first scan (Ss 1, Se 63, Al 13) and AC
// refinements down to Al 0; 56 scans. Every scan covers every block with
// entropy-coded bytes (one bit a block in the DC scans, one end-of-band run
// in the AC scans): the decoder stops decoding a Huffman-coded scan whose
// bytes run out, so that zero bits it makes up would cost it nothing.
QByteArray deepConsistentProgressiveJpeg();

// A baseline four-component JPEG of 8 by 56160 pixels with every component
// sampled 4 by 4, so that each MCU is 32 by 32 pixels, three quarters of it
// padding that the decoder still allocates; and the same picture with its
// scans repeated, 64 scans in all. The decoder takes no more than 10 blocks
// an MCU, so each scan holds one component; the scans have no entropy-coded
// bytes (the decoder leaves such blocks zero).
QByteArray paddedCmykJpeg();
QByteArray repeatedScanBaselineJpeg();
// The same kind of picture (four components sampled 4 by 4, one scan each)
// of width by height.
QByteArray coarselySampledCmykJpeg(quint16 width, quint16 height);

} // namespace vntest
