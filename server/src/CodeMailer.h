#pragma once

#include "UpstreamClient.h"

#include <functional>
#include <string>

// Mails sign-in codes through the operator's SMTP server. With user and password in an smtp://
// URL, STARTTLS is required, so the password never crosses the network in the clear.
class CodeMailer {
public:
    CodeMailer(std::string smtpUrl, std::string from) : m_url(std::move(smtpUrl)), m_from(std::move(from)) {}

    // `done(true)` on the client's loop once the SMTP server took the mail.
    void send(UpstreamClient &client, const std::string &to, const std::string &code,
              std::function<void(bool sent, const std::string &detail)> done) const; // detail: curl's, for the log

    // The message as uploaded: headers, a blank line, the text; CR LF line ends. Pure.
    static std::string message(const std::string &from, const std::string &to, const std::string &code, long now);

private:
    std::string m_url;
    std::string m_from;
};
