#include "driver/worker_threads.h"

#include <utility>

namespace zel {

WorkerThreads::WorkerThreads(int count, std::function<void(int)> body, std::function<void()> onFailure) {
    threads_.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
    try {
        for (int t = 0; t < count; ++t) {
            threads_.emplace_back([this, t, body, onFailure]() {
                try {
                    body(t);
                } catch (...) {
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        if (!failure_) {
                            failure_ = std::current_exception();
                        }
                    }
                    onFailure();
                }
            });
        }
    } catch (...) {
        // A thread that could not be started: the ones running must still be stopped by the owner, who has not
        // got this object yet; tell them through onFailure and wait for them.
        onFailure();
        Join();
        throw;
    }
}

WorkerThreads::~WorkerThreads() { Join(); }

void WorkerThreads::Join() {
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void WorkerThreads::RethrowFailure() {
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failure = failure_;
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

bool WorkerThreads::Failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(failure_);
}

} // namespace zel
