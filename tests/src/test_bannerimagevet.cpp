#include "bannerimagevet.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace {

struct Scan
{
    std::vector<int> components; // their ids
    int start, end, high, low;
};

constexpr qint64 kMaxPixels = 16 * 468 * 60;

struct Frame
{
    quint16 width = 16;
    quint16 height = 16;
    quint8 sampling = 0x11; // of every component
};

// A JPEG's markers alone: the frame header of marker with components 1 to
// count, then the scans, each a bare header without entropy-coded data.
// That is all the checks read; a decoder would read zero bits for the data.
QByteArray jpegOfScans(quint8 marker, int count, const std::vector<Scan> &scans, const Frame &size = Frame())
{
    QByteArray jpeg("\xff\xd8", 2);
    const auto segment = [&jpeg](quint8 type, const QByteArray &fields) {
        jpeg.append(char(0xff)).append(char(type));
        const int length = fields.size() + 2;
        jpeg.append(char(length >> 8)).append(char(length & 0xff));
        jpeg.append(fields);
    };
    QByteArray frame;
    frame.append(char(8));
    frame.append(char(size.height >> 8)).append(char(size.height & 0xff));
    frame.append(char(size.width >> 8)).append(char(size.width & 0xff));
    frame.append(char(count));
    for (int id = 1; id <= count; ++id)
        frame.append(char(id)).append(char(size.sampling)).append(char(0));
    segment(marker, frame);
    for (const Scan &scan : scans) {
        QByteArray fields;
        fields.append(char(scan.components.size()));
        for (int id : scan.components)
            fields.append(char(id)).append(char(0));
        fields.append(char(scan.start)).append(char(scan.end)).append(char(scan.high << 4 | scan.low));
        segment(0xda, fields);
    }
    return jpeg.append("\xff\xd9", 2);
}

// libjpeg's progression for colour (jpeg_simple_progression).
std::vector<Scan> libjpegColourScript()
{
    return {{{1, 2, 3}, 0, 0, 0, 1}, {{1}, 1, 5, 0, 2},  {{3}, 1, 63, 0, 1}, {{2}, 1, 63, 0, 1},
            {{1}, 6, 63, 0, 2},      {{1}, 1, 63, 2, 1}, {{1, 2, 3}, 0, 0, 1, 0}, {{3}, 1, 63, 1, 0},
            {{2}, 1, 63, 1, 0},      {{1}, 1, 63, 1, 0}};
}

std::vector<Scan> repeated(const Scan &scan, int times)
{
    return std::vector<Scan>(size_t(times), scan);
}

struct JpegCase
{
    const char *name;
    quint8 marker;
    int components;
    std::vector<Scan> scans;
    bool bounded;
};

void PrintTo(const JpegCase &c, std::ostream *os)
{
    *os << c.name;
}

class JpegScanOrder : public ::testing::TestWithParam<JpegCase>
{
};

// Every scan may visit every block again, with or without data: a JPEG is
// taken only with a frame that common encoders write, a bounded number of
// scans, and scans in the order the standard gives them.
TEST_P(JpegScanOrder, TakenOnlyInTheStandardsOrder)
{
    const JpegCase &c = GetParam();
    EXPECT_EQ(BannerImageVet::isBoundedJpeg(jpegOfScans(c.marker, c.components, c.scans), kMaxPixels), c.bounded);
}

std::vector<Scan> deepestProgression()
{
    // Every bit of every coefficient on its own: DC and AC from the 13th
    // bit down, 28 scans.
    std::vector<Scan> scans{{{1}, 0, 0, 0, 13}, {{1}, 1, 63, 0, 13}};
    for (int bit = 13; bit > 0; --bit) {
        scans.push_back({{1}, 0, 0, bit, bit - 1});
        scans.push_back({{1}, 1, 63, bit, bit - 1});
    }
    return scans;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JpegScanOrder,
    ::testing::Values(
        JpegCase{"BaselineOneScan", 0xc0, 3, {{{1, 2, 3}, 0, 63, 0, 0}}, true},
        JpegCase{"ExtendedScanAComponent", 0xc1, 3, {{{1}, 0, 63, 0, 0}, {{2}, 0, 63, 0, 0}, {{3}, 0, 63, 0, 0}},
                 true},
        JpegCase{"ProgressiveLibjpegScript", 0xc2, 3, libjpegColourScript(), true},
        JpegCase{"ProgressiveEveryBitOnItsOwn", 0xc2, 1, deepestProgression(), true},
        JpegCase{"ProgressiveSixtyFourScans", 0xc2, 1,
                 [] {
                     std::vector<Scan> scans{{{1}, 0, 0, 0, 0}};
                     for (int k = 1; k < 64; ++k)
                         scans.push_back({{1}, k, k, 0, 0});
                     return scans;
                 }(),
                 true},
        JpegCase{"ProgressiveSixtyFiveScans", 0xc2, 1,
                 [] {
                     std::vector<Scan> scans{{{1}, 0, 0, 0, 1}};
                     for (int k = 1; k < 64; ++k)
                         scans.push_back({{1}, k, k, 0, 0});
                     scans.push_back({{1}, 0, 0, 1, 0});
                     return scans;
                 }(),
                 false},
        // Frames that common encoders do not write.
        JpegCase{"ArithmeticSequential", 0xc9, 1, {{{1}, 0, 63, 0, 0}}, false},
        JpegCase{"ArithmeticProgressive", 0xca, 1, {{{1}, 0, 0, 0, 0}}, false},
        JpegCase{"Lossless", 0xc3, 1, {{{1}, 1, 0, 0, 0}}, false},
        JpegCase{"Hierarchical", 0xc5, 1, {{{1}, 0, 63, 0, 0}}, false},
        // The decoder only warns on these and visits every block again.
        JpegCase{"BaselineComponentScannedTwice", 0xc0, 1, repeated({{1}, 0, 63, 0, 0}, 2), false},
        JpegCase{"ProgressiveRefinementRepeated", 0xc2, 1,
                 {{{1}, 0, 0, 0, 0}, {{1}, 1, 63, 0, 1}, {{1}, 1, 63, 1, 0}, {{1}, 1, 63, 1, 0}}, false},
        JpegCase{"ProgressiveFirstScanRepeated", 0xc2, 1, {{{1}, 0, 0, 0, 0}, {{1}, 1, 63, 0, 0}, {{1}, 1, 63, 0, 0}},
                 false},
        JpegCase{"ProgressiveAcBeforeDc", 0xc2, 1, {{{1}, 1, 63, 0, 0}, {{1}, 0, 0, 0, 0}}, false},
        JpegCase{"ProgressiveRefinementSkipsABit", 0xc2, 1, {{{1}, 0, 0, 0, 2}, {{1}, 0, 0, 1, 0}}, false},
        JpegCase{"ProgressiveRefinementWithoutFirstScan", 0xc2, 1, {{{1}, 0, 0, 1, 0}}, false},
        // Scan headers the decoder refuses itself.
        JpegCase{"ProgressiveAcOfTwoComponents", 0xc2, 2, {{{1, 2}, 0, 0, 0, 0}, {{1, 2}, 1, 63, 0, 0}}, false},
        JpegCase{"ScanOfAnUnknownComponent", 0xc0, 1, {{{7}, 0, 63, 0, 0}}, false},
        JpegCase{"ComponentTwiceInAScan", 0xc0, 2, {{{1, 1}, 0, 63, 0, 0}}, false}),
    [](const ::testing::TestParamInfo<JpegCase> &info) { return std::string(info.param.name); });

// Entropy-coded data is skipped up to the next marker, whatever it holds: a
// stuffed 0xFF, restart markers and fill bytes are data; a marker inside
// the data ends it.
TEST(JpegScanOrder, EntropyCodedDataHidesNoMarkerAndFakesNone)
{
    const QByteArray twoScans = jpegOfScans(0xc0, 2, {{{1}, 0, 63, 0, 0}, {{2}, 0, 63, 0, 0}});
    const int secondScan = twoScans.lastIndexOf("\xff\xda");
    // Data in the first scan that looks like a second SOS of component 1
    // once its stuffing or restart marker is misread.
    const QByteArray data("\x12\xff\x00\xda\x00\x08\x01\x01\x00\x00\x3f\x00\xff\xd3\x55\xff\xff\xff\xd0\x66", 20);
    QByteArray jpeg = twoScans;
    jpeg.insert(secondScan, data);
    EXPECT_TRUE(BannerImageVet::isBoundedJpeg(jpeg, kMaxPixels));
    // Fill bytes before a real marker: the second scan of component 1 is
    // seen.
    QByteArray again = jpegOfScans(0xc0, 2, {{{1}, 0, 63, 0, 0}, {{1}, 0, 63, 0, 0}});
    again.insert(again.lastIndexOf("\xff\xda"), QByteArray("\x34\xff\xff", 3));
    EXPECT_FALSE(BannerImageVet::isBoundedJpeg(again, kMaxPixels));
}

struct FrameCase
{
    const char *name;
    Frame frame;
    bool bounded;
};

void PrintTo(const FrameCase &c, std::ostream *os)
{
    *os << c.name;
}

class JpegFrameSize : public ::testing::TestWithParam<FrameCase>
{
};

// The decoder works in whole MCUs, which may be mostly padding: the
// samples it works on may be at most six for each pixel of the bound. Four
// components here, all sampled alike.
TEST_P(JpegFrameSize, SamplesOfWholeMcusAtMostSixAPixelOfTheBound)
{
    const FrameCase &c = GetParam();
    const QByteArray jpeg = jpegOfScans(0xc0, 4, {{{1}, 0, 63, 0, 0}, {{2}, 0, 63, 0, 0}}, c.frame);
    EXPECT_EQ(BannerImageVet::isBoundedJpeg(jpeg, kMaxPixels), c.bounded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JpegFrameSize,
    ::testing::Values(FrameCase{"BannerSlot", {468, 60, 0x22}, true},
                      FrameCase{"AtTheBoundFinestSampling", {1872, 240, 0x11}, true},
                      FrameCase{"AtTheBoundCoarsestSampling", {1872, 240, 0x44}, true},
                      // 8 by 56160 is within the bound, but 32 by 56160 in
                      // MCUs of 64 blocks: 16 samples a pixel of the bound.
                      FrameCase{"NarrowStripCoarsestSampling", {8, 56160, 0x44}, false},
                      FrameCase{"NarrowStripFinestSampling", {8, 56160, 0x11}, true},
                      // 658 MCUs of 4096 samples are just within six a pixel;
                      // one more row takes another MCU.
                      FrameCase{"NarrowStripWithinTheSamples", {16, 21056, 0x44}, true},
                      FrameCase{"NarrowStripAnMcuOverTheSamples", {16, 21057, 0x44}, false},
                      FrameCase{"NoRows", {468, 0, 0x11}, false},
                      FrameCase{"SamplingOfZero", {468, 60, 0x10}, false},
                      FrameCase{"SamplingOverFour", {468, 60, 0x15}, false}),
    [](const ::testing::TestParamInfo<FrameCase> &info) { return std::string(info.param.name); });

} // namespace
