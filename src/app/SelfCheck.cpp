#include "app/SelfCheck.h"

#include "app/AppDelegate.h"
#include "app/CompositionRoot.h"
#include "backend/BackendClient.h"
#include "session/AppSettings.h"
#include "ui/onboarding/OnboardingWindow.h"
#include "ui/overlay/OverlayPanel.h"
#include "ui/settings/SettingsWindow.h"

#include <QApplication>
#include <QImageReader>
#include <QQuickWindow>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

// The windows build their QML and run their first bindings when made; the check ends once each has
// rendered a frame, or after this long.
constexpr int frameWaitMs = 3000;

QStringList problems;
QtMessageHandler previousHandler = nullptr;

// QML reports its errors as warnings that name a .qml file, or the JavaScript error.
bool isQmlProblem(QtMsgType type, const QString &message)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        return true;
    return type == QtWarningMsg &&
           (message.contains(QLatin1String(".qml")) || message.contains(QLatin1String("ReferenceError")) ||
            message.contains(QLatin1String("TypeError")) || message.contains(QLatin1String("is not installed")));
}

void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (isQmlProblem(type, message))
        problems << message;
    if (previousHandler)
        previousHandler(type, context, message);
}

} // namespace

int SelfCheck::run(int argc, char *argv[])
{
    QTemporaryDir home;
    if (!home.isValid()) {
        std::fputs("tovrin --check: can't make a temporary folder\n", stderr);
        return 1;
    }
    for (const char *variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        qputenv(variable, QFile::encodeName(home.path() + QLatin1Char('/') + QLatin1String(variable)));
    qputenv("TOVRIN_TOKEN", QByteArray()); // signed out, and the keyring is never asked
    qputenv("QT_QPA_PLATFORM", "offscreen");
    previousHandler = qInstallMessageHandler(collect);

    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Tovrin"));
    QCoreApplication::setApplicationName(QStringLiteral("Tovrin"));
    if (!QImageReader::supportedImageFormats().contains("svg"))
        problems << QStringLiteral("the SVG image plugin is missing");

    int status = 0;
    {
        AppDelegate::Dependencies deps;
        deps.session = &CompositionRoot::installSharedSession();
        deps.settings = &AppSettings::shared();
        deps.backend = &BackendClient::shared();
        AppDelegate delegate(std::move(deps));
        delegate.overlay().showWithoutActivating();
        delegate.showOnboarding();
        delegate.showSettings();
        const QList<QQuickWindow *> windows{delegate.overlay().window(), delegate.onboardingWindow()->window(),
                                            delegate.settingsWindow()->window()};
        int waiting = int(windows.size());
        for (QQuickWindow *window : windows) {
            QObject::connect(
                window, &QQuickWindow::frameSwapped, &app,
                [&waiting] {
                    if (--waiting == 0)
                        QCoreApplication::quit();
                },
                Qt::SingleShotConnection);
        }
        QTimer::singleShot(frameWaitMs, &app, &QCoreApplication::quit);
        app.exec();
        for (const QString &problem : problems)
            std::fprintf(stderr, "tovrin --check: %s\n", problem.toLocal8Bit().constData());
        status = problems.isEmpty() ? 0 : 1;
        if (status == 0)
            std::puts("tovrin --check: ok");
        std::fflush(nullptr);
        // What was to prove is proven: skip tearing the windows and the engine down again (a
        // good part of the check's time), but not in sanitizer builds, whose leak check runs at exit.
#ifndef __SANITIZE_ADDRESS__
        home.remove();
        std::_Exit(status);
#endif
    }
    qInstallMessageHandler(previousHandler);
    return status;
}
