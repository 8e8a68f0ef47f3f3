#include "ui/overlay/CaptureStatus.h"

#include "desktop/compositor/CaptureExclusion.h"
#include "session/AppSettings.h"

using State = CaptureExclusion::State;

const QString CaptureStatus::hiddenText = QStringLiteral("Hidden from screen sharing");
const QString CaptureStatus::visibleText =
    QStringLiteral("Visible if you share your whole screen: share only the call's window or tab");
// Where the phone is paired from; nothing of an answer then reaches the shared screen.
const QString companionOffer =
    QStringLiteral("Settings, Account, Show Answers on Your Phone, and \"Show answers on: My phone\".");
const QString CaptureStatus::settingsKey = QStringLiteral("captureNoticeDismissed");

CaptureStatus::CaptureStatus(std::unique_ptr<CaptureExclusion> exclusion, QObject *parent)
    : QObject(parent), m_exclusion(std::move(exclusion)),
      m_dismissed(AppSettings::store().value(settingsKey, false).toBool())
{
    connect(m_exclusion.get(), &CaptureExclusion::stateChanged, this, &CaptureStatus::changed);
}

CaptureStatus::~CaptureStatus() = default;

bool CaptureStatus::hidden() const
{
    return m_exclusion->hidden();
}

QString CaptureStatus::indicatorText() const
{
    return hidden() ? hiddenText : visibleText;
}

bool CaptureStatus::noticeVisible() const
{
    const State state = m_exclusion->state();
    return m_overlayShown && !m_dismissed &&
           (state == State::NotAvailable || state == State::ConfigOnly || state == State::NotPossible);
}

QString CaptureStatus::noticeText() const
{
    switch (m_exclusion->state()) {
    case State::NotAvailable:
        return QStringLiteral("This version of your desktop can't hide Tovrin from screen sharing. "
                              "If you share your screen, share only the call's window or tab, or show "
                              "answers on your phone instead: ") +
               companionOffer;
    case State::ConfigOnly:
        return QStringLiteral("niri hides Tovrin from screen sharing only with a window rule. "
                              "Add this line to your niri config: include \"%1\"")
            .arg(m_exclusion->rulePath());
    case State::NotPossible:
        return QStringLiteral("This desktop can't hide Tovrin from screen sharing. "
                              "If you share your screen, share only the call's window or tab, or show "
                              "answers on your phone instead: ") +
               companionOffer;
    case State::Checking:
    case State::Hidden:
        break;
    }
    return {};
}

void CaptureStatus::overlayShown()
{
    if (m_overlayShown)
        return;
    m_overlayShown = true;
    m_exclusion->windowShown();
    Q_EMIT changed();
}

void CaptureStatus::dismissNotice()
{
    if (m_dismissed)
        return;
    m_dismissed = true;
    AppSettings::store().setValue(settingsKey, true);
    Q_EMIT changed();
}
