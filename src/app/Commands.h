#pragma once

#include "common/Shortcuts.h"

#include <QString>

#include <optional>

// The application's commands as the outside world names them: the action arguments a user
// can bind to keys by hand (`tovrin --toggle-listening`), the stable ids the desktop's shortcut
// portal stores, and the descriptions it shows beside them.
namespace Commands {

struct Command {
    Shortcuts::Action action;
    const char *name;        // "toggle-listening"; the argument is "--" + name
    const char *description; // shown by the desktop's shortcut settings
};

inline constexpr Command table[] = {
    {Shortcuts::Action::ToggleListening, "toggle-listening", "Start or stop listening"},
    {Shortcuts::Action::AnswerNow, "answer-now", "Answer now"},
    {Shortcuts::Action::ToggleOverlay, "toggle-overlay", "Show or hide the overlay"},
    {Shortcuts::Action::Clear, "clear", "Clear the answer"},
    {Shortcuts::Action::ToggleClickThrough, "toggle-click-through", "Turn click-through on or off"},
    {Shortcuts::Action::PreviousAnswer, "previous-answer", "Show the earlier answer"},
    {Shortcuts::Action::NextAnswer, "next-answer", "Show the later answer"},
};

// Ends the running instance (nothing to do when none runs); not a shortcut of its own: Ctrl+Q in
// the settings window and the tray's Quit do the same.
inline constexpr const char *quitArgument = "--quit";

inline const Command &command(Shortcuts::Action action)
{
    for (const Command &c : table)
        if (c.action == action)
            return c;
    return table[0];
}

inline QString argument(Shortcuts::Action action)
{
    return QStringLiteral("--") + QLatin1String(command(action).name);
}

// The action an argument such as "--toggle-listening" names; exact match only.
inline std::optional<Shortcuts::Action> actionForArgument(const QString &argument)
{
    for (const Command &c : table)
        if (argument == QStringLiteral("--") + QLatin1String(c.name))
            return c.action;
    return std::nullopt;
}

} // namespace Commands
