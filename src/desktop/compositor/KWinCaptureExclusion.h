#pragma once

#include "desktop/compositor/CaptureExclusion.h"

#include <QDBusContext>

// KDE Plasma 6 on Wayland: a KWin script, loaded over D-Bus, marks our windows (by process id)
// with `excludeFromCapture` after testing that the property exists, and reports back over D-Bus
// to this object. The script is unloaded when this object goes. Main thread only.
class KWinCaptureExclusion final : public CaptureExclusion, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.tovrin.CaptureExclusion")

public:
    explicit KWinCaptureExclusion(Dependencies dependencies = {}, QObject *parent = nullptr);
    ~KWinCaptureExclusion() override;

    Desktop desktop() const override { return Desktop::KWin; }

public Q_SLOTS:
    // Called by the KWin script over D-Bus for each of our windows it saw; from anyone else ignored.
    Q_SCRIPTABLE void report(bool supported, bool excluded);

private:
    void start();
    void runScript(int id);

    Dependencies m_deps;
    QString m_objectPath;
    QString m_kwinOwner; // KWin's unique bus name: the only one whose reports count
    QString m_plugin;
    QString m_scriptPath;
    bool m_loaded = false;
};
