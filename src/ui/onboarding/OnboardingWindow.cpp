#include "ui/onboarding/OnboardingWindow.h"

#include "backend/BackendClient.h"
#include "common/Shortcuts.h"
#include "session/AppSettings.h"
#include "ui/onboarding/PermissionsAdaptor.h"
#include "ui/onboarding/SignInFlow.h"

#include <QQmlEngine>
#include <QStringList>

namespace {

QUrl viewUrl()
{
    static const bool registered = [] {
        qmlRegisterType<SignInFlow>("Tovrin.Onboarding", 1, 0, "SignInFlow");
        qmlRegisterType<PermissionsAdaptor>("Tovrin.Onboarding", 1, 0, "PermissionsAdaptor");
        return true;
    }();
    Q_UNUSED(registered);
    return QUrl(QStringLiteral("qrc:/tovrin/onboarding/qml/OnboardingView.qml"));
}

// The ready step's rows, in its order.
QStringList shortcutLabels()
{
    using Shortcuts::Action;
    QStringList labels;
    for (Action action :
         {Action::ToggleListening, Action::AnswerNow, Action::ToggleOverlay, Action::Clear, Action::ToggleClickThrough})
        labels << Shortcuts::label(action);
    return labels;
}

} // namespace

OnboardingWindow::OnboardingWindow(AppSettings &settings, BackendClient &backend, std::function<void()> onFinish,
                                   QObject *parent)
    : QmlWindow(parent), m_onFinish(std::move(onFinish))
{
    load(viewUrl(), {{QStringLiteral("settings"), QVariant::fromValue(&settings)},
                     {QStringLiteral("backend"), QVariant::fromValue(&backend)},
                     {QStringLiteral("flow"), QVariant::fromValue(static_cast<QObject *>(this))},
                     // Chosen once: a user who signed in earlier never sees the sign-in step again.
                     {QStringLiteral("firstStep"), backend.isSignedIn() ? 1 : 0},
                     {QStringLiteral("shortcutLabels"), shortcutLabels()}});
}

void OnboardingWindow::finish()
{
    if (m_onFinish)
        m_onFinish();
}
