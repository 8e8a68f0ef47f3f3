#include "ui/overlay/OverlayPanel.h"

#include "session/AppSettings.h"
#include "session/SessionController.h"
#include "ui/common/UiEngine.h"

#include <QQuickWindow>

OverlayPanel::OverlayPanel(SessionController &session, AppSettings &settings, QObject *parent)
    : QObject(parent), m_settings(settings)
{
    m_window = UiEngine::createWindow(QUrl(QStringLiteral("qrc:/tovrin/overlay/qml/OverlayView.qml")),
                                      {{QStringLiteral("session"), QVariant::fromValue(&session)},
                                       {QStringLiteral("settings"), QVariant::fromValue(&settings)}});
    Q_ASSERT(m_window);
    m_window->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    m_window->resize(440, 520);
    m_window->setMinimumSize(QSize(320, 260));
    connect(m_window, &QWindow::visibleChanged, this, &OverlayPanel::visibleChanged);
    applySettings();
}

OverlayPanel::~OverlayPanel()
{
    delete m_window;
}

void OverlayPanel::applySettings()
{
    m_window->setOpacity(m_settings.overlayOpacity());
    m_window->setFlag(Qt::WindowTransparentForInput, m_settings.clickThrough());
}

void OverlayPanel::toggleVisible()
{
    if (isVisible())
        orderOut();
    else
        orderFrontRegardless();
}

void OverlayPanel::orderFrontRegardless()
{
    m_window->show();
    m_window->raise();
}

void OverlayPanel::orderOut()
{
    m_window->hide();
}

bool OverlayPanel::isVisible() const
{
    return m_window->isVisible();
}
