#pragma once

#include "desktop/compositor/CaptureExclusion.h"

// niri: config-only. A ready window rule is written to the config folder; the user includes it
// from their niri config (the overlay tells them the one line). Main thread only.
class NiriCaptureExclusion final : public CaptureExclusion {
    Q_OBJECT

public:
    explicit NiriCaptureExclusion(Dependencies dependencies = {}, QObject *parent = nullptr);

    // Where the rule goes for `dependencies` (written or not).
    static QString rulePathFor(const Dependencies &dependencies);

    Desktop desktop() const override { return Desktop::Niri; }
    QString rulePath() const override { return m_rulePath; }

private:
    void writeRule(const QString &path);

    QString m_rulePath;
};
