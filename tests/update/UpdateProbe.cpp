// A small windowed program around the real, production-wired Updater, started from a bundle by
// the window test: it calls what the application calls at launch, with nothing test-only in the
// update path. It notes "<version> <pid> <executable>" in TOVRIN_PROBE_LOG when it starts.
#include "backend/Config.h"
#include "update/Updater.h"

#include <QApplication>
#include <QFile>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false); // like the tray application: closing an alert is not quitting
    Updater::recoverInterruptedInstall();
    QFile log(qEnvironmentVariable("TOVRIN_PROBE_LOG"));
    if (log.open(QIODevice::Append)) {
        log.write(QStringLiteral("%1 %2 %3\n")
                      .arg(Config::appVersion())
                      .arg(QCoreApplication::applicationPid())
                      .arg(QCoreApplication::applicationFilePath())
                      .toUtf8());
        log.close();
    }
    Updater::shared().startChecking();
    return app.exec();
}
