#pragma once

#include "common/Result.h"

#include <QString>

#include <optional>

// A Tovrin bundle: a folder that packaging marked as one with a small manifest,
// share/tovrin/bundle.json ({"id": "app.tovrin.Tovrin", "version": "0.2.0"}), its program at
// bin/tovrin. Only such a folder is ever replaced by an update: an install under a shared prefix
// or a build tree has no manifest. Any thread; reads files, keeps no state.
namespace Bundle {

inline constexpr const char *appId = "app.tovrin.Tovrin";

QString manifestPath(const QString &folder);

// The version the folder's manifest names; nothing when the folder is not a marked bundle (no
// manifest, one that is not JSON, another id, no version, or no executable bin/tovrin).
std::optional<QString> markedVersion(const QString &folder);

// The bundle the copy running from `executable` may replace, or why it may not, in the words the
// user reads after "Check for Updates": under /usr it belongs to the package manager; otherwise
// it must be the bin/tovrin of a marked bundle in a folder the user can write.
Result<QString> replaceable(const QString &executable);

} // namespace Bundle
