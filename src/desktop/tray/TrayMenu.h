#pragma once

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

class QAction;
class QMenu;

// The tray icon's menu. Over a StatusNotifierItem's D-Bus menu the platform's "about to show"
// comes late or not at all, so the titles are kept current on every state change instead of
// being rebuilt when it opens. Actions are made once and reused; the menu is never cleared, so
// an open menu never loses its items. Main thread only.
class TrayMenu : public QObject {
    Q_OBJECT

public:
    struct State {
        bool listening = false;
        bool overlayVisible = false;
        bool signedIn = false;
        bool answersToPhone = false; // answers show on the phone only
    };

    struct Handlers {
        std::function<void()> toggleListening, answerNow, toggleOverlay, showCompanion, saveNotes, showSettings,
            checkUpdates, signOut, signIn, quit;
    };

    explicit TrayMenu(Handlers handlers, QObject *parent = nullptr);
    ~TrayMenu() override;

    QMenu *menu() const { return m_menu.get(); }
    const State &state() const { return m_state; }
    void update(const State &state);

    // The rows for `state`, top to bottom; an empty string is a separator.
    static QStringList titles(const State &state);
    // The tray icon's tooltip for `state`.
    static QString toolTip(const State &state);

private:
    Handlers m_handlers;
    State m_state;
    std::unique_ptr<QMenu> m_menu;
    QAction *m_listening = nullptr;
    QAction *m_overlay = nullptr;
    QAction *m_account = nullptr;
};
