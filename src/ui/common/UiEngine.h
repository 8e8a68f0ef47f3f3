#pragma once

#include <QUrl>
#include <QVariantMap>

class QQmlEngine;
class QQuickWindow;

// The one QML engine of the process, shared by every window so the QML runtime, its type
// registrations and its caches are paid for once. Created on first use, after the QGuiApplication;
// main thread only; lives until the application object goes.
//
// Each UI folder is a QML module: "Tovrin" (ui/common: the engine's types, the singleton
// AppActions and the shared components), "Tovrin.Overlay", "Tovrin.Settings", "Tovrin.Onboarding";
// a window's file is qrc:/qt/qml/<the URI as a path>/<Name>.qml.
namespace UiEngine {

QQmlEngine &shared();

// Loads `qml` (a Window at its root) with `initialProperties` set before its bindings first run.
// Returns null, with the QML errors on standard error, when the file does not load: a programming
// error in a resource compiled into the binary, never a user-visible condition.
QQuickWindow *createWindow(const QUrl &qml, const QVariantMap &initialProperties = {});

} // namespace UiEngine
