#pragma once

#include "ui/common/QmlWindow.h"

#include <functional>

class AppSettings;
class BackendClient;

// "Tovrin": the first-run flow (OnboardingView.qml) in a window 560 px wide, as tall as its step. The delegate makes it
// when onboarding is needed and releases it after `onFinish`; closing it only hides it, so the
// flow resumes where it was left. Main thread only; the engine objects must outlive it.
class OnboardingWindow : public QmlWindow {
    Q_OBJECT

public:
    OnboardingWindow(AppSettings &settings, BackendClient &backend, std::function<void()> onFinish,
                     QObject *parent = nullptr);

    // Called by the view when the user leaves the last step.
    Q_INVOKABLE void finish();

    // Whether the desktop confirmed that Tovrin's windows are hidden from screen capture: only
    // then does the welcome promise that no one else sees the overlay.
    void setHiddenFromCapture(bool hidden);

private:
    std::function<void()> m_onFinish;
};
