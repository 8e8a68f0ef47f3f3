#include "AppInfo.h"
#include "app/AppDelegate.h"
#include "app/CLI.h"
#include "app/Commands.h"
#include "app/Diagnostics.h"
#include "app/QuitOnSignals.h"
#include "app/SelfCheck.h"
#include "common/Shortcuts.h"
#include "desktop/DesktopSession.h"
#include "desktop/SingleInstance.h"
#include "desktop/SoftwareRenderer.h"
#include "update/HandOver.h"
#include "update/Updater.h"

#include <QApplication>
#include <QCoreApplication>
#include <QStringList>

#include <QQuickWindow>

#include <cstdio>

namespace {

void printUsage()
{
    QString text = QStringLiteral("Usage: tovrin [ACTION]\n"
                                  "       tovrin --test-answer QUESTION\n"
                                  "       tovrin --test-stt AUDIO-FILE\n\n"
                                  "Starts Tovrin; when it already runs, shows it or hands it the action.\n\n"
                                  "Actions (for binding to keys where the desktop offers no global shortcuts):\n");
    for (const Commands::Command &c : Commands::table)
        text += QStringLiteral("  %1  %2 (%3)\n")
                    .arg(Commands::argument(c.action).leftJustified(24), QString::fromUtf8(c.description),
                         Shortcuts::label(c.action));
    text += QStringLiteral("  %1  quit the running Tovrin\n")
                .arg(QString::fromLatin1(Commands::quitArgument).leftJustified(24));
    text += QStringLiteral("\n  --help                    show this help\n"
                           "  --version                 show the version\n"
                           "  --check                   check that this copy starts here (offscreen), then exit\n"
                           "  --diagnostics             print what a bug report needs (no secrets), then exit\n");
    std::fputs(text.toLocal8Bit().constData(), stdout);
}

void choosePlatform()
{
    const QString platform = DesktopSession::platformFor();
    if (!platform.isEmpty())
        qputenv("QT_QPA_PLATFORM", platform.toLocal8Bit());
}

} // namespace

int main(int argc, char *argv[])
{
    // Log lines name their category ("tovrin.audio: …"), unless the user set a pattern.
    if (!qEnvironmentVariableIsSet("QT_MESSAGE_PATTERN"))
        qSetMessagePattern(QStringLiteral("%{if-category}%{category}: %{endif}%{message}"));
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    // The last step of an update: its own process, no Qt application, no display.
    if (arguments.value(1) == QLatin1String(HandOver::flag)) {
        HandOver::Request request;
        if (!HandOver::Request::parse(arguments.mid(1), request)) {
            std::fputs("tovrin: --hand-over is started by the updater only\n", stderr);
            return 2;
        }
        return HandOver::run(request);
    }
    if (arguments.size() == 2 && arguments.at(1) == QLatin1String(SelfCheck::flag))
        return SelfCheck::run(argc, argv);
    // No GUI object either: it reports on the display rather than needing one.
    if (arguments.size() == 2 && arguments.at(1) == QLatin1String(Diagnostics::flag)) {
        QCoreApplication app(argc, argv);
        return Diagnostics::run();
    }

    // The test modes run before any GUI object exists, so they need no display.
    if (CLI::isTestModeRequest(arguments)) {
        QCoreApplication app(argc, argv);
        CLI::runIfRequested(arguments);
        return app.exec();
    }

    if (arguments.size() == 2 && arguments.at(1) == QLatin1String("--help")) {
        printUsage();
        return 0;
    }
    if (arguments.size() == 2 && arguments.at(1) == QLatin1String("--version")) {
        std::printf("Tovrin %s\n", AppInfo::shortVersion);
        return 0;
    }
    // A platform chosen by hand (offscreen, vnc, …) may need no display at all.
    if (!DesktopSession::hasDisplay() && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        std::fputs("tovrin: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set)\n", stderr);
        return 1;
    }
    choosePlatform();
    if (SoftwareRenderer::preferred())
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);

    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Tovrin"));
    QCoreApplication::setApplicationName(QStringLiteral("Tovrin"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(AppInfo::shortVersion));
    // The tray and the overlay keep it running with no window open.
    QApplication::setQuitOnLastWindowClosed(false);

    SingleInstance instance;
    switch (instance.claim(arguments)) {
    case SingleInstance::Outcome::First:
        if (arguments.size() == 2 && arguments.at(1) == QLatin1String(Commands::quitArgument))
            return 0; // none was running
        // An update cut off part way leaves copies beside the bundle (between two renames, the
        // old one under its backup name); they are put right and the user told. Only the first
        // instance tidies, and never while a hand-over is at work.
        Updater::recoverInterruptedInstall();
        break;
    case SingleInstance::Outcome::HandedOver:
        return 0;
    case SingleInstance::Outcome::Failed:
        return 1;
    }

    QuitOnSignals quitOnSignals;
    Updater updater(Updater::Dependencies::production());
    AppDelegate delegate(AppDelegate::productionDependencies(updater));
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::aboutToQuit);
    QObject::connect(&instance, &SingleInstance::requested, &delegate, &AppDelegate::handleRequest);
    delegate.start();
    // Started by an update's hand-over: up and running, so the old copy can go.
    HandOver::confirmStarted();
    // An action named at the first start runs once the application is up.
    if (arguments.size() == 2 && Commands::actionForArgument(arguments.at(1)))
        delegate.handleRequest(arguments);
    return app.exec();
}
