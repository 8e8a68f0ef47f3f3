#pragma once

#include "ui/common/QmlWindow.h"

class AppSettings;
class BackendClient;
class SessionController;

// "Tovrin Settings": the settings view (SettingsView.qml) in a titled, closable, fixed-size
// 520 x 560 window. Made once by the delegate and reused. Main thread only; the engine objects
// must outlive it.
class SettingsWindow : public QmlWindow {
    Q_OBJECT

public:
    SettingsWindow(SessionController &session, AppSettings &settings, BackendClient &backend,
                   QObject *parent = nullptr);
};
