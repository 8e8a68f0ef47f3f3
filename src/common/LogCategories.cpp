#include "common/LogCategories.h"

Q_LOGGING_CATEGORY(lcAudio, "tovrin.audio", QtWarningMsg)
Q_LOGGING_CATEGORY(lcSpeech, "tovrin.speech", QtWarningMsg)
Q_LOGGING_CATEGORY(lcBackend, "tovrin.backend", QtWarningMsg)
Q_LOGGING_CATEGORY(lcSession, "tovrin.session", QtWarningMsg)
Q_LOGGING_CATEGORY(lcDesktop, "tovrin.desktop", QtWarningMsg)
Q_LOGGING_CATEGORY(lcUpdate, "tovrin.update", QtWarningMsg)
Q_LOGGING_CATEGORY(lcUi, "tovrin.ui", QtWarningMsg)
