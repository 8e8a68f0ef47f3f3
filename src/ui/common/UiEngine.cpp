#include "ui/common/UiEngine.h"

#include "backend/BackendClient.h"
#include "session/AppSettings.h"
#include "session/SessionController.h"
#include "ui/common/AppActions.h"

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

namespace {

void registerTypes()
{
    const char *uri = "Tovrin";
    const QString reason = QStringLiteral("handed in by the application");
    qmlRegisterUncreatableType<SessionController>(uri, 1, 0, "SessionController", reason);
    qmlRegisterUncreatableType<AppSettings>(uri, 1, 0, "AppSettings", reason);
    qmlRegisterUncreatableType<BackendClient>(uri, 1, 0, "BackendClient", reason);
    qmlRegisterSingletonInstance(uri, 1, 0, "AppActions", &AppActions::shared());
}

} // namespace

QQmlEngine &UiEngine::shared()
{
    static QQmlEngine *engine = [] {
        registerTypes();
        auto *e = new QQmlEngine(QCoreApplication::instance());
        QJSEngine::setObjectOwnership(&AppActions::shared(), QJSEngine::CppOwnership);
        return e;
    }();
    return *engine;
}

QQuickWindow *UiEngine::createWindow(const QUrl &qml, const QVariantMap &initialProperties)
{
    QQmlComponent component(&shared(), qml, QQmlComponent::PreferSynchronous);
    // Creating from a component that failed to load crashes inside Qt 6.4.
    if (!component.isReady()) {
        qWarning().noquote() << component.errorString();
        return nullptr;
    }
    QObject *root = component.createWithInitialProperties(initialProperties);
    auto *window = qobject_cast<QQuickWindow *>(root);
    if (!window) {
        qWarning().noquote() << component.errorString();
        delete root;
        return nullptr;
    }
    QJSEngine::setObjectOwnership(window, QJSEngine::CppOwnership);
    return window;
}
