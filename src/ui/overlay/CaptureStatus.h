#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

class CaptureExclusion;

// What the overlay tells about screen sharing, over the session's capture-exclusion back end: the
// header indicator's tooltip, and the explanation shown once where hiding is not possible, until
// the user dismisses it (remembered in the settings file). Main thread only.
class CaptureStatus : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the overlay panel")
    Q_PROPERTY(bool hidden READ hidden NOTIFY changed)
    // The header indicator's tooltip.
    Q_PROPERTY(QString indicatorText READ indicatorText NOTIFY changed)
    Q_PROPERTY(bool noticeVisible READ noticeVisible NOTIFY changed)
    Q_PROPERTY(QString noticeText READ noticeText NOTIFY changed)

public:
    explicit CaptureStatus(std::unique_ptr<CaptureExclusion> exclusion, QObject *parent = nullptr);
    ~CaptureStatus() override;

    CaptureExclusion &exclusion() const { return *m_exclusion; }
    bool hidden() const;
    QString indicatorText() const;
    bool noticeVisible() const;
    QString noticeText() const;

    // Call when the overlay is shown: from then on the one-time notice may show.
    void overlayShown();
    Q_INVOKABLE void dismissNotice();

    static const QString hiddenText;
    static const QString visibleText;
    static const QString settingsKey; // "the notice was dismissed", in the settings file

Q_SIGNALS:
    void changed();

private:
    std::unique_ptr<CaptureExclusion> m_exclusion;
    bool m_overlayShown = false;
    bool m_dismissed = false;
};
