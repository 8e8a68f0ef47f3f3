#include "support/DelegateHarness.h"

#include "backend/Keychain.h"

#include <QDir>
#include <QFile>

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
    const QString executable = bundleFolder.filePath(QStringLiteral("Tovrin/bin/tovrin"));
    QDir().mkpath(bundleFolder.filePath(QStringLiteral("Tovrin/bin")));
    QDir().mkpath(bundleFolder.filePath(QStringLiteral("Tovrin/share/tovrin")));
    QFile program(executable);
    program.open(QIODevice::WriteOnly);
    program.write("#!/bin/sh\n");
    program.setPermissions(QFile::permissions(executable) | QFile::ExeOwner);
    program.close();
    QFile manifest(bundleFolder.filePath(QStringLiteral("Tovrin/share/tovrin/bundle.json")));
    manifest.open(QIODevice::WriteOnly);
    manifest.write(R"({"id": "app.tovrin.Tovrin", "version": "0.1.0"})");
    manifest.close();
    updater = std::make_unique<Updater>(
        Updater::Dependencies{[executable] { return executable; }, [] { return qint64(0); }, [] {}, {}});
    deps.updater = updater.get();
    deps.tellUser = [this](const AppDelegate::Message &message) {
        told << message.text;
        messages << message;
    };
    deps.chooseNotesFile = [this](const QString &suggested, const std::function<void(const QString &)> &chosen) {
        notesOffered << suggested;
        chosen(notesPath);
    };
    deps.trayWait = options.trayWait;
    delegate = std::make_unique<AppDelegate>(std::move(deps));
}

DelegateHarness::~DelegateHarness()
{
    delegate.reset();
    updater.reset();
    engine.reset();
    Keychain::remove();
}
