// Worker threads: a fixed number of threads running one body until it returns, joined when the object goes.
//
// The body decides when to return (it watches its own stop condition); WorkerThreads only starts and joins the
// threads and keeps the first exception a body threw, so that the owner can rethrow it on its own thread
// (RethrowFailure) after Join. A body that throws should also tell the others to stop (OnFailure is called on the
// failing thread, after the exception was kept).
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zel {

class WorkerThreads {
public:
    // Starts `count` threads (0 starts none) running body(worker index). onFailure runs on a thread whose body
    // threw, once per such thread.
    WorkerThreads(int count, std::function<void(int)> body, std::function<void()> onFailure);
    ~WorkerThreads(); // joins
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    int Count() const { return static_cast<int>(threads_.size()); }
    // Waits for every body to return; idempotent.
    void Join();
    // Rethrows the first exception a body threw, if any (call after Join).
    void RethrowFailure();
    bool Failed();

private:
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::exception_ptr failure_;
};

} // namespace zel
