#pragma once

#include <QSettings>

// The application's settings file (organisation and application "Tovrin"), for what the overlay
// keeps beside the user's settings: its frame and the dismissed capture notice.
namespace SettingsStore {

inline QSettings open()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Tovrin"), QStringLiteral("Tovrin"));
}

} // namespace SettingsStore
