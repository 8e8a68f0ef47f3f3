#include "ui/settings/SettingsWindow.h"

#include "backend/BackendClient.h"
#include "backend/Config.h"
#include "session/AppSettings.h"
#include "session/SessionController.h"
#include "desktop/x11/X11Window.h"
#include "ui/common/QmlModule.h"
#include "update/Updater.h"

TOVRIN_USE_QML_MODULE(Tovrin_Settings);

namespace {

QUrl viewUrl()
{
    return QUrl(QStringLiteral("qrc:/qt/qml/Tovrin/Settings/SettingsView.qml"));
}

} // namespace

SettingsWindow::SettingsWindow(SessionController &session, AppSettings &settings, BackendClient &backend,
                               Updater *updater, QObject *parent)
    : QmlWindow(viewUrl(),
                {{QStringLiteral("session"), QVariant::fromValue(&session)},
                 {QStringLiteral("settings"), QVariant::fromValue(&settings)},
                 {QStringLiteral("backend"), QVariant::fromValue(&backend)},
                 {QStringLiteral("updater"), QVariant::fromValue(updater)},
                 {QStringLiteral("appVersion"), Config::appVersion()},
                 {QStringLiteral("composited"), !X11Window::isAvailable() || X11Window::hasCompositor()}},
                parent)
{
}
