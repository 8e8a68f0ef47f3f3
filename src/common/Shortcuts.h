#pragma once

#include <QString>

// The five global shortcuts and the one place their user-facing names come from. Menus,
// tooltips, notices and the ready step all read them here.
namespace Shortcuts {

enum class Action { ToggleListening, AnswerNow, ToggleOverlay, Clear, ToggleClickThrough };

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
};

inline QString label(Action action)
{
    for (const Shortcut &s : table)
        if (s.action == action)
            return QString::fromLatin1(s.label);
    return {};
}

} // namespace Shortcuts
