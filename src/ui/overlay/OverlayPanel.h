#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QTimer>

#include <memory>
#include <optional>

class AppSettings;
class X11OverlayStacking;
class CaptureExclusion;
class AnswerHistory;
class CaptureStatus;
class SessionController;

// The floating overlay window: on top, on every desktop, never taking the focus, movable by its
// background and resizable from its edges, its opacity and click-through from the settings, its
// frame remembered under "TovrinOverlay" in the settings file. Its content is OverlayView.qml
// bound to `session` and `settings`. Created once by the application's delegate, not shown by
// construction. Main thread only; `session` and `settings` must outlive it.
class OverlayPanel : public QObject {
    Q_OBJECT

public:
    static constexpr QSize defaultSize{440, 520};
    static constexpr QSize minimumSize{320, 260};
    static constexpr int margin = 20; // from the right and top edges of the screen's available area

    // `capture` is the session's capture-exclusion back end, made before the first show so KWin's
    // script is in place when the window maps.
    OverlayPanel(SessionController &session, AppSettings &settings, std::unique_ptr<CaptureExclusion> capture,
                 QObject *parent = nullptr);
    ~OverlayPanel() override;

    // Opacity from `overlayOpacity` for the whole window, click-through from `clickThrough`.
    void applySettings();
    // Shows without activating when hidden, else hides.
    void toggleVisible();
    // Brings the panel to the front without activating the application.
    void showWithoutActivating();
    void hide();
    bool isVisible() const;

    QQuickWindow *window() const { return m_window; }
    CaptureStatus &captureStatus() const { return *m_capture; }
    // Which answer the view shows; the earlier and later answer shortcuts move it.
    AnswerHistory &answerHistory() const { return *m_history; }

    // Where a saved frame goes: kept while a usable part of it is on some screen, else moved to
    // the first position on the primary screen. Without a saved frame, the first position.
    static QRect placement(const std::optional<QRect> &saved, const QList<QRect> &screens, const QRect &primary);

Q_SIGNALS:
    void visibleChanged(bool visible);

private:
    void saveFrame();
    void updateBlur();

    AppSettings &m_settings;
    std::unique_ptr<CaptureStatus> m_capture;
    std::unique_ptr<AnswerHistory> m_history;
    QPointer<QQuickWindow> m_window;
    QTimer m_saveFrame;
    std::unique_ptr<X11OverlayStacking> m_stacking;
    bool m_shownOnce = false;
    bool m_blur = false;
};
