#include "app/CompositionRoot.h"

#include "audio/MicCapture.h"
#include "audio/SoundServer.h"
#include "audio/SystemAudioCapture.h"
#include "backend/BackendClient.h"
#include "desktop/Permissions.h"
#include "session/AppSettings.h"

#include <QDateTime>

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
