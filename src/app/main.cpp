#include "app/CLI.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    // The test modes run before any GUI object exists, so they need no display.
    if (CLI::isTestModeRequest(arguments)) {
        QCoreApplication app(argc, argv);
        CLI::runIfRequested(arguments);
        return app.exec();
    }

    std::fputs("tovrin: only the test modes are available yet (--test-answer QUESTION, --test-stt FILE)\n", stderr);
    return 2;
}
