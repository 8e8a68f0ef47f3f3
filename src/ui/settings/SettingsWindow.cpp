#include "ui/settings/SettingsWindow.h"

#include "backend/BackendClient.h"
#include "session/AppSettings.h"
#include "session/SessionController.h"

SettingsWindow::SettingsWindow(SessionController &session, AppSettings &settings, BackendClient &backend,
                               QObject *parent)
    : QmlWindow(QUrl(QStringLiteral("qrc:/tovrin/settings/qml/SettingsView.qml")),
                {{QStringLiteral("session"), QVariant::fromValue(&session)},
                 {QStringLiteral("settings"), QVariant::fromValue(&settings)},
                 {QStringLiteral("backend"), QVariant::fromValue(&backend)}},
                parent)
{
}
