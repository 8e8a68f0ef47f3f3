#pragma once

#include "common/Result.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The release manifest the product server publishes at releases/latest.json. A plain value;
// decoding does no I/O. Members the manifest holds beyond these are ignored.
struct Release {
    QString version; // dot-separated numbers
    QString zip;     // the archive's address: absolute, or relative to the server's base address
    QString sha256;  // the archive's SHA-256 digest in hexadecimal, either case
    std::optional<QString> notes;
    // The text of a minisign signature of the archive; required when the build has an update key.
    std::optional<QString> signature;

    // A JSON object with text members "version", "zip" and "sha256"; "notes" and "signature" are
    // optional but must be text when present (null counts as absent). Anything else fails with
    // a description fit for the user.
    static Result<Release> decode(const QByteArray &body);
};
