// Helper of scripts/screenshot.sh.
//
//   screenshot banner <out.jpg>   draws a 468 by 60 demonstration banner
//   screenshot grab <out.png>     grabs the X screen ($DISPLAY) and keeps the
//                                 part that differs from the background,
//                                 that is the window (Xvfb has no frames)

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstring>

namespace {

// Draws a fixed banner: a horizontal gradient across the full 468-pixel width, a bold 22-pixel
// title row and a 13-pixel tagline row, saved as JPEG; returns 0 on success and 1 if saving fails.
int drawBanner(const QString &path)
{
    QImage image(468, 60, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient background(0, 0, 468, 0);
    background.setColorAt(0, QColor(0x12, 0x4f, 0x9c));
    background.setColorAt(1, QColor(0x3f, 0x9b, 0xe8));
    painter.fillRect(image.rect(), background);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    font.setPixelSize(22);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(QRect(16, 0, 440, 36), Qt::AlignVCenter, QStringLiteral("Voicenest 3"));
    font.setPixelSize(13);
    font.setBold(false);
    painter.setFont(font);
    painter.drawText(QRect(16, 32, 440, 24), Qt::AlignVCenter,
                     QStringLiteral("Clearer voices, lower latency. Find out more."));
    // Painting ends before the save so no painter is still active on the image.
    painter.end();
    return image.save(path, "JPG") ? 0 : 1;
}

int grabWindow(const QString &path)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return 1;
    const QImage shot = screen->grabWindow(0).toImage();
    // The top-left pixel is taken as the background colour, so the window must not cover that
    // corner.
    const QRgb background = shot.pixel(0, 0);
    QRect window;
    // Unites a 1 by 1 rectangle for each differing pixel into their bounding box; e.g. differing
    // pixels spanning x 100 to 399 and y 50 to 249 give QRect(100, 50, 300, 200).
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (shot.pixel(x, y) != background)
                window |= QRect(x, y, 1, 1);
    // A screen of one colour leaves the rectangle empty, and the grab fails with 1.
    if (window.isEmpty())
        return 1;
    return shot.copy(window).save(path, "PNG") ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "banner") == 0)
        return drawBanner(QString::fromLocal8Bit(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "grab") == 0)
        return grabWindow(QString::fromLocal8Bit(argv[2]));
    std::fprintf(stderr, "usage: screenshot banner <out.jpg> | grab <out.png>\n");
    return 2;
}
