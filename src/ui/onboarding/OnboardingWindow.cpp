#include "ui/onboarding/OnboardingWindow.h"

#include "backend/BackendClient.h"
#include "session/AppSettings.h"

OnboardingWindow::OnboardingWindow(AppSettings &settings, BackendClient &backend, std::function<void()> onFinish,
                                   QObject *parent)
    : QmlWindow(QUrl(QStringLiteral("qrc:/tovrin/onboarding/qml/OnboardingView.qml")),
                {{QStringLiteral("settings"), QVariant::fromValue(&settings)},
                 {QStringLiteral("backend"), QVariant::fromValue(&backend)},
                 {QStringLiteral("flow"), QVariant::fromValue(static_cast<QObject *>(this))}},
                parent),
      m_onFinish(std::move(onFinish))
{
}

void OnboardingWindow::finish()
{
    if (m_onFinish)
        m_onFinish();
}
