#pragma once

#include "backend/BackendClient.h"
#include "session/AppSettings.h"
#include "session/SessionController.h"

#include <QQmlEngine>

// The engine's objects as QML types of the module "Tovrin", for property types and enums. QML
// never makes them: windows receive their instances as initial properties, so tests can hand in
// their own.
struct SessionControllerForeign {
    Q_GADGET
    QML_FOREIGN(SessionController)
    QML_NAMED_ELEMENT(SessionController)
    QML_UNCREATABLE("handed in by the application")
};

struct AppSettingsForeign {
    Q_GADGET
    QML_FOREIGN(AppSettings)
    QML_NAMED_ELEMENT(AppSettings)
    QML_UNCREATABLE("handed in by the application")
};

struct BackendClientForeign {
    Q_GADGET
    QML_FOREIGN(BackendClient)
    QML_NAMED_ELEMENT(BackendClient)
    QML_UNCREATABLE("handed in by the application")
};
