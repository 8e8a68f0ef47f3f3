#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Checks a release archive against a minisign signature (Ed25519). Pure: no I/O, any thread.
namespace ReleaseSignature {

// True when `signature` (the text of a .minisig file) was made for `data` by the key
// `publicKey` (the base64 line of a minisign public key, or the whole .pub file): the key ids
// match, the signature over the data (or over its BLAKE2b-512 digest, minisign's default) holds,
// and so does the global signature over the trusted comment.
bool verify(const QString &publicKey, const QString &signature, const QByteArray &data);

// The signature's trusted comment when verify() holds; nothing otherwise.
std::optional<QString> verifiedComment(const QString &publicKey, const QString &signature, const QByteArray &data);

} // namespace ReleaseSignature
