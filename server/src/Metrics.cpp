/*
 * Counts events in atomics and histograms and prints them as Prometheus text. The constructor
 * fixes the list of routes; route() turns a path into an index, which request() takes to count the
 * status and the latency. answerStarted() and answerEnded() must come in pairs, because the
 * in-flight gauge is their difference. render() reads while other threads go on counting, so one
 * page may mix values from slightly different moments.
 */
#include "Metrics.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace {

constexpr unsigned lowestStatus = 100;
// Size of the per-status array, indexed by status minus 100: a 404 is counted in slot 304.
constexpr unsigned statusCount = 500; // 100…599
// The position here is the index into Data::refusals, and the text is both what refused() matches
// and the label render() prints. Renaming an entry therefore means changing its callers too.
const char *const limitNames[] = {"code_requests_per_client", "codes_per_address", "verifies_per_client",
                                  "speech_tokens_per_user",   "answers_at_once",   "answers_per_hour",
                                  "connections_per_client"};
constexpr size_t limitCount = std::size(limitNames);

double seconds(std::chrono::steady_clock::duration took)
{
    return std::chrono::duration<double>(took).count();
}

} // namespace

// Each slot counts only its own values and render() adds them up, so an update touches one slot
// and the sum. The extra slot takes values above the last bound.
struct Metrics::Histogram {
    std::array<std::atomic<uint64_t>, buckets.size() + 1> counts{};
    std::atomic<uint64_t> sumMicros{0};

    void add(double value)
    {
        // Finds the first bound that is not below the value. 0.003 passes 0.001 and 0.0025 and
        // lands in slot 2 (0.005); exactly 0.005 lands there too, as "le" includes its bound. 12
        // passes all the bounds and lands in the +Inf slot.
        size_t i = 0;
        while (i < buckets.size() && value > buckets[i])
            ++i;
        counts[i].fetch_add(1, std::memory_order_relaxed);
        // Summed in whole microseconds, any fraction dropped: 0.25 s adds 250000. render() divides
        // back to seconds.
        sumMicros.fetch_add(uint64_t(value * 1e6), std::memory_order_relaxed);
    }

    void render(std::string &out, const std::string &name, const std::string &labels) const
    {
        // Prometheus expects each bucket to include the smaller ones: slots holding 3, 1, 0 print
        // as 3, 4, 4.
        uint64_t cumulative = 0;
        char line[256];
        // Joins the caller's labels to "le": {route="other",le="0.001"} with labels, {le="0.001"}
        // without.
        const std::string sep = labels.empty() ? "" : ",";
        for (size_t i = 0; i <= buckets.size(); ++i) {
            cumulative += counts[i].load(std::memory_order_relaxed);
            if (i < buckets.size())
                std::snprintf(line, sizeof line, "%s_bucket{%s%sle=\"%g\"} %llu\n", name.c_str(), labels.c_str(),
                              sep.c_str(), buckets[i], (unsigned long long)cumulative);
            else
                std::snprintf(line, sizeof line, "%s_bucket{%s%sle=\"+Inf\"} %llu\n", name.c_str(), labels.c_str(),
                              sep.c_str(), (unsigned long long)cumulative);
            out += line;
        }
        const std::string braces = labels.empty() ? "" : "{" + labels + "}";
        // The count reuses the running total instead of loading the slots again, so it equals the
        // +Inf bucket even if values arrive meanwhile.
        std::snprintf(line, sizeof line, "%s_sum%s %.6f\n%s_count%s %llu\n", name.c_str(), braces.c_str(),
                      double(sumMicros.load(std::memory_order_relaxed)) / 1e6, name.c_str(), braces.c_str(),
                      (unsigned long long)cumulative);
        out += line;
    }
};

struct Metrics::Data {
    struct Route {
        std::string name;
        std::array<std::atomic<uint64_t>, statusCount> byStatus{};
        Histogram latency;
    };
    // Held by pointer because atomics can't be moved, which a growing vector would need. As the
    // vector no longer changes, threads read it without a lock.
    std::vector<std::unique_ptr<Route>> routes; // fixed after construction
    // A gauge that goes down as well as up, hence signed.
    std::atomic<int64_t> answersInFlight{0};
    std::atomic<uint64_t> answers{0};
    std::atomic<uint64_t> pieces{0};
    std::atomic<uint64_t> upstreamErrors{0};
    Histogram firstToken;
    std::array<std::atomic<uint64_t>, limitCount> refusals{};
    Histogram databaseWait;
    std::atomic<uint64_t> databaseErrors{0};
    std::atomic<uint64_t> databaseRejected{0};
    std::atomic<uint64_t> connectionsRefused{0};
};

Metrics::Metrics(std::vector<std::string> routes) : d(std::make_unique<Data>())
{
    // Goes last, where route() and request() expect their fallback. It also keeps the list from
    // being empty, so size() - 1 is a valid index.
    routes.push_back("other");
    for (std::string &name : routes) {
        d->routes.push_back(std::make_unique<Data::Route>());
        d->routes.back()->name = std::move(name);
    }
}

Metrics::~Metrics() = default;

size_t Metrics::route(std::string_view route) const
{
    // Stops before the last entry, since "other" is what falls through: with three routes given,
    // an unknown path yields 3.
    for (size_t i = 0; i + 1 < d->routes.size(); ++i) {
        if (d->routes[i]->name == route)
            return i;
    }
    return d->routes.size() - 1;
}

void Metrics::request(size_t route, unsigned status, std::chrono::steady_clock::duration took)
{
    // An index past the end counts as "other" instead of reading outside the vector.
    Data::Route &r = *d->routes[std::min(route, d->routes.size() - 1)];
    // A status outside 100 to 599 has no slot and is left out, yet its latency is still recorded
    // below.
    if (status >= lowestStatus && status < lowestStatus + statusCount)
        r.byStatus[status - lowestStatus].fetch_add(1, std::memory_order_relaxed);
    r.latency.add(seconds(took));
}

int64_t Metrics::answersInFlight() const
{
    return d->answersInFlight.load(std::memory_order_relaxed);
}

void Metrics::answerStarted()
{
    d->answersInFlight.fetch_add(1, std::memory_order_relaxed);
    d->answers.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::answerEnded()
{
    // Call once for each answerStarted(), also when the answer fails, or the gauge drifts.
    d->answersInFlight.fetch_sub(1, std::memory_order_relaxed);
}

void Metrics::piece()
{
    d->pieces.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::firstToken(std::chrono::steady_clock::duration took)
{
    d->firstToken.add(seconds(took));
}

void Metrics::upstreamError()
{
    d->upstreamErrors.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::refused(std::string_view limit)
{
    // The name must match exactly; one that isn't in the table is counted nowhere.
    for (size_t i = 0; i < limitCount; ++i) {
        if (limit == limitNames[i]) {
            d->refusals[i].fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}

void Metrics::databaseWait(std::chrono::steady_clock::duration waited)
{
    d->databaseWait.add(seconds(waited));
}

void Metrics::databaseError()
{
    d->databaseErrors.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::databaseRejected()
{
    d->databaseRejected.fetch_add(1, std::memory_order_relaxed);
}

void Metrics::connectionRefused()
{
    d->connectionsRefused.fetch_add(1, std::memory_order_relaxed);
}

std::string Metrics::render() const
{
    std::string out;
    char line[256];
    auto counter = [&](const char *name, const char *help, const char *type, long long value) {
        // snprintf cuts what doesn't fit in the 256 bytes, so the help text and the name, printed
        // three times, have to stay short.
        std::snprintf(line, sizeof line, "# HELP %s %s\n# TYPE %s %s\n%s %lld\n", name, help, name, type, name, value);
        out += line;
    };
    out += "# HELP tovrin_http_requests_total Requests answered, by route and status.\n"
           "# TYPE tovrin_http_requests_total counter\n";
    for (const auto &route : d->routes) {
        for (unsigned i = 0; i < statusCount; ++i) {
            // Zero counts are skipped, as each route would otherwise print 500 lines. A series
            // first appears with its first request.
            if (const uint64_t n = route->byStatus[i].load(std::memory_order_relaxed)) {
                std::snprintf(line, sizeof line, "tovrin_http_requests_total{route=\"%s\",status=\"%u\"} %llu\n",
                              route->name.c_str(), i + lowestStatus, (unsigned long long)n);
                out += line;
            }
        }
    }
    out += "# HELP tovrin_http_request_duration_seconds Time from a request's head to its answer.\n"
           "# TYPE tovrin_http_request_duration_seconds histogram\n";
    // The HELP and TYPE lines above are written once for all routes; Histogram::render() adds only
    // the samples.
    for (const auto &route : d->routes)
        route->latency.render(out, "tovrin_http_request_duration_seconds", "route=\"" + route->name + "\"");
    counter("tovrin_answers_in_flight", "Answers streaming now.", "gauge", d->answersInFlight.load());
    counter("tovrin_answers_total", "Answers started.", "counter", (long long)d->answers.load());
    counter("tovrin_answer_pieces_total", "Pieces relayed to clients.", "counter", (long long)d->pieces.load());
    counter("tovrin_upstream_errors_total", "Answers that failed upstream.", "counter",
            (long long)d->upstreamErrors.load());
    out += "# HELP tovrin_upstream_first_token_seconds Time from a question to the model's first piece.\n"
           "# TYPE tovrin_upstream_first_token_seconds histogram\n";
    d->firstToken.render(out, "tovrin_upstream_first_token_seconds", "");
    out += "# HELP tovrin_limiter_refusals_total Requests refused by a limit.\n"
           "# TYPE tovrin_limiter_refusals_total counter\n";
    // Unlike the statuses, these are printed at zero too, so each limit has its series from the
    // start.
    for (size_t i = 0; i < limitCount; ++i) {
        std::snprintf(line, sizeof line, "tovrin_limiter_refusals_total{limit=\"%s\"} %llu\n", limitNames[i],
                      (unsigned long long)d->refusals[i].load());
        out += line;
    }
    out += "# HELP tovrin_db_pool_wait_seconds Time a database job waited for a worker.\n"
           "# TYPE tovrin_db_pool_wait_seconds histogram\n";
    d->databaseWait.render(out, "tovrin_db_pool_wait_seconds", "");
    counter("tovrin_db_errors_total", "Database jobs that failed.", "counter", (long long)d->databaseErrors.load());
    counter("tovrin_db_rejected_total", "Database jobs refused: queue full or waited too long.", "counter",
            (long long)d->databaseRejected.load());
    counter("tovrin_connections_refused_total", "Connections closed at once: over a connection cap.", "counter",
            (long long)d->connectionsRefused.load());
    return out;
}
