#pragma once

#include "desktop/compositor/CaptureExclusion.h"

#include <QByteArray>

#include <functional>

// Hyprland: `no_screen_share` (`noscreenshare` before 0.53) is set on our windows through its IPC
// socket, one request per connection, once they are mapped; versions before 0.50 cannot. Window
// addresses from Hyprland are checked before they go into a command. Main thread only.
class HyprlandCaptureExclusion final : public CaptureExclusion {
    Q_OBJECT

public:
    explicit HyprlandCaptureExclusion(Dependencies dependencies = {}, QObject *parent = nullptr);
    ~HyprlandCaptureExclusion() override;

    // Where the IPC socket of the session `dependencies` describe is (it may not exist).
    static QString socketPath(const Dependencies &dependencies);

    Desktop desktop() const override { return Desktop::Hyprland; }
    void windowShown() override;

private:
    void ask(const QByteArray &command, std::function<void(const QByteArray &reply)> done);
    void markWindows();

    Dependencies m_deps;
    QString m_socket;
    QString m_property; // empty until the version is known
    bool m_windowShown = false;
    bool m_marked = false;
    int m_lookups = 0;
};
