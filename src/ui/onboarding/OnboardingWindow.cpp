#include "ui/onboarding/OnboardingWindow.h"

#include "backend/BackendClient.h"
#include "common/Shortcuts.h"
#include "session/AppSettings.h"
#include "ui/common/QmlModule.h"

#include <QQuickWindow>
#include <QStringList>

TOVRIN_USE_QML_MODULE(Tovrin_Onboarding);

namespace {

QUrl viewUrl()
{
    return QUrl(QStringLiteral("qrc:/qt/qml/Tovrin/Onboarding/OnboardingView.qml"));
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

void OnboardingWindow::setHiddenFromCapture(bool hidden)
{
    if (window())
        window()->setProperty("hiddenFromCapture", hidden);
}

void OnboardingWindow::finish()
{
    if (m_onFinish)
        m_onFinish();
}
