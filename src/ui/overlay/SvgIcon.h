#pragma once

#include <QQuickPaintedItem>
#include <QSvgRenderer>
#include <QtQml/qqmlregistration.h>

// One of the overlay's SVG icons, painted at the item's size. Painted by the item itself rather
// than loaded as an Image, so no decoded copy lands in Qt Quick's process-wide image cache, whose
// textures the software renderer never frees. Main thread only.
class SvgIcon : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString source READ source WRITE setSource NOTIFY sourceChanged)

public:
    explicit SvgIcon(QQuickItem *parent = nullptr);

    QString source() const { return m_source; }
    void setSource(const QString &source);
    void paint(QPainter *painter) override;

Q_SIGNALS:
    void sourceChanged();

private:
    QString m_source;
    QSvgRenderer m_renderer;
};
