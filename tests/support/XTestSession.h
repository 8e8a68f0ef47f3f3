#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// The X server of scripts/test-env.sh for tests that need a real one: call useTestDisplay() in
// main() before the QGuiApplication exists; it points DISPLAY at it and selects xcb.
namespace XTestSession {

// False (and nothing changed) when the test runs outside the test environment.
bool useTestDisplay();

// Runs xdotool with `args`; true on exit status 0.
bool xdotool(const QStringList &args);

// Another X client that holds the input focus: a plain xev window, activated through the
// window manager. Gone with the object.
class FocusHolder {
public:
    explicit FocusHolder(const QString &title = QStringLiteral("tovrin-focus-holder"));
    ~FocusHolder();
    // Started, mapped and focused.
    bool isFocused() const;

private:
    QProcess m_process;
    QString m_title;
};

} // namespace XTestSession
