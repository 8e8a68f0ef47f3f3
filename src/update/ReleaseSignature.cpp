#include "update/ReleaseSignature.h"

#include <QCryptographicHash>
#include <QStringList>

#include <openssl/evp.h>

#include <memory>
#include <optional>

namespace {

constexpr int keyIdSize = 8;
constexpr int publicKeySize = 32;
constexpr int signatureSize = 64;

struct KeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

QStringList meaningfulLines(const QString &text)
{
    QStringList lines;
    for (QString line : text.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (!line.isEmpty())
            lines.append(line);
    }
    return lines;
}

std::optional<QByteArray> base64(const QString &text)
{
    const auto decoded =
        QByteArray::fromBase64Encoding(text.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

// "Ed" + key id + 32-byte key, from the last line that is not a comment.
std::optional<QByteArray> decodePublicKey(const QString &text)
{
    QStringList lines = meaningfulLines(text);
    lines.removeIf([](const QString &line) { return line.startsWith(QLatin1String("untrusted comment:")); });
    if (lines.isEmpty())
        return std::nullopt;
    const auto key = base64(lines.last());
    if (!key || key->size() != 2 + keyIdSize + publicKeySize || !key->startsWith("Ed"))
        return std::nullopt;
    return key;
}

bool ed25519Verify(const QByteArray &publicKey, const QByteArray &signature, const QByteArray &message)
{
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(publicKey.constData()),
        size_t(publicKey.size())));
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                            size_t(signature.size()), reinterpret_cast<const unsigned char *>(message.constData()),
                            size_t(message.size())) == 1;
}

} // namespace

bool ReleaseSignature::verify(const QString &publicKeyText, const QString &signatureText, const QByteArray &data)
{
    return verifiedComment(publicKeyText, signatureText, data).has_value();
}

std::optional<QString> ReleaseSignature::verifiedComment(const QString &publicKeyText, const QString &signatureText,
                                                         const QByteArray &data)
{
    const auto key = decodePublicKey(publicKeyText);
    if (!key)
        return std::nullopt;

    // untrusted comment, signature line, trusted comment, global signature.
    const QStringList lines = meaningfulLines(signatureText);
    if (lines.size() != 4 || !lines[0].startsWith(QLatin1String("untrusted comment:")))
        return std::nullopt;
    const QString trustedPrefix = QStringLiteral("trusted comment: ");
    if (!lines[2].startsWith(trustedPrefix))
        return std::nullopt;
    const auto signature = base64(lines[1]);
    const auto globalSignature = base64(lines[3]);
    if (!signature || signature->size() != 2 + keyIdSize + signatureSize || !globalSignature ||
        globalSignature->size() != signatureSize)
        return std::nullopt;

    const QByteArray algorithm = signature->left(2);
    const QByteArray keyId = signature->mid(2, keyIdSize);
    const QByteArray dataSignature = signature->mid(2 + keyIdSize);
    if (keyId != key->mid(2, keyIdSize))
        return std::nullopt;
    const QByteArray rawKey = key->mid(2 + keyIdSize);

    QByteArray message;
    if (algorithm == "ED")
        message = QCryptographicHash::hash(data, QCryptographicHash::Blake2b_512);
    else if (algorithm == "Ed")
        message = data;
    else
        return std::nullopt;
    if (!ed25519Verify(rawKey, dataSignature, message))
        return std::nullopt;

    const QByteArray trustedComment = lines[2].mid(trustedPrefix.size()).toUtf8();
    if (!ed25519Verify(rawKey, *globalSignature, dataSignature + trustedComment))
        return std::nullopt;
    return QString::fromUtf8(trustedComment);
}
