#include "ui/common/UiEngine.h"

#include "common/LogCategories.h"
#include "ui/common/AppActions.h"
#include "ui/common/QmlModule.h"

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>

TOVRIN_USE_QML_MODULE(Tovrin);

QmlModuleUse::QmlModuleUse(void (*registration)())
{
    static void (*volatile kept)() = nullptr;
    kept = registration;
    (void)kept;
}

QQmlEngine &UiEngine::shared()
{
    static QQmlEngine *engine = [] {
        // Fusion draws with the desktop's palette and font, so the windows follow its light or
        // dark scheme; a style chosen by the user (QT_QUICK_CONTROLS_STYLE) still wins.
        if (qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_STYLE"))
            QQuickStyle::setStyle(QStringLiteral("Fusion"));
        auto *e = new QQmlEngine(QCoreApplication::instance());
        // Where the modules' files are compiled in (a default import path only from Qt 6.5 on).
        e->addImportPath(QStringLiteral("qrc:/qt/qml"));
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
        qCWarning(lcUi).noquote() << component.errorString();
        return nullptr;
    }
    QObject *root = component.createWithInitialProperties(initialProperties);
    auto *window = qobject_cast<QQuickWindow *>(root);
    if (!window) {
        qCWarning(lcUi).noquote() << component.errorString();
        delete root;
        return nullptr;
    }
    QJSEngine::setObjectOwnership(window, QJSEngine::CppOwnership);
    return window;
}
