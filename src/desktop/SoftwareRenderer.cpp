#include "desktop/SoftwareRenderer.h"

#include <QDir>

bool SoftwareRenderer::preferred(const QProcessEnvironment &environment, const QStringList &renderNodes)
{
    if (environment.contains(QStringLiteral("QT_QUICK_BACKEND")) ||
        environment.contains(QStringLiteral("QSG_RHI_BACKEND")))
        return false;
    const QString always = environment.value(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"));
    if (!always.isEmpty() && always != QLatin1String("0") &&
        always.compare(QLatin1String("false"), Qt::CaseInsensitive) != 0)
        return true;
    const QString gallium = environment.value(QStringLiteral("GALLIUM_DRIVER"));
    if (gallium == QLatin1String("llvmpipe") || gallium == QLatin1String("softpipe"))
        return true;
    // Without a render node Mesa has no GPU to drive and falls back to llvmpipe.
    return renderNodes.isEmpty();
}

bool SoftwareRenderer::preferred()
{
    const QStringList nodes = QDir(QStringLiteral("/dev/dri")).entryList({QStringLiteral("renderD*")}, QDir::System);
    return preferred(QProcessEnvironment::systemEnvironment(), nodes);
}
