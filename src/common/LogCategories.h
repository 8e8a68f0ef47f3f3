#pragma once

#include <QLoggingCategory>

// One logging category per layer: "tovrin.audio", "tovrin.speech", "tovrin.backend",
// "tovrin.session", "tovrin.desktop", "tovrin.update", "tovrin.ui". Warnings are on by default,
// the rest through QT_LOGGING_RULES (for example "tovrin.*.debug=true"). Each layer logs under its
// own. Never a token, a sign-in code, an e-mail address or transcript or answer text, at any level.
Q_DECLARE_LOGGING_CATEGORY(lcAudio)
Q_DECLARE_LOGGING_CATEGORY(lcSpeech)
Q_DECLARE_LOGGING_CATEGORY(lcBackend)
Q_DECLARE_LOGGING_CATEGORY(lcSession)
Q_DECLARE_LOGGING_CATEGORY(lcDesktop)
Q_DECLARE_LOGGING_CATEGORY(lcUpdate)
Q_DECLARE_LOGGING_CATEGORY(lcUi)
