#include "ui/overlay/OverlayPanel.h"

#include "ui/overlay/AnswerHistory.h"

#include "common/Shortcuts.h"
#include "desktop/compositor/CaptureExclusion.h"
#include "desktop/x11/X11OverlayStacking.h"
#include "desktop/x11/X11Window.h"
#include "session/AppSettings.h"
#include "session/SessionController.h"
#include "ui/common/QmlModule.h"
#include "ui/common/UiEngine.h"
#include "ui/overlay/CaptureStatus.h"

#include <QGuiApplication>
#include <QScreen>

#include <cmath>
#include <optional>

TOVRIN_USE_QML_MODULE(Tovrin_Overlay);

namespace {

const QString frameKey = QStringLiteral("TovrinOverlay");
constexpr int cornerRadius = 14;

QVariantMap shortcutLabels()
{
    using Shortcuts::Action;
    return {{QStringLiteral("toggleListening"), Shortcuts::label(Action::ToggleListening)},
            {QStringLiteral("answerNow"), Shortcuts::label(Action::AnswerNow)},
            {QStringLiteral("toggleOverlay"), Shortcuts::label(Action::ToggleOverlay)},
            {QStringLiteral("clear"), Shortcuts::label(Action::Clear)},
            {QStringLiteral("toggleClickThrough"), Shortcuts::label(Action::ToggleClickThrough)},
            {QStringLiteral("previousAnswer"), Shortcuts::label(Action::PreviousAnswer)},
            {QStringLiteral("nextAnswer"), Shortcuts::label(Action::NextAnswer)}};
}

// The rounded window as rows of rectangles, for the compositor's blur behind it.
QList<QRect> roundedRegion(QSize size, int radius)
{
    QList<QRect> rows;
    for (int y = 0; y < radius; ++y) {
        const double dy = radius - y - 0.5;
        const int inset = radius - int(std::sqrt(double(radius * radius) - dy * dy));
        rows << QRect(inset, y, size.width() - 2 * inset, 1)
             << QRect(inset, size.height() - 1 - y, size.width() - 2 * inset, 1);
    }
    rows << QRect(0, radius, size.width(), size.height() - 2 * radius);
    return rows;
}

} // namespace

OverlayPanel::OverlayPanel(SessionController &session, AppSettings &settings, std::unique_ptr<CaptureExclusion> capture,
                           QObject *parent)
    : QObject(parent), m_settings(settings), m_capture(std::make_unique<CaptureStatus>(std::move(capture))),
      m_history(std::make_unique<AnswerHistory>())
{
    m_history->setSession(&session);
    m_window = UiEngine::createWindow(QUrl(QStringLiteral("qrc:/qt/qml/Tovrin/Overlay/OverlayView.qml")),
                                      {{QStringLiteral("session"), QVariant::fromValue(&session)},
                                       {QStringLiteral("settings"), QVariant::fromValue(&settings)},
                                       {QStringLiteral("capture"), QVariant::fromValue(m_capture.get())},
                                       {QStringLiteral("history"), QVariant::fromValue(m_history.get())},
                                       {QStringLiteral("shortcuts"), shortcutLabels()}});
    Q_ASSERT(m_window);
    m_window->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    // Qt's xcb window then leaves the user time at 0 on map: the window manager does not focus it.
    m_window->setProperty("_q_showWithoutActivating", true);
    m_window->setMinimumSize(minimumSize);

    // Translucency and rounded corners need a compositor to blend an ARGB window; without one the
    // window stays square and opaque.
    const bool composited = X11Window::hasCompositor();
    if (composited) {
        QSurfaceFormat format = m_window->requestedFormat();
        format.setAlphaBufferSize(8);
        m_window->setFormat(format);
    }
    m_window->setProperty("composited", composited);
    m_blur = composited && X11Window::offersBlur();
    m_window->setProperty("blurBehind", m_blur);

    std::optional<QRect> saved;
    if (const QVariant value = AppSettings::store().value(frameKey); value.canConvert<QRect>())
        saved = value.toRect();
    QList<QRect> screens;
    for (const QScreen *screen : QGuiApplication::screens())
        screens << screen->availableGeometry();
    const QScreen *primary = QGuiApplication::primaryScreen();
    m_window->setGeometry(placement(saved, screens, primary ? primary->availableGeometry() : QRect()));

    m_saveFrame.setSingleShot(true);
    m_saveFrame.setInterval(300);
    connect(&m_saveFrame, &QTimer::timeout, this, &OverlayPanel::saveFrame);
    // Only what the user did is kept: moves and resizes of the shown window.
    for (auto changed : {&QWindow::xChanged, &QWindow::yChanged, &QWindow::widthChanged, &QWindow::heightChanged})
        connect(m_window, changed, this, [this] {
            if (m_window->isVisible())
                m_saveFrame.start();
        });
    connect(m_window, &QWindow::widthChanged, this, &OverlayPanel::updateBlur);
    connect(m_window, &QWindow::heightChanged, this, &OverlayPanel::updateBlur);
    connect(m_window, &QWindow::visibleChanged, this, [this](bool visible) {
        if (visible)
            m_capture->exclusion().windowShown();
        Q_EMIT visibleChanged(visible);
    });
    if (X11Window::isAvailable()) {
        m_stacking = std::make_unique<X11OverlayStacking>(*m_window);
        // Held above a full-screen window, the overlay is its transient, and window managers
        // minimize transients with their parent. Once let go of, it comes back by itself.
        const auto restore = [this] {
            if (m_window->isVisible() && (m_window->windowStates() & Qt::WindowMinimized) &&
                !m_stacking->parentWindow())
                m_window->setWindowStates(Qt::WindowNoState);
        };
        connect(m_window, &QWindow::windowStateChanged, this, restore, Qt::QueuedConnection);
        connect(m_stacking.get(), &X11OverlayStacking::parentChanged, this, restore, Qt::QueuedConnection);
    }
    applySettings();
}

OverlayPanel::~OverlayPanel()
{
    if (m_saveFrame.isActive())
        saveFrame();
    m_stacking.reset();
    // Hidden first, so the render loop lets go of its textures before the scene goes.
    m_window->hide();
    m_window->releaseResources();
    delete m_window;
}

QRect OverlayPanel::placement(const std::optional<QRect> &saved, const QList<QRect> &screens, const QRect &primary)
{
    // Enough of the window to grab and drag back: its top strip and a good part of its width.
    const auto reachable = [](const QRect &frame, const QRect &screen) {
        const QRect shown = frame.intersected(screen);
        return shown.width() >= std::min(frame.width(), 100) && shown.height() >= std::min(frame.height(), 40) &&
               shown.top() <= frame.top() + 10;
    };
    if (saved && saved->width() >= minimumSize.width() && saved->height() >= minimumSize.height()) {
        for (const QRect &screen : screens)
            if (reachable(*saved, screen))
                return *saved;
    }
    QSize size = saved ? saved->size().expandedTo(minimumSize) : defaultSize;
    if (primary.isEmpty())
        return QRect(QPoint(0, 0), size);
    size = size.boundedTo(primary.size() - QSize(2 * margin, 2 * margin)).expandedTo(minimumSize);
    return QRect(QPoint(primary.x() + primary.width() - margin - size.width(), primary.y() + margin), size);
}

void OverlayPanel::applySettings()
{
    m_window->setOpacity(m_settings.overlayOpacity());
    const bool clickThrough = m_settings.clickThrough();
    if (m_window->flags().testFlag(Qt::WindowTransparentForInput) != clickThrough)
        m_window->setFlag(Qt::WindowTransparentForInput, clickThrough);
}

void OverlayPanel::toggleVisible()
{
    if (isVisible())
        hide();
    else
        showWithoutActivating();
}

void OverlayPanel::showWithoutActivating()
{
    if (!m_window->isVisible()) {
        X11Window::prepareForMap(*m_window);
        m_window->show();
        if (m_stacking)
            m_stacking->windowShown();
        updateBlur();
        if (!m_shownOnce) {
            m_shownOnce = true;
            m_capture->overlayShown();
        }
    }
    if (X11Window::isAvailable())
        m_window->raise();
}

void OverlayPanel::hide()
{
    if (m_saveFrame.isActive())
        saveFrame();
    m_window->hide();
}

bool OverlayPanel::isVisible() const
{
    return m_window->isVisible();
}

void OverlayPanel::saveFrame()
{
    m_saveFrame.stop();
    AppSettings::store().setValue(frameKey, m_window->geometry());
}

void OverlayPanel::updateBlur()
{
    if (m_blur && m_window->handle()) {
        const qreal dpr = m_window->devicePixelRatio();
        X11Window::setBlurRegion(*m_window, roundedRegion(m_window->size() * dpr, int(cornerRadius * dpr)));
    }
}
