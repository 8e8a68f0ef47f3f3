#include "ui/settings/SoundDevices.h"

#include "audio/SoundServer.h"

namespace {

// The server's list is read this often while the tab is open: a copy under a lock, no server call.
constexpr int refreshMs = 500;

QVariantMap option(const QString &name, const QString &label)
{
    return {{QStringLiteral("name"), name}, {QStringLiteral("label"), label}};
}

template <typename Device>
QVariantList options(const QList<Device> &devices, const QString &defaultLabel, const QString &stored,
                     bool (*offered)(const Device &))
{
    QVariantList list{option({}, defaultLabel)};
    bool storedListed = stored.isEmpty();
    for (const Device &d : devices) {
        if (!offered(d))
            continue;
        list.append(option(d.name, d.description.isEmpty() ? d.name : d.description));
        storedListed = storedListed || d.name == stored;
    }
    if (!storedListed)
        list.append(option(stored, QStringLiteral("%1 (not connected)").arg(stored)));
    return list;
}

} // namespace

SoundDevices::SoundDevices(QObject *parent) : QObject(parent)
{
    m_timer.setInterval(refreshMs);
    connect(&m_timer, &QTimer::timeout, this, &SoundDevices::refresh);
    refresh();
}

void SoundDevices::setActive(bool active)
{
    if (active == this->active())
        return;
    if (active) {
        refresh();
        m_timer.start();
    } else {
        m_timer.stop();
    }
    Q_EMIT activeChanged();
}

void SoundDevices::refresh()
{
    SoundServerState state = SoundServer::shared()->state();
    // Only the lists matter here, not the defaults or the server's name.
    if (state.sinks == m_state.sinks && state.sources == m_state.sources)
        return;
    m_state = std::move(state);
    Q_EMIT optionsChanged();
}

QVariantList SoundDevices::outputOptions(const SoundServerState &state, const QString &stored)
{
    return options<SoundServerState::Sink>(state.sinks, QStringLiteral("Default output (follows changes)"), stored,
                                           [](const SoundServerState::Sink &s) { return !s.monitorSource.isEmpty(); });
}

QVariantList SoundDevices::inputOptions(const SoundServerState &state, const QString &stored)
{
    return options<SoundServerState::Source>(state.sources, QStringLiteral("Default input (follows changes)"),
                                             stored, [](const SoundServerState::Source &s) {
                                                 return !s.isMonitor && s.usable;
                                             });
}

QVariantList SoundDevices::outputOptions() const
{
    return outputOptions(m_state, {});
}

QVariantList SoundDevices::inputOptions() const
{
    return inputOptions(m_state, {});
}

QVariantList SoundDevices::outputsFor(const QString &stored) const
{
    return outputOptions(m_state, stored);
}

QVariantList SoundDevices::inputsFor(const QString &stored) const
{
    return inputOptions(m_state, stored);
}
