// The server URL (TOVRIN_SERVER and the built-in value) and the speech URL (TOVRIN_SPEECH_URL).
//
// Properties: the server URL is the environment's value exactly when that parses strictly with a
// scheme and a host, else the built-in one under the same rule unless it is a "__" placeholder,
// else the default; the speech base is ws or wss with a host, and its listen URL keeps scheme,
// host and port and carries exactly the fixed path and query.
#include "FuzzCheck.h"

#include "backend/Config.h"
#include "speech/DeepgramStream.h"

#include <QUrl>

#include <cstdint>

namespace {

bool usable(const QString &text)
{
    if (text.isEmpty())
        return false;
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && !url.scheme().isEmpty() && !url.host().isEmpty();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The input is split at its first NUL: environment value, then the built-in value.
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype nul = bytes.indexOf('\0');
    const QString environment = QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
    const QString builtIn = nul < 0 ? QStringLiteral("__TOVRIN_SERVER_URL__") : QString::fromUtf8(bytes.mid(nul + 1));

    const QUrl server = Config::serverURL(&environment, builtIn);
    if (usable(environment))
        FUZZ_CHECK(server == QUrl(environment, QUrl::StrictMode));
    else if (!builtIn.startsWith(QLatin1String("__")) && usable(builtIn))
        FUZZ_CHECK(server == QUrl(builtIn, QUrl::StrictMode));
    else
        FUZZ_CHECK(server == QUrl(QStringLiteral("http://127.0.0.1:8787")));
    FUZZ_CHECK(Config::serverURL(nullptr, builtIn) == Config::serverURL(nullptr, builtIn));

    // Environment variables cannot hold a NUL; the first part stands for TOVRIN_SPEECH_URL.
    qputenv("TOVRIN_SPEECH_URL", environment.toUtf8());
    const QUrl base = DeepgramStream::defaultServiceBase();
    FUZZ_CHECK(base.scheme() == QLatin1String("ws") || base.scheme() == QLatin1String("wss"));
    FUZZ_CHECK(!base.host().isEmpty());
    FUZZ_CHECK(base.path().isEmpty() && !base.hasQuery() && base.userInfo().isEmpty());
    const QUrl listen = DeepgramStream::listenURL(base);
    FUZZ_CHECK(listen.isValid());
    FUZZ_CHECK(listen.scheme() == base.scheme() && listen.host() == base.host() && listen.port() == base.port());
    FUZZ_CHECK(listen.path() == QLatin1String("/v1/listen"));
    FUZZ_CHECK(listen.query(QUrl::FullyEncoded) == QLatin1String(DeepgramStream::listenQuery));
    return 0;
}
