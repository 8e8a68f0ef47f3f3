#include "app/CompositionRoot.h"

#include "audio/MicCapture.h"
#include "audio/SoundServer.h"
#include "audio/SystemAudioCapture.h"
#include "backend/BackendClient.h"
#include "desktop/DesktopSession.h"
#include "desktop/HotKeys.h"
#include "desktop/NoHotKeys.h"
#include "desktop/Permissions.h"
#include "desktop/compositor/HyprlandCaptureExclusion.h"
#include "desktop/compositor/KWinCaptureExclusion.h"
#include "desktop/compositor/NiriCaptureExclusion.h"
#include "desktop/compositor/NoCaptureExclusion.h"
#include "desktop/portal/PortalHotKeys.h"
#include "desktop/x11/X11HotKeys.h"
#include "session/AppSettings.h"

#include <QDBusConnection>
#include <QDateTime>
#include <QGuiApplication>

SessionController::Dependencies CompositionRoot::productionDependencies()
{
    SessionController::Dependencies deps;
    deps.backend = &BackendClient::shared();
    deps.settings = &AppSettings::shared();
    deps.systemCapture = std::make_unique<SystemAudioCapture>(SoundServer::shared());
    deps.micCapture = std::make_unique<MicCapture>(SoundServer::shared());
    deps.makeStream = [](const QString &label, DeepgramStream::TokenProvider tokenProvider) {
        return SessionController::makeStream(label, std::move(tokenProvider), DeepgramStream::defaultServiceBase());
    };
    deps.now = [] { return QDateTime::currentDateTimeUtc(); };
    deps.requestMicrophoneAccess = [](std::function<void(bool)> answer) {
        Permissions::requestMicrophoneAccess(std::move(answer));
    };
    deps.usageInterval = std::chrono::seconds(60);
    return deps;
}

SessionController &CompositionRoot::installSharedSession()
{
    return SessionController::installShared(productionDependencies());
}

CompositionRoot::HotKeyRoute CompositionRoot::hotKeyRoute()
{
    if (DesktopSession::isWayland())
        return QDBusConnection::sessionBus().isConnected() ? HotKeyRoute::Portal : HotKeyRoute::None;
    return HotKeyRoute::X11;
}

std::unique_ptr<HotKeyBackend> CompositionRoot::hotKeyBackend()
{
    switch (hotKeyRoute()) {
    case HotKeyRoute::Portal:
        return std::make_unique<PortalHotKeys>(QDBusConnection::sessionBus());
    case HotKeyRoute::X11:
        if (auto x11 = X11HotKeys::create())
            return x11;
        break;
    case HotKeyRoute::None:
        break;
    }
    return std::make_unique<NoHotKeys>();
}

HotKeys &CompositionRoot::sharedHotKeys()
{
    static HotKeys *instance = new HotKeys(hotKeyBackend(), qGuiApp);
    return *instance;
}

std::unique_ptr<CaptureExclusion> CompositionRoot::captureExclusion(CaptureExclusion::Dependencies dependencies)
{
    switch (CaptureExclusion::detect(dependencies.environment)) {
    case CaptureExclusion::Desktop::KWin:
        return std::make_unique<KWinCaptureExclusion>(std::move(dependencies));
    case CaptureExclusion::Desktop::Hyprland:
        return std::make_unique<HyprlandCaptureExclusion>(std::move(dependencies));
    case CaptureExclusion::Desktop::Niri:
        return std::make_unique<NiriCaptureExclusion>(std::move(dependencies));
    case CaptureExclusion::Desktop::Unsupported:
        break;
    }
    return std::make_unique<NoCaptureExclusion>();
}
