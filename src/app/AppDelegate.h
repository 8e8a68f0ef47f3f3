#pragma once

#include "desktop/tray/TrayMenu.h"
#include "common/Shortcuts.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

class AppSettings;
class QWidget;
class BackendClient;
class CaptureExclusion;
class HotKeys;
class OnboardingWindow;
class OverlayPanel;
class SessionController;
class PairingWindow;
class SettingsWindow;
class TrayIcon;
class Updater;
struct Release;

// The windowed application for its whole run: owns the overlay, the tray icon and its menu, the
// settings and onboarding windows; registers the global shortcuts, starts the update checks,
// carries out sign-out, and answers requests from later starts of the program. Main thread only.
//
// While the settings or onboarding window is open a window of ours is raised, activated and in the
// taskbar; when the last of them closes only the overlay and the tray are left.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    // One thing to tell the user: a headline, the sentences under it (plain text), and the
    // buttons to answer with, the first the default (none: just "OK"). `answered` hears the
    // chosen button's text, or an empty text when the message was closed without one.
    struct Message {
        QString title;
        QString text;
        QString details;
        QStringList buttons;
        std::function<void(const QString &button)> answered;
    };

    // Everything the delegate reaches outside itself; production and tests both come in here.
    struct Dependencies {
        SessionController *session = nullptr; // each must outlive the delegate
        AppSettings *settings = nullptr;
        BackendClient *backend = nullptr;
        HotKeys *hotKeys = nullptr; // none registers no shortcuts
        // The overlay's capture-exclusion back end, made once; unset: the desktop has none.
        std::function<std::unique_ptr<CaptureExclusion>()> makeCaptureExclusion;
        Updater *updater = nullptr; // none checks for no updates
        // Tells the user something once, without blocking: a non-modal message box in production.
        std::function<void(const Message &message)> tellUser;
        // Asks where to save the interview notes, offering `suggestedPath`, without blocking;
        // `chosen` hears the path, or nothing when the user cancelled. Production: a file dialog.
        std::function<void(const QString &suggestedPath, std::function<void(const QString &path)> chosen)>
            chooseNotesFile;
        // How long to wait for a tray to appear before making the icon anyway.
        std::chrono::milliseconds trayWait{std::chrono::seconds(20)};
    };

    // Installs the process's shared engine and the production services; once, main thread.
    static Dependencies productionDependencies(Updater &updater);
    // Production's tellUser: a non-modal message box that comes to the front, its texts plain.
    static QWidget *showMessageBox(const Message &message);
    // Production's chooseNotesFile: a save dialog above the overlay; one at a time.
    static void showNotesFileDialog(const QString &suggestedPath, std::function<void(const QString &path)> chosen);
    // The running delegate, none before launch or after it is gone.
    static AppDelegate *shared();

    explicit AppDelegate(Dependencies dependencies, QObject *parent = nullptr);
    ~AppDelegate() override;

    void start();
    // On the application's about-to-quit (quit, SIGTERM, SIGINT, session end): stops listening
    // and waits, bounded, for the last usage report to be sent.
    void aboutToQuit();

    void toggleListening();
    void answerNow();
    void toggleOverlay();
    void toggleClickThrough();
    void clear();
    void showSettings();
    // The pairing window for the user's phone; forgetting ends every phone's session.
    void showCompanion();
    void forgetPairedDevices();
    // Asks for a file and writes the session's questions, answers and transcript there as
    // Markdown; tells the user where it went, or why it could not be written.
    void saveInterviewNotes();
    void showOnboarding();
    void checkUpdates();
    void signOut();
    void quit();

    // A later start of the program handed over its arguments: one action argument
    // (`--toggle-listening`, ...) runs that action; anything else shows the application (the
    // overlay, or onboarding when not onboarded or signed out).
    void handleRequest(const QStringList &arguments);
    // What a shortcut or an action argument asks for.
    void perform(Shortcuts::Action action);

    OverlayPanel &overlay() const { return *m_overlay; }
    SettingsWindow *settingsWindow() const { return m_settingsWindow.get(); }
    PairingWindow *pairingWindow() const { return m_pairingWindow.get(); }
    OnboardingWindow *onboardingWindow() const { return m_onboardingWindow.get(); }
    TrayMenu &trayMenu() const { return *m_trayMenu; }
    TrayIcon &trayIcon() const { return *m_trayIcon; }
    // A window of ours (settings, onboarding) is open.
    bool hasOpenWindow() const;

    // What users read when the desktop has no tray, or no system-wide shortcuts.
    static QString noTrayText();
    static QString noShortcutsText();

Q_SIGNALS:
    // After sign-out's last step (onboarding shown).
    void signedOut();

private:
    void finishOnboarding();
    void finishSignOut();
    void showApplication();
    void updateMenu();
    void registerHotKeys();
    void installActions();
    void offerUpdate(const Release &release);

    Dependencies m_deps;
    std::unique_ptr<OverlayPanel> m_overlay;
    std::unique_ptr<TrayMenu> m_trayMenu;
    std::unique_ptr<TrayIcon> m_trayIcon;
    std::unique_ptr<SettingsWindow> m_settingsWindow;
    std::unique_ptr<PairingWindow> m_pairingWindow;
    std::unique_ptr<OnboardingWindow> m_onboardingWindow;
};
