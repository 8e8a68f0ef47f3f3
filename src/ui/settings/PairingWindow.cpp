#include "ui/settings/PairingWindow.h"

#include "backend/BackendClient.h"
#include "ui/common/QmlModule.h"

TOVRIN_USE_QML_MODULE(Tovrin_Settings);

PairingWindow::PairingWindow(BackendClient &backend, QObject *parent)
    : QmlWindow(QUrl(QStringLiteral("qrc:/qt/qml/Tovrin/Settings/PairingView.qml")),
                {{QStringLiteral("backend"), QVariant::fromValue(&backend)}}, parent)
{
}
