#include "CodeMailer.h"

#include "Crypto.h"

#include <ctime>

namespace {

// The address inside "Name <address>", or the text itself.
std::string bareAddress(const std::string &from)
{
    const size_t open = from.rfind('<');
    const size_t close = from.rfind('>');
    if (open != std::string::npos && close != std::string::npos && close > open)
        return from.substr(open + 1, close - open - 1);
    return from;
}

bool hasCredentials(const std::string &url)
{
    const size_t start = url.find("://");
    const size_t at = url.find('@', start == std::string::npos ? 0 : start + 3);
    const size_t slash = url.find('/', start == std::string::npos ? 0 : start + 3);
    return at != std::string::npos && (slash == std::string::npos || at < slash);
}

} // namespace

std::string CodeMailer::message(const std::string &from, const std::string &to, const std::string &code, long now)
{
    const std::time_t time = now;
    std::tm utc{};
    gmtime_r(&time, &utc);
    static const char *days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char date[64];
    std::snprintf(date, sizeof date, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[utc.tm_wday], utc.tm_mday,
                  months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    const std::string domain = bareAddress(from).substr(bareAddress(from).find('@') + 1);
    return "From: " + from + "\r\n" + "To: <" + to + ">\r\n" + "Subject: Your Tovrin sign-in code: " + code + "\r\n" +
           "Date: " + date + "\r\n" + "Message-ID: <" + Crypto::randomHex(16) + "@" + domain + ">\r\n" +
           "MIME-Version: 1.0\r\n" + "Content-Type: text/plain; charset=utf-8\r\n" + "\r\n" +
           "Your Tovrin sign-in code is " + code + ".\r\n\r\n" +
           "Enter it in Tovrin within 10 minutes. If you didn't ask for it, you can ignore this mail.\r\n";
}

void CodeMailer::send(UpstreamClient &client, const std::string &to, const std::string &code,
                      std::function<void(bool, const std::string &)> done) const
{
    UpstreamClient::Request request;
    request.url = m_url;
    request.smtp = true;
    request.mailFrom = "<" + bareAddress(m_from) + ">";
    request.mailTo = {"<" + to + ">"};
    request.body = message(m_from, to, code, long(std::time(nullptr)));
    request.requireTls = m_url.rfind("smtps://", 0) != 0 && hasCredentials(m_url);
    request.timeoutMs = 30'000;
    client.fetch(std::move(request), [done = std::move(done)](long, std::string, UpstreamClient::Outcome outcome) {
        done(outcome.ok, outcome.detail);
    });
}
