// How long an update takes from "Install Update" to the new process running, next to the same
// work done by shell tools.
//
// A 30 MB bundle (incompressible data, so the archive is 30 MB too) is served by a loopback server
// on its own thread. Each iteration, one after the other:
//   - the updater's install: download into the staging folder with the digest computed on the
//     way, unpack with libarchive checking each entry, the new copy's start-up check (the real
//     `tovrin --check`: its QML windows offscreen), start the hand-over (the real tovrin binary),
//     "quit" (a stand-in child process exits), the hand-over's wait (woken as that process ends), the
//     exchange, the relaunch and its confirmation; the clock stops when the relaunched bin/tovrin
//     (a shell script) has written its marker;
//   - `curl -s -o` + `sha256sum` + `unzip -qq` of the same archive, as one /bin/sh run.
// Counters: install_ms, handover_ms (until the hand-over runs and quit was asked for), check_ms
// (`tovrin --check` on its own), shell_ms, ratio (install / shell; the goal is at most 1.2). Build
// without sanitizers to compare.

#include "support/LoopbackHttpServer.h"
#include "support/TestUtil.h"
#include "update/UpdateFixture.h"
#include "update/Updater.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

namespace {

using namespace UpdateFixture;

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(7);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

void updateInstallAgainstShell(benchmark::State &state)
{
    QTemporaryDir root;
    const QString folder = root.filePath("opt");
    const QString installed = folder + "/Tovrin";
    const QString release = root.filePath("release");
    makeBundle(installed, "old");
    makeBundle(release + "/Tovrin", "new", "9.0", randomBytes(30 * 1024 * 1024));
    // The new copy's check is the real one.
    QByteArray program = readFile(release + "/Tovrin/bin/tovrin");
    writeFile(release + "/Tovrin/bin/tovrin",
              program.replace("  --check) exit 0 ;;", "  --check) exec '" TOVRIN_BIN "' --check ;;"), true);
    QProcess zip;
    zip.setWorkingDirectory(release);
    zip.start("zip", {"-qry", "-X", root.filePath("Tovrin.zip"), "Tovrin"});
    zip.waitForFinished(120000);
    const QByteArray archive = readFile(root.filePath("Tovrin.zip"));

    LoopbackHttpServer server(LoopbackHttpServer::Threading::OwnThread);
    qputenv("TOVRIN_SERVER", server.url().toEncoded());
    server.route("GET", "/releases/Tovrin.zip", LoopbackHttpServer::Script::json(200, archive));
    const Release update{"9.0", "releases/Tovrin.zip", QString::fromLatin1(sha256Hex(archive)), {}, {}};
    const QString marker = root.filePath("relaunched");
    qputenv("TOVRIN_TEST_MARKER", QFile::encodeName(marker));

    double installTotal = 0, shellTotal = 0, handOverTotal = 0;
    for (auto _ : state) {
        QFile::remove(marker);
        StandIn app;
        Updater updater({[&] { return installed + "/bin/tovrin"; }, [&] { return app.pid(); }, [&] { app.quit(); }, {},
                         TOVRIN_BIN, root.filePath("notice")});
        QElapsedTimer clock;
        clock.start();
        const auto result = TestUtil::await(updater.install(update), 60000);
        handOverTotal += double(clock.nsecsElapsed()) / 1e6;
        if (!result || !result->ok()) {
            state.SkipWithError("install failed");
            break;
        }
        while (!QFileInfo::exists(marker) && clock.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        const double installMs = double(clock.nsecsElapsed()) / 1e6;
        while (!leftovers(folder).isEmpty())
            QThread::msleep(5);

        const QString unpacked = root.filePath("shell");
        QDir(unpacked).removeRecursively();
        QProcess shell;
        shell.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        clock.restart();
        shell.start("/bin/sh",
                    {"-c",
                     "curl -s -o \"$2/Tovrin.zip\" --create-dirs \"$1\" && sha256sum \"$2/Tovrin.zip\" >/dev/null"
                     " && cd \"$2\" && unzip -qq Tovrin.zip",
                     "sh", server.url().toString() + "/releases/Tovrin.zip", unpacked});
        shell.waitForFinished(60000);
        const double shellMs = double(clock.nsecsElapsed()) / 1e6;
        if (shell.exitCode() != 0) {
            state.SkipWithError("shell steps failed");
            break;
        }
        state.SetIterationTime(installMs / 1000);
        installTotal += installMs;
        shellTotal += shellMs;
    }
    double checkTotal = 0;
    for (int i = 0; i < 3; ++i) {
        QProcess check;
        QElapsedTimer clock;
        clock.start();
        check.start(TOVRIN_BIN, {"--check"});
        check.waitForFinished(60000);
        checkTotal += double(clock.nsecsElapsed()) / 1e6;
    }
    state.counters["check_ms"] = checkTotal / 3;
    const double n = double(state.iterations());
    state.counters["install_ms"] = installTotal / n;
    state.counters["shell_ms"] = shellTotal / n;
    state.counters["handover_ms"] = handOverTotal / n;
    state.counters["ratio"] = installTotal / shellTotal;
}

} // namespace

BENCHMARK(updateInstallAgainstShell)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
