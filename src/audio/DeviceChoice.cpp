#include "audio/DeviceChoice.h"

namespace {

// The source an output's audio is recorded from, when it can be.
std::optional<QString> monitorOf(const SoundServerState &state, const QString &sinkName)
{
    const SoundServerState::Sink *sink = sinkName.isEmpty() ? nullptr : state.sink(sinkName);
    if (!sink || sink->monitorSource.isEmpty())
        return std::nullopt;
    const SoundServerState::Source *monitor = state.source(sink->monitorSource);
    if (!monitor || !monitor->usable)
        return std::nullopt;
    return monitor->name;
}

// When no input device exists the server makes a sink's monitor the default source; that would
// hand the interviewer's audio over as the user's voice.
std::optional<QString> input(const SoundServerState &state, const QString &sourceName)
{
    const SoundServerState::Source *source = sourceName.isEmpty() ? nullptr : state.source(sourceName);
    if (!source || source->isMonitor || !source->usable)
        return std::nullopt;
    return source->name;
}

} // namespace

std::optional<DeviceChoice::Choice> DeviceChoice::choose(const SoundServerState &state, Purpose purpose,
                                                         const QString &chosen)
{
    if (!state.connected)
        return std::nullopt;
    const auto pick = [&](const QString &name) {
        return purpose == Purpose::Microphone ? input(state, name) : monitorOf(state, name);
    };
    if (!chosen.isEmpty())
        if (auto named = pick(chosen))
            return Choice{*named, false};
    const QString fallback = purpose == Purpose::Microphone ? state.defaultSource : state.defaultSink;
    if (auto standard = pick(fallback))
        return Choice{*standard, !chosen.isEmpty()};
    return std::nullopt;
}
