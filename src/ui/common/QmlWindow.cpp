#include "ui/common/QmlWindow.h"

#include "ui/common/UiEngine.h"

#include <QEvent>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>

QmlWindow::QmlWindow(const QUrl &qml, const QVariantMap &initialProperties, QObject *parent) : QObject(parent)
{
    load(qml, initialProperties);
}

QmlWindow::QmlWindow(QObject *parent) : QObject(parent) {}

void QmlWindow::load(const QUrl &qml, const QVariantMap &initialProperties)
{
    Q_ASSERT(!m_window);
    m_window = UiEngine::createWindow(qml, initialProperties);
    Q_ASSERT(m_window);
    m_window->installEventFilter(this);
    // Kept above the overlay while active (the overlay's stacking reads it).
    m_window->setProperty("keepAboveOverlay", true);
}

QmlWindow::~QmlWindow()
{
    // Not told of the window's own teardown: it is no QQuickWindow any more by then.
    if (m_window)
        m_window->removeEventFilter(this);
    delete m_window.data();
}

void QmlWindow::show()
{
    if (!m_window->isVisible()) {
        if (const QScreen *screen = QGuiApplication::primaryScreen()) {
            QRect frame = m_window->frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            m_window->setFramePosition(frame.topLeft());
        }
    }
    // Opens above the overlay, itself always on top; the overlay's stacking keeps it there while
    // it is the active window.
    m_window->setFlag(Qt::WindowStaysOnTopHint, true);
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
}

void QmlWindow::close()
{
    if (m_window->isVisible())
        m_window->close();
}

bool QmlWindow::isVisible() const
{
    return m_window->isVisible();
}

bool QmlWindow::eventFilter(QObject *watched, QEvent *event)
{
    // The window has already been hidden when its Close event is delivered; tell the owner after.
    if (watched == m_window && event->type() == QEvent::Close)
        QMetaObject::invokeMethod(this, &QmlWindow::closed, Qt::QueuedConnection);
    return QObject::eventFilter(watched, event);
}
