#include "ui/common/UiEngine.h"

#include "backend/BackendClient.h"
#include "session/AppSettings.h"
#include "session/SessionController.h"
#include "ui/common/AppActions.h"
#include "ui/common/ResumeLoader.h"

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickStyle>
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
    qmlRegisterType<ResumeLoader>(uri, 1, 0, "ResumeLoader");
}

} // namespace

QQmlEngine &UiEngine::shared()
{
    static QQmlEngine *engine = [] {
        registerTypes();
        // Fusion draws with the desktop's palette and font, so the windows follow its light or
        // dark scheme; a style chosen by the user (QT_QUICK_CONTROLS_STYLE) still wins.
        if (qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_STYLE"))
            QQuickStyle::setStyle(QStringLiteral("Fusion"));
        auto *e = new QQmlEngine(QCoreApplication::instance());
        // Qt.quit() from a window (Ctrl+Q) ends the application through its normal quit path.
        QObject::connect(e, &QQmlEngine::quit, QCoreApplication::instance(), &QCoreApplication::quit,
                         Qt::QueuedConnection);
        QJSEngine::setObjectOwnership(&AppActions::shared(), QJSEngine::CppOwnership);
        return e;
    }();
    return *engine;
}

QQuickWindow *UiEngine::createWindow(const QUrl &qml, const QVariantMap &initialProperties)
{
    QQmlComponent component(&shared(), qml, QQmlComponent::PreferSynchronous);
    if (component.isError()) {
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
