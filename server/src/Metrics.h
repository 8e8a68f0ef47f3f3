#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The server's counters, read as Prometheus text at /metrics. Every update is a relaxed atomic
// add on fixed storage (no lock, no allocation), so loops and database workers count freely.
// Routes are the router's fixed list, given once; a path outside it counts as "other".
class Metrics {
public:
    // Upper bounds in seconds of the latency buckets (+Inf is implied).
    static constexpr std::array<double, 12> buckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                       0.1,   0.25,   0.5,   1,    2.5,   10};

    explicit Metrics(std::vector<std::string> routes);
    ~Metrics();

    // The index of `route` in the list ("other" when absent), for request().
    size_t route(std::string_view route) const;
    void request(size_t route, unsigned status, std::chrono::steady_clock::duration took);

    int64_t answersInFlight() const;
    void answerStarted();
    void answerEnded();
    void piece();
    void firstToken(std::chrono::steady_clock::duration took);
    void upstreamError();
    // A request refused by the in-process limiter; `limit` is one of a few fixed names.
    void refused(std::string_view limit);
    void databaseWait(std::chrono::steady_clock::duration waited);
    void databaseError();
    void databaseRejected(); // queue full or waited too long
    void connectionRefused();

    std::string render() const;

    struct Histogram;

private:
    struct Data;
    std::unique_ptr<Data> d;
};
