// Work split over threads that share only read-only data.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lib.h"

/// Runs walk(i) for every group i < n. Groups share nothing but read-only
/// data: they are walked in parallel by at most `workers` threads (0: OpenMP's
/// default), never more than the cores this process may run on, and a failure
/// in one is raised (naming filename) once all have ended. The calling thread
/// walks too and is the only one that may ask the interpreter: it looks for
/// Ctrl-C between groups, and the others see the flag and start no new group.
/// A thread that cannot be started (a memory or process limit) stops the
/// call with an error instead of ending the process, as an OpenMP runtime does.
template <typename Walk>
void walkGroups(size_t groups, const std::string& filename, int workers, Walk&& walk) {
    std::vector<std::exception_ptr> failures(groups);
    utils::checkInterrupt();
    std::atomic<bool> stop{false};
    std::atomic<size_t> next{0};
    const size_t wanted = workers > 0 ? static_cast<size_t>(workers) : static_cast<size_t>(omp_get_max_threads());
    const size_t threads = std::max<size_t>(1, std::min({wanted, utils::availableCores(), groups}));
    auto work = [&](bool caller) {
        for (size_t gi; (gi = next++) < groups;) {
            if (caller) {
                try {
                    utils::checkInterrupt();
                } catch (const utils::Interrupted&) {
                    stop = true;
                }
            }
            if (stop) return;
            try {
                walk(gi);
            } catch (...) {
                failures[gi] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> helpers;
    std::string cannotStart;
    try {
        helpers.reserve(threads - 1);
        for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work, false);
    } catch (const std::system_error& e) {
        stop = true;
        cannotStart = "Cannot start " + std::to_string(threads) + " search threads (" + e.what() +
                      "); ask for fewer workers";
    }
    if (cannotStart.empty()) work(true);
    for (std::thread& t : helpers) t.join();
    if (!cannotStart.empty()) throw std::runtime_error(cannotStart);
    if (stop) throw utils::Interrupted();
    for (const auto& failure : failures) {
        if (failure) utils::namingFile(filename, [&] { std::rethrow_exception(failure); });
    }
}
