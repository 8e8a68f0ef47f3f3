#pragma once

#include "audio/SoundServerState.h"

#include <QObject>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

// The Behaviour tab's device lists, from the sound server. Each option is a map with "name" (the
// sound server's name, what the setting stores; empty for the default, which follows the
// desktop's choice) and "label" (what the list shows). While `active`, the lists follow devices
// plugged in and out. Main thread only.
class SoundDevices : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
    Q_PROPERTY(QVariantList outputOptions READ outputOptions NOTIFY optionsChanged)
    Q_PROPERTY(QVariantList inputOptions READ inputOptions NOTIFY optionsChanged)

public:
    explicit SoundDevices(QObject *parent = nullptr);

    bool active() const { return m_timer.isActive(); }
    void setActive(bool active);
    QVariantList outputOptions() const;
    QVariantList inputOptions() const;

    // Options for a stored choice; one that isn't plugged in is listed as such, so the list can
    // show it. Pure.
    static QVariantList outputOptions(const SoundServerState &state, const QString &stored);
    static QVariantList inputOptions(const SoundServerState &state, const QString &stored);

    // The lists as shown with `stored` chosen (called by the view with the setting's value).
    Q_INVOKABLE QVariantList outputsFor(const QString &stored) const;
    Q_INVOKABLE QVariantList inputsFor(const QString &stored) const;

Q_SIGNALS:
    void activeChanged();
    void optionsChanged();

private:
    void refresh();

    QTimer m_timer;
    SoundServerState m_state;
};
