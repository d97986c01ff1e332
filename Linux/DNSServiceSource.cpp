// SPDX-License-Identifier: MIT
// DNSServiceSource: a DNS-SD operation read on a run loop.
#include "Linux/DNSServiceSource.h"

#include <dns_sd.h>

#include "Shared/AutoreleasePool.h"

namespace tn {

namespace {

// The info is a heap-allocated weak_ptr with a single owner. Retaining hands back the same
// pointer, so releaseWeak must run only once for it.
void* retainWeak(void* info) {
    return info;
}
void releaseWeak(void* info) {
    delete static_cast<std::weak_ptr<DNSServiceSource>*>(info);
}

} // namespace

DNSServiceSource::DNSServiceSource(_DNSServiceRef_t* ref, FailureHandler onFailure)
    : m_ref(ref), m_onFailure(std::move(onFailure)) {}

std::shared_ptr<DNSServiceSource> DNSServiceSource::attach(_DNSServiceRef_t* ref,
                                                           const std::shared_ptr<RunLoop>& loop,
                                                           FailureHandler onFailure) {
    if (!ref)
        return nullptr;
    std::shared_ptr<DNSServiceSource> self(new DNSServiceSource(ref, std::move(onFailure)));
    const int fd = DNSServiceRefSockFD(ref);
    // Held weakly, because a shared pointer here would form a cycle through m_source and the
    // object would never be destroyed.
    RunLoopContext context{new std::weak_ptr<DNSServiceSource>(self), retainWeak, releaseWeak};
    self->m_source =
        fd < 0 ? nullptr
               : RunLoopDescriptorSource::create(fd, RunLoopDescriptorSource::Readable, readable, context);
    if (!self->m_source) {
        // With a negative descriptor no source was created to take the context, so its weak
        // pointer is deleted by hand.
        if (fd < 0)
            releaseWeak(context.info);
        return nullptr; // the destructor deallocates ref
    }
    loop->addDescriptorSource(self->m_source, kRunLoopCommonModes);
    return self;
}

DNSServiceSource::~DNSServiceSource() {
    // cancel returns early when the source was cancelled before, so deallocate is called as well
    // to free a handle still held. It does nothing once m_ref is null.
    cancel();
    deallocate();
}

void DNSServiceSource::readable(RunLoopDescriptorSource&, int, uint32_t, void* info) {
    // The lock keeps the object alive until this function returns, even if a reply's callback
    // drops the last other reference.
    std::shared_ptr<DNSServiceSource> self = static_cast<std::weak_ptr<DNSServiceSource>*>(info)->lock();
    if (!self || self->m_cancelled || !self->m_ref)
        return;
    // The replies' work autoreleases (the centers it looks up, for one): each pass drains its own.
    DNSServiceErrorType error;
    {
        tn::AutoreleasePool pool;
        // A count, not a flag: a callback that runs the loop can enter this function again, and
        // the handle may go only after the outermost call.
        ++self->m_processing;
        error = DNSServiceProcessResult(self->m_ref);
        --self->m_processing;
    }
    // A cancel made inside a callback left the handle in place; the outermost pass frees it here.
    if (self->m_cancelled) {
        if (self->m_processing == 0)
            self->deallocate();
        return;
    }
    if (error != kDNSServiceErr_NoError) {
        self->cancel();
        if (self->m_onFailure) {
            // Moved out before the call, so the handler cannot run a second time.
            FailureHandler onFailure = std::move(self->m_onFailure);
            onFailure(error);
        }
    }
}

void DNSServiceSource::cancel() {
    if (m_cancelled)
        return;
    m_cancelled = true;
    if (m_source)
        m_source->invalidate();
    if (m_processing == 0)
        deallocate();
}

void DNSServiceSource::deallocate() {
    if (m_ref) {
        DNSServiceRefDeallocate(m_ref);
        m_ref = nullptr;
    }
}

void performOnRunLoop(const std::shared_ptr<RunLoop>& loop, std::function<void()> work) {
    if (!loop)
        return;
    auto* package = new std::function<void()>(std::move(work));
    // No retain function is given: the context owns package, and its release function deletes the
    // work.
    RunLoopContext context{package, nullptr,
                           [](void* info) { delete static_cast<std::function<void()>*>(info); }};
    auto timer = RunLoopTimer::create(
        0, 0, [](RunLoopTimer&, void* info) { (*static_cast<std::function<void()>*>(info))(); }, context);
    if (timer)
        loop->addTimer(timer, kRunLoopCommonModes);
}

} // namespace tn
