#pragma once

#include "ui/overlay/CaptureExclusion.h"

#include <QQmlEngine>

// Capture exclusion as a QML type of "Tovrin.Overlay"; the overlay panel hands in its instance.
struct CaptureExclusionForeign {
    Q_GADGET
    QML_FOREIGN(CaptureExclusion)
    QML_NAMED_ELEMENT(CaptureExclusion)
    QML_UNCREATABLE("made by the overlay panel")
};
