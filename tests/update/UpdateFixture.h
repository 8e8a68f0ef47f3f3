#pragma once

// What the updater tests share: fixture bundles, tree snapshots and a stand-in for the running
// application.

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QProcess>

#include <sys/stat.h>
#include <unistd.h>


namespace UpdateFixture {

// A folder name with spaces, quotes and a "$" in it, for the bundle's parent folder.
inline QString awkwardName()
{
    return QStringLiteral("My \"Apps\" $HOME 'x` ~");
}

inline bool writeFile(const QString &path, const QByteArray &content, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    file.close();
    return !executable || ::chmod(QFile::encodeName(path).constData(), 0755) == 0;
}

// The manifest that marks `root` as a bundle of `version`.
inline bool markBundle(const QString &root, const QByteArray &version)
{
    return writeFile(root + "/share/tovrin/bundle.json", R"({"id": "app.tovrin.Tovrin", "version": ")" + version + "\"}\n");
}

// A marked bundle whose bin/tovrin is a shell script standing in for the program:
//   --version   prints "Tovrin <version>";
//   --check     exits with `checkStatus` (the updater's start-up check of a new copy);
//   otherwise   records "<tag> <its own path>" in the file TOVRIN_TEST_MARKER names and its ignored
//               signals (SigIgn of /proc) in that file + ".signals", confirms the start when a
//               hand-over asks (unless `confirms` is false: then it hangs there), and kills the process that started it
//               when TOVRIN_TEST_KILL_PARENT names its tag (a hand-over killed at that step).
inline bool makeBundle(const QString &root, const QByteArray &tag, const QByteArray &version = "0.1.0",
                       const QByteArray &filler = {}, int checkStatus = 0, bool confirms = true)
{
    const QByteArray script =
        "#!/bin/sh\nPATH=/usr/bin:/bin\n"
        "case \"$1\" in\n"
        "  --version) echo 'Tovrin " + version + "'; exit 0 ;;\n"
        "  --check) exit " + QByteArray::number(checkStatus) + " ;;\n"
        "esac\n"
        "printf '%s %s\\n' '" + tag + "' \"$0\" >> \"$TOVRIN_TEST_MARKER\"\n"
        "grep SigIgn /proc/$$/status > \"$TOVRIN_TEST_MARKER.signals\"\n"
        "if [ \"$TOVRIN_TEST_KILL_PARENT\" = '" + tag + "' ]; then kill -KILL $PPID; fi\n" +
        (confirms ? QByteArray("if [ -n \"$TOVRIN_UPDATE_CONFIRM\" ]; then : > \"$TOVRIN_UPDATE_CONFIRM\"; fi\n")
                  : QByteArray()) +
        "if [ \"$TOVRIN_TEST_KILL_PARENT\" = '" + tag + " confirmed' ]; then kill -KILL $PPID; fi\n"
        "if [ \"$TOVRIN_TEST_SIGNAL_PARENT\" = '" + tag + "' ]; then\n"
        "  for s in HUP TERM INT QUIT; do kill -$s $PPID; done\n"
        "fi\n" +
        (confirms ? QByteArray() : QByteArray("[ -z \"$TOVRIN_UPDATE_CONFIRM\" ] || exec sleep 60\n"));
    return markBundle(root, version) && writeFile(root + "/bin/tovrin", script, true) &&
           writeFile(root + "/share/applications/app.tovrin.Tovrin.desktop", "[Desktop Entry]\nName=" + tag + "\n") &&
           writeFile(root + "/share/tovrin/data.bin", filler.isEmpty() ? tag.repeated(1000) : filler) &&
           QFile::link("../share/tovrin/data.bin", root + "/bin/data-link");
}

// What `program --version` prints, or the empty array when it does not run.
inline QByteArray versionOf(const QString &program)
{
    QProcess process;
    process.start(program, {QStringLiteral("--version")});
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {};
    return process.readAllStandardOutput().trimmed();
}

// Every entry below `root` (symlinks not followed): type, mode, size, content digest or target.
inline QMap<QString, QString> snapshot(const QString &root)
{
    QMap<QString, QString> tree;
    QDirIterator it(root, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info {};
        ::lstat(QFile::encodeName(path).constData(), &info);
        QString value = QString::number(info.st_mode, 8) + QLatin1Char(' ') + QString::number(info.st_size);
        if (S_ISLNK(info.st_mode)) {
            QByteArray target(4096, '\0');
            const ssize_t length = ::readlink(QFile::encodeName(path).constData(), target.data(), target.size());
            value += QLatin1String(" -> ") + QFile::decodeName(target.left(std::max<ssize_t>(length, 0)));
        } else if (S_ISREG(info.st_mode)) {
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            value += QLatin1Char(' ') + QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
        }
        tree.insert(path.mid(root.size()), value);
    }
    tree.insert(QStringLiteral("<root exists>"), QFileInfo(root).isDir() ? "yes" : "no");
    return tree;
}

inline QByteArray sha256Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Names beside the bundle that an install leaves while it runs.
inline QStringList leftovers(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("tovrin-update-*"), QStringLiteral("*.update-backup")},
                                  QDir::AllEntries | QDir::Hidden | QDir::System);
}

inline void setImmutable(const QString &path, bool on)
{
    QProcess::execute(QStringLiteral("chattr"), {on ? QStringLiteral("+i") : QStringLiteral("-i"), path});
}

// A real child process standing in for the running application: the install script waits for
// it to exit, and "quitting" ends it.
class StandIn {
public:
    StandIn()
    {
        m_process.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        m_process.waitForStarted();
    }
    ~StandIn()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    qint64 pid() const { return m_process.processId(); }
    void quit() { m_process.terminate(); }
    bool running() const { return m_process.state() == QProcess::Running; }

private:
    QProcess m_process;
};

} // namespace UpdateFixture
