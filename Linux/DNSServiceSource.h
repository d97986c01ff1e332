// SPDX-License-Identifier: MIT
// DNSServiceSource: one DNS-SD operation (browse, resolve, record query) whose replies are read on a
// run loop: its descriptor is a descriptor source of the loop, and DNSServiceProcessResult runs there,
// so the operation's callbacks run on the loop's thread.
//
// Threads: the loop's thread only (create, cancel, destroy). Re-entrancy: a callback may cancel or
// drop its own source, or any other; the handle is deallocated only once DNSServiceProcessResult has
// returned, never inside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <TenvarDevice/RunLoop.h>

struct _DNSServiceRef_t;

namespace tn {

class DNSServiceSource : public std::enable_shared_from_this<DNSServiceSource> {
  public:
    // Called once when processing a reply fails (the daemon went away, for example); the source is
    // cancelled before.
    using FailureHandler = std::function<void(int32_t error)>;

    // Takes ownership of ref (deallocating it on failure) and watches its descriptor on loop in the
    // common modes. None when ref is null or the source cannot be made.
    static std::shared_ptr<DNSServiceSource>
    attach(_DNSServiceRef_t* ref, const std::shared_ptr<RunLoop>& loop, FailureHandler onFailure);
    ~DNSServiceSource();
    DNSServiceSource(const DNSServiceSource&) = delete;
    DNSServiceSource& operator=(const DNSServiceSource&) = delete;

    // Stops the operation: no callback of it starts afterwards. Idempotent.
    void cancel();
    bool isCancelled() const { return m_cancelled; }
    _DNSServiceRef_t* ref() const { return m_ref; }

  private:
    DNSServiceSource(_DNSServiceRef_t* ref, FailureHandler onFailure);
    static void readable(RunLoopDescriptorSource& source, int fd, uint32_t events, void* info);
    void deallocate();

    _DNSServiceRef_t* m_ref;
    FailureHandler m_onFailure;
    std::shared_ptr<RunLoopDescriptorSource> m_source;
    int m_processing = 0;
    bool m_cancelled = false;
};

// Runs work once on loop, from any thread (a one-shot timer in the common modes).
void performOnRunLoop(const std::shared_ptr<RunLoop>& loop, std::function<void()> work);

} // namespace tn
