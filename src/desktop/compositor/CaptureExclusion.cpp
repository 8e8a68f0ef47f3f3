#include "desktop/compositor/CaptureExclusion.h"

#include "common/LogCategories.h"
#include "desktop/DesktopSession.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace {

bool hasWord(const QString &list, const char *word)
{
    for (const QString &part : list.split(u':'))
        if (part.compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

CaptureExclusion::Desktop CaptureExclusion::detect(const QProcessEnvironment &env)
{
    if (!DesktopSession::isWayland(env))
        return Desktop::Unsupported;
    if (!env.value(QStringLiteral("HYPRLAND_INSTANCE_SIGNATURE")).isEmpty())
        return Desktop::Hyprland;
    if (!env.value(QStringLiteral("NIRI_SOCKET")).isEmpty())
        return Desktop::Niri;
    if (!env.value(QStringLiteral("SWAYSOCK")).isEmpty())
        return Desktop::Unsupported;
    if (hasWord(env.value(QStringLiteral("XDG_CURRENT_DESKTOP")), "KDE") &&
        env.value(QStringLiteral("KDE_SESSION_VERSION")).toInt() >= 6)
        return Desktop::KWin;
    return Desktop::Unsupported;
}

CaptureExclusion::CaptureExclusion(State initial, QObject *parent) : QObject(parent), m_state(initial) {}

CaptureExclusion::~CaptureExclusion() = default;

CaptureExclusion::Dependencies CaptureExclusion::resolved(Dependencies deps)
{
    if (deps.pid == 0)
        deps.pid = QCoreApplication::applicationPid();
    if (deps.configDir.isEmpty())
        deps.configDir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Tovrin");
    if (deps.runtimeDir.isEmpty())
        deps.runtimeDir = deps.environment.value(QStringLiteral("XDG_RUNTIME_DIR"), QDir::tempPath());
    return deps;
}

void CaptureExclusion::setState(State state)
{
    if (state == m_state)
        return;
    m_state = state;
    qCInfo(lcDesktop) << "capture exclusion:" << state;
    Q_EMIT stateChanged();
}
