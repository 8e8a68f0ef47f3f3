#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>

// Keeps Tovrin's windows out of screen sharing where the desktop allows it, and says the truth
// where it does not. Linux has no application-side way: each compositor decides, so there is one
// back end per compositor behind this interface, chosen once for the session by the composition
// root from detect():
//  - KDE Plasma (Wayland): KWinCaptureExclusion, a KWin script that marks our windows.
//  - Hyprland: HyprlandCaptureExclusion, `no_screen_share` through its IPC socket.
//  - niri: NiriCaptureExclusion, config-only: a ready window rule the user includes.
//  - GNOME, sway and other wlroots desktops, every X11 session: NoCaptureExclusion.
// `state` is Hidden only after the compositor confirmed it; what users are told about it is the
// overlay's business. Main thread only.
class CaptureExclusion : public QObject {
    Q_OBJECT

public:
    enum class Desktop { KWin, Hyprland, Niri, Unsupported };
    enum class State {
        Checking,     // asked the compositor, no answer yet
        Hidden,       // the compositor confirmed
        NotAvailable, // this version of the compositor cannot
        ConfigOnly,   // the user has to add a rule (niri)
        NotPossible,  // the desktop has no way at all
    };
    Q_ENUM(Desktop)
    Q_ENUM(State)

    struct Dependencies {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        QDBusConnection bus = QDBusConnection::sessionBus();
        qint64 pid = 0; // 0: this process
        // Where the niri rule and the KWin script are written.
        QString configDir;  // empty: $XDG_CONFIG_HOME/Tovrin
        QString runtimeDir; // empty: $XDG_RUNTIME_DIR (or the temporary folder)
    };

    // Which back end the session described by `environment` needs.
    static Desktop detect(const QProcessEnvironment &environment);

    ~CaptureExclusion() override;

    virtual Desktop desktop() const = 0;
    State state() const { return m_state; }
    bool hidden() const { return m_state == State::Hidden; }
    // The file of a rule the user has to include (niri), once written; empty elsewhere.
    virtual QString rulePath() const { return {}; }

    // Call when one of our windows has been mapped (Hyprland can only mark existing windows).
    virtual void windowShown() {}

Q_SIGNALS:
    void stateChanged();

protected:
    CaptureExclusion(State initial, QObject *parent);
    void setState(State state);
    // `dependencies` with the empty fields filled in for this process and user.
    static Dependencies resolved(Dependencies dependencies);

private:
    State m_state;
};
