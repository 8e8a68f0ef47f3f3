#include "ui/overlay/OverlayMetrics.h"

#include <QFontInfo>
#include <QGuiApplication>

#include <algorithm>
#include <cmath>

qreal OverlayMetrics::choiceScale(const QString &textSize)
{
    if (textSize == QLatin1String("small"))
        return 0.85;
    if (textSize == QLatin1String("large"))
        return 1.2;
    if (textSize == QLatin1String("larger"))
        return 1.45;
    return 1;
}

qreal OverlayMetrics::desktopScale()
{
    const int pixels = QFontInfo(QGuiApplication::font()).pixelSize();
    return pixels > 0 ? std::clamp(pixels / qreal(Size::body), 0.75, 2.5) : 1;
}

int OverlayMetrics::scaled(int size, qreal scale)
{
    return std::max(1, int(std::lround(size * scale)));
}

OverlayMetrics::OverlayMetrics(QObject *parent) : QObject(parent), m_desktop(desktopScale())
{
    // The desktop's font can change while the overlay is up (the platform theme tells Qt).
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::fontChanged, this, &OverlayMetrics::followDesktop);
}

void OverlayMetrics::setTextSize(const QString &textSize)
{
    if (textSize == m_textSize)
        return;
    m_textSize = textSize;
    Q_EMIT changed();
}

void OverlayMetrics::followDesktop()
{
    const qreal scale = desktopScale();
    if (scale == m_desktop)
        return;
    m_desktop = scale;
    Q_EMIT changed();
}
