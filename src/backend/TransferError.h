#pragma once

#include <QNetworkReply>

// How a finished reply's error is read, the same way for every transfer from the product server.
// Pure; any thread.
namespace TransferError {

// Errors of the connection itself (refused, reset, timed out, cancelled, proxy trouble), as
// opposed to the error codes Qt derives from an HTTP status or a reply it could not parse: after
// those an answer came, and its status and body say what happened.
inline bool isTransport(QNetworkReply::NetworkError error)
{
    return error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied &&
           error != QNetworkReply::ProxyAuthenticationRequiredError;
}

} // namespace TransferError
