#pragma once

#include <QUrl>
#include <QVariantMap>

class QQmlEngine;
class QQuickWindow;

// The one QML engine of the process, shared by every window so the QML runtime, its type
// registrations and its caches are paid for once. Created on first use, after the QGuiApplication;
// main thread only; lives until the application object goes.
//
// QML sees the engine's types in the module "Tovrin 1.0": SessionController, AppSettings and
// BackendClient (uncreatable; windows receive their instances as initial properties, so tests can
// hand in their own), and the singleton AppActions.
namespace UiEngine {

QQmlEngine &shared();

// Loads `qml` (a Window at its root) with `initialProperties` set before its bindings first run.
// Returns null, with the QML errors on standard error, when the file does not load: a programming
// error in a resource compiled into the binary, never a user-visible condition.
QQuickWindow *createWindow(const QUrl &qml, const QVariantMap &initialProperties = {});

} // namespace UiEngine
