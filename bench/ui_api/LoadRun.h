/*
 * Sends HTTP load from several client threads and turns the timings into a request rate and a p99
 * latency. The constructor makes the sessions once; a batch gives each of them its own thread,
 * waits for them all, and adds to the totals of requests and wall time. Threads time their
 * requests into vectors of their own and merge them into the shared latencies under the mutex. The
 * result covers all batches so far, so at least one must have run before it is asked for; the
 * reporting function then copies it into the benchmark's counters.
 */
#pragma once

// Client load for the UI API benchmarks: client threads, each on a
// connection of its own (plain, or TLS taking any certificate; unless kept
// alive, the client asks for a close and connects anew for each request),
// each sending a number of GET requests per batch and checking every reply
// (status 200, and the expected body unless it is empty); requests per
// second and the p99 latency over all batches.

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <benchmark/benchmark.h>

#include "UiApiClient.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zarv::bench {

struct Measured {
    double requestsPerSecond = 0;
    double p99Microseconds = 0;
};

class LoadRun {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    LoadRun(std::uint16_t port, std::string path, Headers headers, std::string expectedBody, int clients,
            int requestsPerClient, bool https = false, bool keepAlive = false)
        : path_(std::move(path)), headers_(std::move(headers)), expected_(std::move(expectedBody)),
          requestsPerClient_(requestsPerClient) {
        for (int i = 0; i < clients; ++i) {
            // Both kinds are held through the plain session's base class, so runClient serves HTTP
            // and HTTPS alike.
            if (https)
                sessions_.push_back(
                    std::make_unique<Poco::Net::HTTPSClientSession>("127.0.0.1", port, test::acceptingClientContext()));
            else
                sessions_.push_back(std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", port));
            sessions_.back()->setKeepAlive(keepAlive);
        }
    }

    // Wall seconds of one batch; latencies are kept.
    double batch() {
        // The batch time includes starting and joining the threads, which weighs less the more
        // requests a client sends.
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (auto& session : sessions_)
            threads.emplace_back([this, &session] { runClient(*session); });
        for (auto& thread : threads)
            thread.join();
        requests_ += sessions_.size() * static_cast<std::uint64_t>(requestsPerClient_);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        wallSeconds_ += seconds;
        return seconds;
    }

    Measured result() {
        std::sort(latencies_.begin(), latencies_.end());
        Measured measured;
        measured.requestsPerSecond = static_cast<double>(requests_) / wallSeconds_;
        // The index stays below the size because the division rounds down: 800 latencies give
        // index 792, the 793rd smallest, and a single one gives index 0.
        if (!latencies_.empty())
            measured.p99Microseconds = latencies_[latencies_.size() * 99 / 100];
        return measured;
    }

    std::uint64_t requests() const { return requests_; }

private:
    void runClient(Poco::Net::HTTPClientSession& session) {
        // Kept per thread so that clients do not wait for the mutex between timed requests; it is
        // taken once, at the end.
        std::vector<double> latencies;
        latencies.reserve(static_cast<std::size_t>(requestsPerClient_));
        std::string body;
        for (int i = 0; i < requestsPerClient_; ++i) {
            // Without keep-alive the connect, and over HTTPS the handshake, falls inside this
            // time, since the session connects in sendRequest.
            const auto start = std::chrono::steady_clock::now();
            Poco::Net::HTTPRequest request("GET", path_, Poco::Net::HTTPMessage::HTTP_1_1);
            // The session has the last word: with its own keep-alive off, sendRequest changes this
            // to a close.
            request.setKeepAlive(true);
            for (const auto& [name, value] : headers_)
                request.set(name, value);
            session.sendRequest(request);
            Poco::Net::HTTPResponse response;
            std::istream& stream = session.receiveResponse(response);
            // Reads to the end before the clock stops, so the latency covers the whole body, and a
            // kept-alive connection is ready for the next request.
            body.assign(std::istreambuf_iterator<char>(stream), {});
            // Thrown in a client thread and not caught there, so a wrong reply ends the process
            // instead of entering the figures.
            if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK || (!expected_.empty() && body != expected_))
                throw std::runtime_error("unexpected reply");
            latencies.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
        std::lock_guard<std::mutex> lock(mutex_);
        latencies_.insert(latencies_.end(), latencies.begin(), latencies.end());
    }

    std::string path_;
    Headers headers_;
    std::string expected_;
    int requestsPerClient_;
    std::vector<std::unique_ptr<Poco::Net::HTTPClientSession>> sessions_;
    // Guards latencies_ while clients merge; the totals need no lock, as batch() updates them
    // after the joins.
    std::mutex mutex_;
    std::vector<double> latencies_;
    std::uint64_t requests_ = 0;
    double wallSeconds_ = 0;
};

inline void report(benchmark::State& state, LoadRun& run, const Measured& measured) {
    state.counters["req_per_s"] = measured.requestsPerSecond;
    state.counters["p99_us"] = measured.p99Microseconds;
    state.SetItemsProcessed(static_cast<std::int64_t>(run.requests()));
}

} // namespace zarv::bench
