#include "ui/overlay/SvgIcon.h"

#include <QPainter>

SvgIcon::SvgIcon(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void SvgIcon::setSource(const QString &source)
{
    if (source == m_source)
        return;
    m_source = source;
    // "qrc:/x" is a URL; the renderer reads the resource path ":/x".
    m_renderer.load(source.startsWith(QLatin1String("qrc:")) ? source.mid(3) : source);
    update();
    Q_EMIT sourceChanged();
}

void SvgIcon::paint(QPainter *painter)
{
    if (m_renderer.isValid())
        m_renderer.render(painter, QRectF(QPointF(0, 0), size()));
}
