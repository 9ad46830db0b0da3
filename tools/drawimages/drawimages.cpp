// Draws the program's two images: the 48 by 48 logo of the window's header
// (PNG, RGBA) and the application icon (Windows icon format: 4-bit, 8-bit and
// 32-bit images of 16 to 48 pixels and a 256-pixel PNG). The images are
// vector drawings, so every size is drawn afresh rather than scaled.
//
//   drawimages <output dir>   writes voicenest_logo.png and application.ico

#include <QBuffer>
#include <QColor>
#include <QDataStream>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVector>

#include <cstdio>

namespace {

// A round blue badge with a white speech bubble and three sound arcs.
QImage drawMark(int size)
{
    // Each size is drawn afresh in a 48-unit coordinate space scaled to the canvas. At size 16 the
    // scale is 1/3, so the 45-unit badge becomes 15 pixels. The transparent fill keeps every pixel
    // outside the badge at alpha 0, and those pixels are later masked in the icon images.
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 48.0, size / 48.0);

    // The gradient runs vertically across the whole 48-unit square, from the lighter colour at the
    // top to the darker one at the bottom.
    QLinearGradient badge(0, 0, 0, 48);
    badge.setColorAt(0, QColor(0x3f, 0x9b, 0xe8));
    badge.setColorAt(1, QColor(0x12, 0x4f, 0x9c));
    painter.setPen(QPen(QColor(0x0c, 0x36, 0x6b), 1.5));
    painter.setBrush(badge);
    // The circle is inset by 1.5 units. The 1.5-wide outline is centred on the circle's edge, so
    // its outer edge falls at 0.75 and stays inside the square.
    painter.drawEllipse(QRectF(1.5, 1.5, 45, 45));

    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(10, 12, 21, 16), 5, 5);
    QPainterPath tail;
    tail.moveTo(14, 26);
    tail.lineTo(12, 34);
    tail.lineTo(21, 27);
    tail.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    // The rounded rectangle and the tail are merged into one outline, so the white fill covers
    // them as a single shape.
    painter.drawPath(bubble.united(tail));

    painter.setPen(QPen(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    for (int i = 0; i < 3; ++i) {
        // The radii are 3.5, 7 and 10.5, all centred at (31, 20). Qt gives angles in sixteenths of
        // a degree, so each arc starts at -50 degrees and spans 100, opening towards the right
        // around three o'clock.
        const qreal r = 3.5 + 3.5 * i;
        painter.drawArc(QRectF(31 - r, 20 - r, 2 * r, 2 * r), -50 * 16, 100 * 16);
    }
    return image;
}

// Encodes to PNG in memory. The result serves both as the logo file and as the 256-pixel icon
// entry.
QByteArray pngOf(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Writes little-endian, as the icon directory and bitmap header fields require.
void put16(QByteArray &out, quint16 v)
{
    out.append(char(v & 0xff)).append(char(v >> 8));
}

void put32(QByteArray &out, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        out.append(char((v >> (8 * i)) & 0xff));
}

// The AND mask of an icon image: one bit per pixel, set where transparent,
// rows bottom-up, each padded to four bytes.
QByteArray andMask(const QImage &image)
{
    // Rows are padded to whole 32-bit words. At width 48, (48 + 31) / 32 = 2 words, so 8 bytes per
    // row, though 48 bits need only 6. The leftmost pixel of each byte takes its most significant
    // bit.
    const int stride = ((image.width() + 31) / 32) * 4;
    QByteArray mask;
    for (int y = image.height() - 1; y >= 0; --y) {
        QByteArray row(stride, '\0');
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) < 128)
                row[x / 8] = char(row.at(x / 8) | (0x80 >> (x % 8)));
        mask.append(row);
    }
    return mask;
}

// Builds a 40-byte bitmap info header: width, doubled height, one plane, bit depth, no
// compression, then zeros except the colour count. An icon image stacks its colour rows and mask
// rows under this single header.
QByteArray dibHeader(int size, int bits, int colours)
{
    QByteArray out;
    put32(out, 40);
    put32(out, quint32(size));
    put32(out, quint32(size * 2)); // colour rows and mask rows
    put16(out, 1);
    put16(out, quint16(bits));
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, quint32(colours));
    put32(out, 0);
    return out;
}

QByteArray dib32(const QImage &image)
{
    // Passing 0 colours means the header is followed by no palette. Each row is 4 × width bytes,
    // which is always a multiple of four, so the pixel rows need no padding. Rows run bottom-up
    // with bytes in blue, green, red, alpha order.
    QByteArray out = dibHeader(image.width(), 32, 0);
    for (int y = image.height() - 1; y >= 0; --y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            out.append(char(qBlue(p))).append(char(qGreen(p))).append(char(qRed(p))).append(char(qAlpha(p)));
        }
    return out + andMask(image);
}

// A palette image; transparent pixels take colour 0 and are masked.
QByteArray dibIndexed(const QImage &image, int bits, const QVector<QRgb> &palette)
{
    // Transparent pixels are composited onto black before palette conversion. The alpha test below
    // still reads the original image, not this opaque copy.
    QImage opaque(image.size(), QImage::Format_RGB32);
    opaque.fill(Qt::black);
    QPainter(&opaque).drawImage(0, 0, image);
    // An empty palette lets Qt choose an 8-bit colour table. Otherwise pixels are mapped to the
    // given palette without error-diffusion dithering.
    const QImage indexed = palette.isEmpty()
                               ? opaque.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither)
                               : opaque.convertToFormat(QImage::Format_Indexed8, palette, Qt::ThresholdDither);
    QVector<QRgb> colours = indexed.colorTable();
    // The table is brought to exactly 16 or 256 entries. Any added entries are zero, which is
    // black, because the header declares the full count.
    colours.resize(1 << bits);

    QByteArray out = dibHeader(image.width(), bits, 1 << bits);
    for (QRgb c : colours)
        out.append(char(qBlue(c))).append(char(qGreen(c))).append(char(qRed(c))).append('\0');
    // Example: 4 bits at width 32 gives 128 bits, which is 4 words or 16 bytes per row; at width
    // 16 it gives 8 bytes.
    const int stride = ((image.width() * bits + 31) / 32) * 4;
    for (int y = image.height() - 1; y >= 0; --y) {
        QByteArray row(stride, '\0');
        for (int x = 0; x < image.width(); ++x) {
            // Pixels with alpha below 128 take index 0, matching the AND mask, which marks the
            // same pixels transparent.
            const int index = qAlpha(image.pixel(x, y)) < 128 ? 0 : indexed.pixelIndex(x, y);
            if (bits == 8)
                row[x] = char(index);
            else
                row[x / 2] = char(row.at(x / 2) | (x % 2 ? index : index << 4));
        }
        out.append(row);
    }
    return out + andMask(image);
}

QVector<QRgb> vgaPalette()
{
    return {qRgb(0, 0, 0),       qRgb(128, 0, 0),   qRgb(0, 128, 0),   qRgb(128, 128, 0),
            qRgb(0, 0, 128),     qRgb(128, 0, 128), qRgb(0, 128, 128), qRgb(192, 192, 192),
            qRgb(128, 128, 128), qRgb(255, 0, 0),   qRgb(0, 255, 0),   qRgb(255, 255, 0),
            qRgb(0, 0, 255),     qRgb(255, 0, 255), qRgb(0, 255, 255), qRgb(255, 255, 255)};
}

// One icon directory entry: the pixel size, the bit depth, and the encoded image (a bitmap with
// its mask, or PNG).
struct IconImage
{
    int size;
    int bits;
    QByteArray data;
};

// Writes the 6-byte icon directory header, then one 16-byte entry per image, then all the image
// data in the same order. With the ten images built in main, the first image starts at 6 + 16 × 10
// = 166.
QByteArray iconFile(const QVector<IconImage> &images)
{
    QByteArray out;
    put16(out, 0);
    put16(out, 1); // icon
    put16(out, quint16(images.size()));
    quint32 offset = 6 + 16 * quint32(images.size());
    for (const IconImage &image : images) {
        // Width and height are single bytes, so 256 is stored as 0.
        out.append(char(image.size >= 256 ? 0 : image.size));
        out.append(char(image.size >= 256 ? 0 : image.size));
        // Only the 4-bit images record a colour count, which is 16; the others write 0.
        out.append(char(image.bits == 4 ? 16 : 0));
        out.append('\0');
        put16(out, 1);
        put16(out, quint16(image.bits));
        put32(out, quint32(image.data.size()));
        put32(out, offset);
        offset += quint32(image.data.size());
    }
    for (const IconImage &image : images)
        out.append(image.data);
    return out;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Succeeds only when the file opens and every byte is written.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: drawimages <output dir>\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);

    QVector<IconImage> images;
    // The 4-bit entries use the fixed 16-colour palette, the 8-bit entries use tables chosen by
    // Qt, and the 32-bit entries keep full alpha. Append order becomes the directory order.
    for (int size : {16, 32})
        images.append({size, 4, dibIndexed(drawMark(size), 4, vgaPalette())});
    for (int size : {16, 32, 48})
        images.append({size, 8, dibIndexed(drawMark(size), 8, {})});
    for (int size : {16, 24, 32, 48})
        images.append({size, 32, dib32(drawMark(size))});
    // The largest size is stored as PNG instead of a bitmap.
    images.append({256, 32, pngOf(drawMark(256))});

    // Because of the &&, the icon is not written if the logo fails. A write failure exits with 1,
    // which is distinct from the usage error's 2.
    const bool ok = writeFile(dir + "/voicenest_logo.png", pngOf(drawMark(48)))
                     && writeFile(dir + "/application.ico", iconFile(images));
    return ok ? 0 : 1;
}
