#include "ui/settings/QrCodeItem.h"

#include "ui/settings/QrCode.h"

#include <QPainter>

QrCodeItem::QrCodeItem(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(false);
}

void QrCodeItem::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    m_code = text.isEmpty() ? QImage() : QrCode::image(text.toUtf8(), 1);
    update();
    Q_EMIT textChanged();
}

void QrCodeItem::paint(QPainter *painter)
{
    painter->fillRect(QRectF(0, 0, width(), height()), Qt::white);
    if (m_code.isNull())
        return;
    const int side = m_code.width();
    const int scale = int(std::min(width(), height())) / side;
    if (scale < 1)
        return;
    const QRect target((int(width()) - side * scale) / 2, (int(height()) - side * scale) / 2, side * scale,
                       side * scale);
    painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter->drawImage(target, m_code);
}
