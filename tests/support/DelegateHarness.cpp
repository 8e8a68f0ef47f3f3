#include "support/DelegateHarness.h"

#include "backend/Keychain.h"

DelegateHarness::DelegateHarness(Options options)
{
    engine = std::make_unique<SessionHarness>([&options](SessionHarness &h) {
        qunsetenv("TOVRIN_TOKEN");
        if (options.signedIn)
            Keychain::save(QStringLiteral("session-token"));
        else
            Keychain::remove();
        h.settings.setOnboarded(options.onboarded);
        h.http.routeJson("POST", "/auth/signout", 200, "{}");
    });
    AppDelegate::Dependencies deps;
    deps.session = engine->controller.get();
    deps.settings = &engine->settings;
    deps.backend = &engine->backend;
    deps.hotKeys = options.hotKeys;
    deps.startUpdateChecks = [this] { ++updateChecksStarted; };
    deps.checkUpdates = [this] { ++updateChecksByHand; };
    deps.tellUser = [this](const QString &, const QString &text) { told << text; };
    deps.trayWait = options.trayWait;
    delegate = std::make_unique<AppDelegate>(std::move(deps));
}

DelegateHarness::~DelegateHarness()
{
    delegate.reset();
    engine.reset();
    Keychain::remove();
}
