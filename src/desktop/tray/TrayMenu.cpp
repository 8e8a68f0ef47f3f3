#include "desktop/tray/TrayMenu.h"

#include "common/Shortcuts.h"

#include <QAction>
#include <QMenu>

namespace {

// Hot keys are shown in the titles, four spaces after the text.
QString withShortcut(const char *text, Shortcuts::Action action)
{
    return QString::fromUtf8(text) + QStringLiteral("    ") + Shortcuts::label(action);
}

QString listeningTitle(const TrayMenu::State &s)
{
    if (s.listening && s.answersToPhone)
        return withShortcut("Stop Listening (answers on your phone)", Shortcuts::Action::ToggleListening);
    return withShortcut(s.listening ? "Stop Listening" : "Start Listening", Shortcuts::Action::ToggleListening);
}

QString overlayTitle(const TrayMenu::State &s)
{
    return withShortcut(s.overlayVisible ? "Hide Overlay" : "Show Overlay", Shortcuts::Action::ToggleOverlay);
}

QString accountTitle(const TrayMenu::State &s)
{
    return s.signedIn ? QStringLiteral("Sign Out") : QStringLiteral("Sign In…");
}

void run(const std::function<void()> &handler)
{
    if (handler)
        handler();
}

} // namespace

QStringList TrayMenu::titles(const State &s)
{
    return {listeningTitle(s),
            withShortcut("Answer Now", Shortcuts::Action::AnswerNow),
            overlayTitle(s),
            QStringLiteral("Show Answers on Your Phone…"),
            QStringLiteral("Save Interview Notes…"),
            QString(),
            QStringLiteral("Settings…"),
            QStringLiteral("Check for Updates…"),
            accountTitle(s),
            QString(),
            QStringLiteral("Quit Tovrin")};
}

QString TrayMenu::toolTip(const State &s)
{
    if (!s.listening)
        return QStringLiteral("Tovrin");
    return s.answersToPhone ? QStringLiteral("Tovrin is listening: answers go to your phone")
                            : QStringLiteral("Tovrin is listening");
}

TrayMenu::TrayMenu(Handlers handlers, QObject *parent)
    : QObject(parent), m_handlers(std::move(handlers)), m_menu(std::make_unique<QMenu>())
{
    const QStringList rows = titles(m_state);
    m_listening = m_menu->addAction(rows[0], this, [this] { run(m_handlers.toggleListening); });
    m_menu->addAction(rows[1], this, [this] { run(m_handlers.answerNow); });
    m_overlay = m_menu->addAction(rows[2], this, [this] { run(m_handlers.toggleOverlay); });
    m_menu->addAction(rows[3], this, [this] { run(m_handlers.showCompanion); });
    m_menu->addAction(rows[4], this, [this] { run(m_handlers.saveNotes); });
    m_menu->addSeparator();
    m_menu->addAction(rows[6], this, [this] { run(m_handlers.showSettings); });
    m_menu->addAction(rows[7], this, [this] { run(m_handlers.checkUpdates); });
    // What the row does follows its title: both come from the state last shown.
    m_account =
        m_menu->addAction(rows[8], this, [this] { run(m_state.signedIn ? m_handlers.signOut : m_handlers.signIn); });
    m_menu->addSeparator();
    m_menu->addAction(rows[10], this, [this] { run(m_handlers.quit); });
}

TrayMenu::~TrayMenu() = default;

void TrayMenu::update(const State &state)
{
    m_state = state;
    // setText only notifies (and the D-Bus menu only re-sends) when the text really changes.
    m_listening->setText(listeningTitle(state));
    m_overlay->setText(overlayTitle(state));
    m_account->setText(accountTitle(state));
}
