#pragma once

#include <QByteArray>
#include <QImage>

// QR codes (libqrencode): pure, any thread.
namespace QrCode {

// `text` as a QR code, black modules on white with the standard four-module quiet zone, each
// module `scale` pixels square; a null image when the text does not fit in a code.
QImage image(const QByteArray &text, int scale = 8);

} // namespace QrCode
