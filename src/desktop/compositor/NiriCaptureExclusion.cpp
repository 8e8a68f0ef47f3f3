#include "desktop/compositor/NiriCaptureExclusion.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace {

// Matched by the X11 class under XWayland (the overlay runs there) and by its title.
const char *niriRule = R"KDL(// Keeps Tovrin's windows out of screencasts and screen sharing. Written by Tovrin.
// Add this line to ~/.config/niri/config.kdl:
//     include "%1"
window-rule {
    match app-id="(?i)^tovrin$"
    match title="^Tovrin Overlay$"
    block-out-from "screencast"
}
)KDL";

} // namespace

NiriCaptureExclusion::NiriCaptureExclusion(Dependencies dependencies, QObject *parent)
    : CaptureExclusion(State::ConfigOnly, parent)
{
    writeRule(rulePathFor(dependencies));
}

QString NiriCaptureExclusion::rulePathFor(const Dependencies &dependencies)
{
    return resolved(dependencies).configDir + QStringLiteral("/niri-overlay.kdl");
}

void NiriCaptureExclusion::writeRule(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    m_rulePath = path;
    QSaveFile file(m_rulePath);
    const QByteArray rule = QString::fromLatin1(niriRule).arg(m_rulePath).toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(rule) != rule.size() || !file.commit()) {
        m_rulePath.clear();
        setState(State::NotPossible);
    }
}
