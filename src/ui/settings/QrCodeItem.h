#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QString>

#include <QtQml/qqmlregistration.h>

// `text` drawn as a QR code filling the item (largest whole module size that fits, centred, on
// white). Painted by the item itself, so no image loader is involved. Main thread only.
class QrCodeItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    // Whether `text` made a code (false when empty or too long for one).
    Q_PROPERTY(bool valid READ valid NOTIFY textChanged)

public:
    explicit QrCodeItem(QQuickItem *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);
    bool valid() const { return !m_code.isNull(); }

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void textChanged();

private:
    QString m_text;
    QImage m_code; // one pixel per module, quiet zone included
};
