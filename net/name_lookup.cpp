// Name lookups on a thread of their own, abandoned by the caller at its deadline.
#include "net/name_lookup.h"

#include "net/socket_calls.h"
#include "support/threads.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace {

// Shared by the caller and the lookup's thread; the last of the two to let go frees it.
struct lookup_job {
    std::string host;
    addrinfo hints{};
    decltype(socket_call_table::getaddrinfo) call = nullptr;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    int status = EAI_AGAIN;
    addrinfo *found = nullptr;
};

long run_lookup(void *argument)
{
    std::unique_ptr<std::shared_ptr<lookup_job>> held(
        static_cast<std::shared_ptr<lookup_job> *>(argument));
    lookup_job &job = **held;
    addrinfo *found = nullptr;
    int status = job.call(job.host.c_str(), nullptr, &job.hints, &found);
    std::lock_guard<std::mutex> lock(job.mutex);
    if (job.abandoned) {
        if (status == 0 && found)
            freeaddrinfo(found);
        return 0;
    }
    job.status = status;
    job.found = status == 0 ? found : nullptr;
    job.done = true;
    job.finished.notify_one();
    return 0;
}

} // namespace

int lookup_host(const char *host, const addrinfo *hints, addrinfo **result, int timeout_ms)
{
    *result = nullptr;
    auto job = std::make_shared<lookup_job>();
    job->host = host;
    if (hints)
        job->hints = *hints;
    // Taken here: a test may change the table while an abandoned lookup still runs.
    job->call = socket_calls.getaddrinfo;
    auto *argument = new std::shared_ptr<lookup_job>(job);
    if (!tavi_thread_create("name lookup", run_lookup, argument)) {
        delete argument;
        return job->call(host, nullptr, hints, result);
    }
    std::unique_lock<std::mutex> lock(job->mutex);
    if (!job->finished.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                [&] { return job->done; })) {
        job->abandoned = true;
        return EAI_AGAIN;
    }
    *result = job->found;
    return job->status;
}
