#pragma once

#include "ui/common/QmlWindow.h"

class AppSettings;
class BackendClient;
class SessionController;
class Updater;

// "Tovrin Settings": the settings view (SettingsView.qml) in a titled, closable, fixed-size
// 520 x 560 window. Made once by the delegate and reused. Main thread only; the engine objects
// must outlive it.
class SettingsWindow : public QmlWindow {
    Q_OBJECT

public:
    // `updater` may be none: "Check for Updates" then does nothing.
    SettingsWindow(SessionController &session, AppSettings &settings, BackendClient &backend, Updater *updater,
                   QObject *parent = nullptr);
};
