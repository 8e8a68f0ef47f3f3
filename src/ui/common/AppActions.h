#pragma once

#include <QObject>
#include <QQmlEngine>

#include <functional>

// What the windows ask of the running application (its delegate): the overlay's click-through
// and settings buttons, the settings window's overlay, phone and sign-out calls. The delegate sets the
// callbacks at launch, holding itself weakly; before that, or in a test without a delegate, an
// unset callback does nothing. QML sees it as the singleton `AppActions`. Main thread only; the
// instance lives for the whole process.
class AppActions : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    static AppActions &shared();
    // QML's singleton is this same instance, kept by C++.
    static AppActions *create(QQmlEngine *, QJSEngine *)
    {
        QJSEngine::setObjectOwnership(&shared(), QJSEngine::CppOwnership);
        return &shared();
    }

    std::function<void()> onToggleClickThrough;
    std::function<void()> onShowSettings;
    std::function<void()> onShowOverlay; // to the front, without activating
    std::function<void()> onHideOverlay;
    std::function<void()> onApplyOverlaySettings;
    std::function<void()> onSignOut;
    std::function<void()> onSignIn;
    std::function<void()> onShowCompanion;        // the pairing window
    std::function<void()> onForgetPairedDevices; // ends every phone's session
    std::function<void()> onSaveInterviewNotes;  // asks for a file, writes the notes

    Q_INVOKABLE void toggleClickThrough() { call(onToggleClickThrough); }
    Q_INVOKABLE void showSettings() { call(onShowSettings); }
    Q_INVOKABLE void showOverlay() { call(onShowOverlay); }
    Q_INVOKABLE void hideOverlay() { call(onHideOverlay); }
    Q_INVOKABLE void applyOverlaySettings() { call(onApplyOverlaySettings); }
    Q_INVOKABLE void signOut() { call(onSignOut); }
    Q_INVOKABLE void signIn() { call(onSignIn); }
    Q_INVOKABLE void showCompanion() { call(onShowCompanion); }
    Q_INVOKABLE void forgetPairedDevices() { call(onForgetPairedDevices); }
    Q_INVOKABLE void saveInterviewNotes() { call(onSaveInterviewNotes); }

private:
    AppActions() = default; // QML builds a singleton it can construct itself, so only shared() may

    static void call(const std::function<void()> &callback)
    {
        if (callback)
            callback();
    }
};
