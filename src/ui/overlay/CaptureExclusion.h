#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>

#include <functional>
#include <memory>

class QDBusPendingCallWatcher;
class QLocalSocket;

// Keeps Tovrin's windows out of screen sharing where the desktop allows it, and says the truth
// where it does not. Linux has no application-side way: each compositor decides.
//  - KDE Plasma (Wayland): a KWin script, loaded over D-Bus, marks our windows (by process id)
//    with `excludeFromCapture` after testing that the property exists, and reports back over D-Bus.
//    It is unloaded when this object goes.
//  - Hyprland: `no_screen_share` is set on our windows through its IPC socket once they are mapped.
//  - niri: config-only; a ready window rule is written and the user is told the one line to add.
//  - GNOME, sway and other wlroots desktops, every X11 session: not possible.
// `hidden` is true only after the compositor confirmed it. Main thread only.
class CaptureExclusion : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.tovrin.CaptureExclusion")
    Q_PROPERTY(bool hidden READ hidden NOTIFY changed)
    // The header indicator's tooltip.
    Q_PROPERTY(QString indicatorText READ indicatorText NOTIFY changed)
    // The explanation shown once where hiding is not possible, until the user dismisses it.
    Q_PROPERTY(bool noticeVisible READ noticeVisible NOTIFY changed)
    Q_PROPERTY(QString noticeText READ noticeText NOTIFY changed)

public:
    enum class Desktop { KWin, Hyprland, Niri, Unsupported };
    enum class State {
        Checking,     // asked the compositor, no answer yet
        Hidden,       // the compositor confirmed
        NotAvailable, // this version of the compositor cannot
        ConfigOnly,   // the user has to add a rule (niri)
        NotPossible,  // the desktop has no way at all
    };

    struct Dependencies {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        QDBusConnection bus = QDBusConnection::sessionBus();
        qint64 pid = 0; // 0: this process
        // Where the niri rule and the KWin script are written.
        QString configDir;  // empty: $XDG_CONFIG_HOME/Tovrin
        QString runtimeDir; // empty: $XDG_RUNTIME_DIR (or the temporary folder)
    };

    static Desktop detect(const QProcessEnvironment &environment);

    // The desktop of this session, on the session bus.
    explicit CaptureExclusion(QObject *parent = nullptr);
    explicit CaptureExclusion(Dependencies dependencies, QObject *parent = nullptr);
    ~CaptureExclusion() override;

    Desktop desktop() const { return m_desktop; }
    State state() const { return m_state; }
    bool hidden() const { return m_state == State::Hidden; }
    QString indicatorText() const;
    bool noticeVisible() const;
    QString noticeText() const;
    // The niri rule's file, once written.
    QString niriRulePath() const { return m_niriRulePath; }

    // Call when one of our windows has been mapped (Hyprland can only mark existing windows).
    void windowShown();
    // Call when the overlay is shown: from then on the one-time notice may show.
    void overlayShown();
    Q_INVOKABLE void dismissNotice();

    static const QString hiddenText;
    static const QString visibleText;
    static const QString settingsKey; // "the notice was dismissed", in the settings file

public Q_SLOTS:
    // Called by the KWin script over D-Bus for each of our windows it saw; from anyone else ignored.
    Q_SCRIPTABLE void report(bool supported, bool excluded);

Q_SIGNALS:
    void changed();

private:
    void setState(State state);
    void startKWin();
    void runKWinScript(int id);
    void askHyprland(const QByteArray &command, std::function<void(const QByteArray &reply)> done);
    void markHyprlandWindows();
    void writeNiriRule();

    Dependencies m_deps;
    Desktop m_desktop;
    State m_state = State::NotPossible;
    bool m_overlayShown = false;
    bool m_dismissed = false;
    QString m_objectPath;
    QString m_kwinOwner; // KWin's unique bus name: the only one whose reports count
    QString m_kwinPlugin;
    QString m_kwinScriptPath;
    bool m_kwinLoaded = false;
    QString m_hyprlandSocket;
    QString m_hyprlandProperty; // empty until the version is known
    bool m_hyprlandMarked = false;
    int m_hyprlandLookups = 0;
    QString m_niriRulePath;
};
