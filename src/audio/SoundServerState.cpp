/*
 * Looks up devices by exact, case-sensitive name, first match winning.
 */
#include "audio/SoundServerState.h"

// The pointer refers into this snapshot's own list, so it must not outlive it.
const SoundServerState::Sink *SoundServerState::sink(const QString &name) const
{
    for (const Sink &s : sinks)
        if (s.name == name)
            return &s;
    return nullptr;
}

const SoundServerState::Source *SoundServerState::source(const QString &name) const
{
    for (const Source &s : sources)
        if (s.name == name)
            return &s;
    // Reached also when the list is empty.
    return nullptr;
}

