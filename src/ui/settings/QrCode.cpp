#include "ui/settings/QrCode.h"

#include <qrencode.h>

#include <memory>

QImage QrCode::image(const QByteArray &text, int scale)
{
    // Medium error correction: a phone camera reads it off a screen at an angle.
    const std::unique_ptr<QRcode, void (*)(QRcode *)> code(
        QRcode_encodeString8bit(text.constData(), 0, QR_ECLEVEL_M), &QRcode_free);
    if (!code || scale < 1)
        return {};
    constexpr int quiet = 4;
    const int side = (code->width + 2 * quiet) * scale;
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            if (!(code->data[y * code->width + x] & 1)) // bit 0: a dark module
                continue;
            for (int dy = 0; dy < scale; ++dy) {
                uchar *row = image.scanLine((y + quiet) * scale + dy);
                std::fill_n(row + (x + quiet) * scale, scale, uchar(0));
            }
        }
    }
    return image;
}
