#include "ui/settings/SettingsWindow.h"

#include "backend/BackendClient.h"
#include "backend/Config.h"
#include "session/AppSettings.h"
#include "session/SessionController.h"
#include "ui/settings/AccountLoader.h"
#include "ui/settings/GraphemeCounter.h"
#include "update/Updater.h"

#include <QQmlEngine>

namespace {

QUrl viewUrl()
{
    static const bool registered = [] {
        qmlRegisterType<AccountLoader>("Tovrin.Settings", 1, 0, "AccountLoader");
        qmlRegisterSingletonType<GraphemeCounter>("Tovrin.Settings", 1, 0, "GraphemeCounter",
                                                  [](QQmlEngine *, QJSEngine *) { return new GraphemeCounter; });
        qmlRegisterUncreatableType<Updater>("Tovrin.Settings", 1, 0, "Updater", QStringLiteral("handed in"));
        return true;
    }();
    Q_UNUSED(registered);
    return QUrl(QStringLiteral("qrc:/tovrin/settings/qml/SettingsView.qml"));
}

} // namespace

SettingsWindow::SettingsWindow(SessionController &session, AppSettings &settings, BackendClient &backend,
                               Updater *updater, QObject *parent)
    : QmlWindow(viewUrl(),
                {{QStringLiteral("session"), QVariant::fromValue(&session)},
                 {QStringLiteral("settings"), QVariant::fromValue(&settings)},
                 {QStringLiteral("backend"), QVariant::fromValue(&backend)},
                 {QStringLiteral("updater"), QVariant::fromValue(updater)},
                 {QStringLiteral("appVersion"), Config::appVersion()}},
                parent)
{
}
