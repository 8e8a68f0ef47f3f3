#pragma once

#include "update/Updater.h"

#include <QQmlEngine>

// The updater as a QML type of "Tovrin.Settings"; the window receives the instance.
struct UpdaterForeign {
    Q_GADGET
    QML_FOREIGN(Updater)
    QML_NAMED_ELEMENT(Updater)
    QML_UNCREATABLE("handed in by the application")
};
