#pragma once

#include <QString>

// The global shortcuts and the one place their user-facing names come from. Menus,
// tooltips, notices and the ready step all read them here.
namespace Shortcuts {

enum class Action { ToggleListening, AnswerNow, ToggleOverlay, Clear, ToggleClickThrough, PreviousAnswer, NextAnswer };

struct Shortcut {
    Action action;
    const char *key;   // X11 keysym name
    const char *label; // shown to users
};

inline constexpr Shortcut table[] = {
    {Action::ToggleListening, "s", "Ctrl+Alt+S"},
    {Action::AnswerNow, "Return", "Ctrl+Alt+Return"},
    {Action::ToggleOverlay, "space", "Ctrl+Alt+Space"},
    {Action::Clear, "k", "Ctrl+Alt+K"},
    {Action::ToggleClickThrough, "x", "Ctrl+Alt+X"},
    // The overlay never takes the keyboard focus: these are the keyboard's way through its answers.
    {Action::PreviousAnswer, "Page_Up", "Ctrl+Alt+PgUp"},
    {Action::NextAnswer, "Page_Down", "Ctrl+Alt+PgDown"},
};

inline QString label(Action action)
{
    for (const Shortcut &s : table)
        if (s.action == action)
            return QString::fromLatin1(s.label);
    return {};
}

} // namespace Shortcuts
