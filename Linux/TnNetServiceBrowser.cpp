// SPDX-License-Identifier: MIT
// TnNetServiceBrowser: browse, resolve and IPv4 look-up of device services over DNS-SD, on a run loop.
#include "Linux/TnNetServiceBrowser.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <mutex>
#include <utility>

#include <dns_sd.h>

#include <TenvarDevice/ThreadSafety.h>
#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnDeviceCenter.h>
#include <TenvarDevice/TnDeviceCenterBrowser.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnLocalNotification.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "Shared/TnLocalNotificationInternal.h"
#include "Shared/TnLogInternal.h"
#include "WindowsTCP/BonjourEventThread.h"

namespace tn {

namespace {

// The activation notifications may come from any thread: they find the browser and its loop here.
struct ObserverEntry {
    // The registry does not keep a browser alive; once the last owner lets go, lock() gives null
    // and the notification is dropped.
    std::weak_ptr<TnNetServiceBrowser> browser;
    // Empty from create() until start() stores the loop there. appNotification() returns early
    // while it is empty.
    std::weak_ptr<RunLoop> loop;
};
tn::Mutex s_registryLock;
// The map is allocated on first use and not freed, so a notification that arrives while static
// objects are being destroyed still finds a live map.
std::map<uintptr_t, ObserverEntry>& registry() TN_REQUIRES(s_registryLock) {
    static auto* entries = new std::map<uintptr_t, ObserverEntry>;
    return *entries;
}
// IDs start at 1 because an m_observerID of 0 means "not registered", which detach() tests for.
uintptr_t s_nextObserverID TN_GUARDED_BY(s_registryLock) = 1;

// Joins the three parts with NUL bytes, which C strings cannot contain, so different triples
// cannot collide: "ab" + "c" and "a" + "bc" give different keys. The key must be built the same
// way wherever a service is stored, resolved or removed.
std::string serviceKey(const char* name, const char* type, const char* domain) {
    std::string key(name);
    key.push_back('\0');
    key += type;
    key.push_back('\0');
    key += domain;
    return key;
}

// Builds the key of a center in the record's dictionary: address "A" with port 5000 gives
// "A_5000". Adding and removing both go through here, so a change of format must stay common to
// both.
Retained<TnStringRef> centerKey(const std::string& address, int port) {
    const std::string text = address + "_" + std::to_string(static_cast<unsigned>(port));
    return Retained<TnStringRef>::adopt(TnStringCreateWithCString(text.c_str()));
}

} // namespace

// One resolution: the service's resolve, then the A-record query of its host. The replies come on
// the browser's loop; finish() hands the outcome back to the browser.
struct TnNetServiceBrowser::Resolver : std::enable_shared_from_this<Resolver> {
    // Weak because the browser owns its resolvers through m_resolvers; a strong pointer back would
    // keep both alive.
    std::weak_ptr<TnNetServiceBrowser> browser;
    std::string key;
    std::string name;
    uint32_t interfaceIndex = 0;
    int port = 0;
    // The open DNS-SD resolve. It is empty again once the resolve has answered, while the resolver
    // waits for the host's addresses.
    std::shared_ptr<DNSServiceSource> operation;
    std::vector<std::string> addresses;
    bool isResolving = false;

    // Ends the operation without telling the browser, which suits callers that drop the resolver
    // themselves. A second call does no harm, since the operation is already empty.
    void stop() {
        if (operation)
            operation->cancel();
        operation.reset();
        isResolving = false;
    }

    // Ends the resolution and reports it. The local reference is needed because resolverFinished()
    // takes this object out of m_resolvers, which may hold the last other reference.
    void finish(bool failed) {
        auto keep = shared_from_this();
        stop();
        if (auto owner = browser.lock())
            owner->resolverFinished(this, failed);
    }

    // The context is the raw pointer that didFindService() passed in, valid because m_resolvers
    // holds the resolver while the resolve is open. A good reply moves on to the host look-up; on
    // other paths finish(true) ends the resolution without a center.
    static void DNSSD_API resolveReply(DNSServiceRef, DNSServiceFlags, uint32_t interface,
                                       DNSServiceErrorType error, const char*, const char* hostTarget,
                                       uint16_t portInNetworkOrder, uint16_t, const unsigned char*,
                                       void* context) {
        auto* self = static_cast<Resolver*>(context);
        auto keep = self->shared_from_this();
        if (error != kDNSServiceErr_NoError || !hostTarget) {
            TN_LOG_DEBUG("TnNetServiceBrowser - %s did not resolve (%d)\n",
                         boundedForLog(self->name.c_str()).c_str(), error);
            self->finish(true);
            return;
        }
        // The port arrives in network byte order: the bytes 0x13 0x88 become 5000 on any host.
        self->port = ntohs(portInNetworkOrder);
        auto owner = self->browser.lock();
        if (!owner || !owner->m_loop) {
            self->finish(true);
            return;
        }
        // One answer is enough: the resolve ends and the look-up of the host's IPv4 addresses begins.
        self->operation->cancel();
        self->operation.reset();
        // With a recent answer at hand, lookUpHost() finishes this resolver before it returns
        // true. It returns false without having finished it, so that case is finished here.
        if (!owner->lookUpHost(hostTarget, interface, self->shared_from_this()))
            self->finish(true);
    }
};

// The IPv4 look-up of one host on one interface, shared by the resolvers of its services that ask
// while it runs or within kHostAnswerSeconds of its answer. It ends at its first answer: a DNS-SD
// handle left open is a handle the compatibility library may crash in when the daemon dies.
struct TnNetServiceBrowser::HostQuery : std::enable_shared_from_this<HostQuery> {
    static constexpr double kHostAnswerSeconds = 10;
    std::weak_ptr<TnNetServiceBrowser> browser;
    std::string key;
    std::shared_ptr<DNSServiceSource> operation;
    std::vector<std::string> addresses;
    // False while the look-up runs. Once it is true and the burst is over, the object stays in
    // m_hosts as a short-lived cache of the answer.
    bool answered = false;
    AbsoluteTime answeredAt = 0;
    // Weak so that a resolver stopped in the meantime, and dropped by the browser, is skipped when
    // the answer comes.
    std::vector<std::weak_ptr<Resolver>> waiting;

    // Leaves m_hosts first, so the next request for this host starts a new look-up instead of
    // joining a dead one. The local reference keeps the object valid after that erase, and the
    // waiting list is moved out so each entry is finished once.
    void failed() {
        auto keep = shared_from_this();
        if (auto owner = browser.lock())
            owner->m_hosts.erase(key);
        for (auto& weak : std::exchange(waiting, {}))
            if (auto resolver = weak.lock())
                resolver->finish(true);
    }

    // Collects the A records of the host and, at the end of a burst, hands them to the waiting
    // resolvers. An error fails them all.
    static void DNSSD_API addressReply(DNSServiceRef, DNSServiceFlags flags, uint32_t,
                                       DNSServiceErrorType error, const char*, uint16_t type, uint16_t,
                                       uint16_t length, const void* data, uint32_t, void* context) {
        auto* self = static_cast<HostQuery*>(context);
        auto keep = self->shared_from_this();
        if (error != kDNSServiceErr_NoError) {
            self->failed();
            return;
        }
        // An IPv4 address record carries exactly four bytes; anything else is ignored, though the
        // checks below still run for the reply.
        if (type == kDNSServiceType_A && length == 4 && data) {
            char text[INET_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET, data, text, sizeof text)) {
                const std::string address(text);
                // An add of a known address changes nothing, and a removal takes the address out
                // again, so the list holds no duplicates and keeps the order of arrival.
                auto at = std::find(self->addresses.begin(), self->addresses.end(), address);
                if ((flags & kDNSServiceFlagsAdd) && at == self->addresses.end())
                    self->addresses.push_back(address);
                else if (!(flags & kDNSServiceFlagsAdd) && at != self->addresses.end())
                    self->addresses.erase(at);
            }
        }
        // Addresses of one burst are collected; without any the look-up keeps going.
        self->answered = !self->addresses.empty();
        // With two addresses, the first reply carries the more-coming flag and is just stored; the
        // second comes without it and releases both to the resolvers.
        if ((flags & kDNSServiceFlagsMoreComing) || !self->answered)
            return;
        self->answeredAt = absoluteTimeGetCurrent();
        self->operation->cancel();
        // Finishing a resolver can reach the record's callbacks, which may stop the browser and
        // clear m_hosts. The loop therefore runs over a list moved out of the object, and the
        // reference taken above keeps the object alive.
        for (auto& weak : std::exchange(self->waiting, {}))
            if (auto resolver = weak.lock()) {
                // The addresses must be set before finish(), because resolverFinished() copies
                // them from the resolver.
                resolver->addresses = self->addresses;
                resolver->finish(false);
            }
    }
};

bool TnNetServiceBrowser::lookUpHost(const std::string& host, uint32_t interfaceIndex,
                                     const std::shared_ptr<Resolver>& resolver) {
    // The same host on two interfaces gets two look-ups. The NUL keeps host "a1" on interface 2
    // apart from host "a" on interface 12.
    const std::string key = host + '\0' + std::to_string(interfaceIndex);
    // Creates an empty slot when the key is new. The failure paths below erase it again, so no
    // null entry stays behind.
    std::shared_ptr<HostQuery>& query = m_hosts[key];
    // With the limit of 10 seconds, an answer 8 seconds old is reused and one 12 seconds old is
    // dropped. A look-up still running has no answer yet and is left alone.
    if (query && query->answered &&
        absoluteTimeGetCurrent() - query->answeredAt > HostQuery::kHostAnswerSeconds)
        query.reset(); // an old answer: ask again
    if (!query) {
        auto made = std::make_shared<HostQuery>();
        made->browser = weak_from_this();
        made->key = key;
        DNSServiceRef ref = nullptr;
        // The query gets a raw pointer as its context, so the object has to stay owned while the
        // operation is open; storing it in m_hosts below sees to that.
        if (DNSServiceQueryRecord(&ref, 0, interfaceIndex, host.c_str(), kDNSServiceType_A,
                                  kDNSServiceClass_IN, HostQuery::addressReply,
                                  made.get()) != kDNSServiceErr_NoError) {
            m_hosts.erase(key);
            return false;
        }
        // The look-up owns the operation, so the failure handler refers back to it weakly and does
        // not keep it alive.
        std::weak_ptr<HostQuery> weak = made;
        made->operation = DNSServiceSource::attach(ref, m_loop, [weak](int32_t) {
            if (auto failed = weak.lock())
                failed->failed();
        });
        if (!made->operation) {
            // This erase also ends the life of the slot that the query reference names, so nothing
            // may use it before the return.
            m_hosts.erase(key);
            return false;
        }
        query = made;
    }
    if (query->answered) {
        // Finishing here runs the record's callbacks inside this call. They may clear m_hosts, so
        // the query reference must not be used after finish().
        resolver->addresses = query->addresses;
        resolver->finish(false);
    } else {
        query->waiting.push_back(resolver);
    }
    return true;
}

// Registers the browser before adding the observers, so a notification that comes at once already
// finds it. The loop stays empty until start().
std::shared_ptr<TnNetServiceBrowser> TnNetServiceBrowser::create(__TnDeviceCenterBrowser* record) {
    std::shared_ptr<TnNetServiceBrowser> browser(new TnNetServiceBrowser(record));
    {
        tn::MutexLocker hold(s_registryLock);
        browser->m_observerID = s_nextObserverID++;
        registry()[browser->m_observerID] = ObserverEntry{browser, {}};
    }
    auto& center = LocalNotificationCenter::shared();
    // The observer is the ID in the shape of a pointer and is not to be dereferenced. A late
    // notification thus carries a number to look up, not the address of a browser that may be
    // gone.
    void* observer = reinterpret_cast<void*>(browser->m_observerID);
    center.addObserver(observer, appNotification, kTnAppDidActivateNotification, nullptr);
    center.addObserver(observer, appNotification, kTnAppDidDeactivateNotification, nullptr);
    return browser;
}

std::shared_ptr<ServiceBrowser> ServiceBrowser::create(__TnDeviceCenterBrowser* record) {
    return TnNetServiceBrowser::create(record);
}

TnNetServiceBrowser::TnNetServiceBrowser(__TnDeviceCenterBrowser* record) : m_record(record) {}

// Calls detach() and not stop(), because stop() uses shared_from_this(), which throws once the
// last shared owner is gone. Keep detach() free of such calls.
TnNetServiceBrowser::~TnNetServiceBrowser() {
    detach();
}

// Cuts the browser off from its record silently: no stop or removal is reported. It may run twice,
// once for the record and once from the destructor.
void TnNetServiceBrowser::detach() {
    // The ID is reset to 0 below, so a second call skips this part. The registry lock is taken
    // after removeObserver() returns, so it is not held during that call.
    if (m_observerID) {
        LocalNotificationCenter::shared().removeObserver(reinterpret_cast<void*>(m_observerID), nullptr);
        tn::MutexLocker hold(s_registryLock);
        registry().erase(m_observerID);
        m_observerID = 0;
    }
    // Tasks already queued on the loop, and loops interrupted by a callback, test this pointer and
    // stop when it is null.
    m_record = nullptr;
    for (auto& resolver : m_resolvers)
        resolver->stop();
    m_resolvers.clear();
    m_services.clear();
    m_centerAddresses.clear();
    m_hosts.clear();
    cancelSearch();
    m_isRunning = false;
}

// Looks up the browser by ID and runs the pause or resume on the loop that start() recorded,
// whichever thread posted the notification.
void TnNetServiceBrowser::appNotification(void* observer, const char* name, TnTypeRef, TnTypeRef) {
    // Declared outside the locked block on purpose of lifetime: if this turns out to be the last
    // reference, the destructor runs after the lock is released, and detach() needs that lock
    // itself.
    std::shared_ptr<TnNetServiceBrowser> browser;
    std::shared_ptr<RunLoop> loop;
    {
        tn::MutexLocker hold(s_registryLock);
        auto it = registry().find(reinterpret_cast<uintptr_t>(observer));
        if (it == registry().end())
            return;
        browser = it->second.browser.lock();
        loop = it->second.loop.lock();
    }
    if (!browser || !loop)
        return; // never started: nothing runs, nothing to pause
    // Any name other than the activation one, null included, counts as a deactivation; create()
    // registers just these two.
    const bool activate = name && strcmp(name, kTnAppDidActivateNotification) == 0;
    std::weak_ptr<TnNetServiceBrowser> weak = browser;
    auto work = [weak, activate] {
        // Tested when the task runs, not when it is queued, as detach() may have come in between.
        if (auto target = weak.lock(); target && target->m_record)
            activate ? target->appActive() : target->appDeactive();
    };
    if (loop->isCurrent())
        work();
    else
        performOnRunLoop(loop, work);
}

// Begins browsing on the calling thread's run loop. Does nothing when already running or after
// detach().
void TnNetServiceBrowser::start() {
    if (m_isRunning || !m_record)
        return;
    auto keep = shared_from_this();
    // Set before the browse is tried: on failure didStopSearch() goes through stop(), which
    // returns without reporting when this flag is false.
    m_isRunning = true;
    m_loop = RunLoop::current();
    {
        // From here on activation notifications can reach the browser, since its loop is now in
        // the registry.
        tn::MutexLocker hold(s_registryLock);
        if (auto it = registry().find(m_observerID); it != registry().end())
            it->second.loop = m_loop;
    }
    DNSServiceRef ref = nullptr;
    // Interface 0 means all interfaces and a null domain the default ones. The raw context stays
    // valid because detach(), also run by the destructor, cancels the browse.
    const DNSServiceErrorType error = DNSServiceBrowse(&ref, 0, 0, kServiceType, nullptr, browseReply, this);
    std::weak_ptr<TnNetServiceBrowser> weak = weak_from_this();
    if (error == kDNSServiceErr_NoError)
        m_browse = DNSServiceSource::attach(ref, m_loop, [weak](int32_t failure) {
            if (auto browser = weak.lock()) {
                TnLogWarning("TnNetServiceBrowser - browsing for %s ended: error %d\n", kServiceType,
                             failure);
                browser->didStopSearch();
            }
        });
    // Covers both a refused browse and a source that could not be attached; in the second case the
    // logged error is 0. The record then gets a did-stop without an earlier did-start.
    if (!m_browse) {
        TnLogWarning("TnNetServiceBrowser - cannot browse for %s: error %d\n", kServiceType, error);
        didStopSearch(); // did-not-search
        return;
    }
    // Comes last because the record's callback may call stop() right away, and nothing after it
    // relies on the browser still running.
    willSearch();
}

void TnNetServiceBrowser::willSearch() {
    m_isRunning = true;
    deviceCenterBrowserNotify(m_record, kTnDeviceCenterBrowserDidStartBrowsing, nullptr);
}

void TnNetServiceBrowser::cancelSearch() {
    if (m_browse)
        m_browse->cancel();
    m_browse.reset();
}

// The flag is cleared before the callbacks run, so a stop() called from one of them returns at
// once. The record hears of the stop first and of the removed centers afterwards.
void TnNetServiceBrowser::stop() {
    if (!m_isRunning)
        return;
    auto keep = shared_from_this();
    m_isRunning = false;
    cancelSearch();
    deviceCenterBrowserNotify(m_record, kTnDeviceCenterBrowserDidStopBrowsing, nullptr);
    closeAll();
}

// The search ended by itself: the same as being told to stop.
void TnNetServiceBrowser::didStopSearch() {
    stop();
}

void TnNetServiceBrowser::closeAll() {
    auto keep = shared_from_this();
    // What was seen of the network is forgotten with the centers: a new search reports it afresh.
    for (auto& resolver : m_resolvers)
        resolver->stop();
    m_resolvers.clear();
    m_services.clear();
    m_hosts.clear();
    if (TnDictionaryRef centers = m_record ? deviceCenterBrowserCenters(m_record) : nullptr) {
        // Works on copies because the loop removes entries and the callbacks may change the
        // dictionary. Index i in one array is taken to belong to index i in the other.
        auto keys = Retained<TnArrayRef>::adopt(TnDictionaryCopyAllKeys(centers));
        auto values = Retained<TnArrayRef>::adopt(TnDictionaryCopyAllValues(centers));
        const uint32_t count = TnArrayGetCount(keys.get());
        for (uint32_t i = 0; i < count && m_record; ++i) {
            auto center = tn::as<TnDeviceCenterRef>(TnArrayGetValueAtIndex(values.get(), i));
            deviceCenterBrowserNotify(m_record, kTnDeviceCenterBrowserCenterWillBeRemoved, center);
            if (!m_record)
                break;
            // Holds the center past its removal from the dictionary, so that the last notification
            // can still pass it on.
            auto kept = Retained<TnDeviceCenterRef>::retain(center);
            TN_LOG_DEBUG("Removing center from apple browser hash: <%p>\n", static_cast<const void*>(center));
            TnDictionaryRemoveObjectForKey(deviceCenterBrowserCenters(m_record),
                                           TnArrayGetValueAtIndex(keys.get(), i));
            deviceCenterBrowserNotify(m_record, kTnDeviceCenterBrowserCenterRemoved, center);
        }
    }
    m_centerAddresses.clear();
}

void TnNetServiceBrowser::appDeactive() {
    // Must be read before stop() clears the running flag, or appActive() would not know to resume.
    m_wasRunning = m_isRunning;
    stop();
    // stop() returns early when nothing was running; this call clears what is left in that case
    // too.
    closeAll();
}

void TnNetServiceBrowser::appActive() {
    if (m_wasRunning) {
        // Cleared before the restart, so one pause leads to at most one resume.
        m_wasRunning = false;
        start();
    }
}

// Counts the interfaces of each service. Seen on 2 and then 3, it is resolved once, on 2; losing 2
// changes nothing, and losing 3 as well removes it.
void TnNetServiceBrowser::browseReply(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                      DNSServiceErrorType error, const char* name, const char* type,
                                      const char* domain, void* context) {
    auto* self = static_cast<TnNetServiceBrowser*>(context);
    auto keep = self->shared_from_this();
    if (error != kDNSServiceErr_NoError || !name || !type || !domain) {
        // A daemon that goes away answers with an error and no names.
        TnLogWarning("TnNetServiceBrowser - browsing for %s ended: error %d\n", kServiceType, error);
        self->didStopSearch();
        return;
    }
    const std::string key = serviceKey(name, type, domain);
    if (flags & kDNSServiceFlagsAdd) {
        // Inserts an empty entry for a new key; the empty name marks it as one still to be filled
        // in.
        Service& service = self->m_services[key];
        if (service.name.empty()) {
            service.name = name;
            service.type = type;
            service.domain = domain;
        }
        if (std::find(service.interfaces.begin(), service.interfaces.end(), interfaceIndex) !=
            service.interfaces.end())
            return;
        service.interfaces.push_back(interfaceIndex);
        if (service.interfaces.size() == 1)
            self->didFindService(service, interfaceIndex);
        return;
    }
    auto it = self->m_services.find(key);
    if (it == self->m_services.end())
        return;
    auto& interfaces = it->second.interfaces;
    interfaces.erase(std::remove(interfaces.begin(), interfaces.end(), interfaceIndex), interfaces.end());
    if (interfaces.empty()) {
        // Copied because the erase destroys the string it comes from.
        const std::string serviceName = it->second.name;
        self->m_services.erase(it);
        self->didRemoveService(key, serviceName);
    }
}

void TnNetServiceBrowser::didFindService(const Service& service, uint32_t interfaceIndex) {
    TN_LOG_DEBUG("<%p> %s - %s\n", static_cast<void*>(this), "didFindService",
                 boundedForLog(service.name.c_str()).c_str());
    auto resolver = std::make_shared<Resolver>();
    resolver->browser = weak_from_this();
    resolver->key = serviceKey(service.name.c_str(), service.type.c_str(), service.domain.c_str());
    resolver->name = service.name;
    resolver->interfaceIndex = interfaceIndex;
    DNSServiceRef ref = nullptr;
    if (DNSServiceResolve(&ref, 0, interfaceIndex, service.name.c_str(), service.type.c_str(),
                          service.domain.c_str(), Resolver::resolveReply,
                          resolver.get()) != kDNSServiceErr_NoError)
        return; // gives no center
    // The resolver owns the operation, so the handler holds it weakly, as in lookUpHost().
    std::weak_ptr<Resolver> weak = resolver;
    resolver->operation = DNSServiceSource::attach(ref, m_loop, [weak](int32_t) {
        if (auto failed = weak.lock())
            failed->finish(true);
    });
    if (!resolver->operation)
        return;
    resolver->isResolving = true;
    // This is the reference that keeps the resolver alive between replies; dropping it from the
    // list abandons the resolution.
    m_resolvers.push_back(resolver);
}

void TnNetServiceBrowser::resolverFinished(Resolver* resolver, bool failed) {
    auto keep = shared_from_this();
    auto it =
        std::find_if(m_resolvers.begin(), m_resolvers.end(), [&](auto& r) { return r.get() == resolver; });
    if (it == m_resolvers.end())
        return; // stopped meanwhile
    // Keeps the resolver valid after the erase, as its results are read below.
    auto held = *it;
    m_resolvers.erase(it);
    if (failed || !m_record)
        return;
    CenterAddress address;
    address.addresses = resolver->addresses;
    address.port = resolver->port;
    address.name = resolver->name;
    addCenterAddress(address);
}

// Matches the full key, so a service of the same name in another domain keeps its resolution.
void TnNetServiceBrowser::stopResolvers(const std::string& key) {
    std::vector<std::shared_ptr<Resolver>> stopped;
    for (auto it = m_resolvers.begin(); it != m_resolvers.end();) {
        if ((*it)->key == key) {
            stopped.push_back(*it);
            it = m_resolvers.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& resolver : stopped)
        resolver->stop();
}

void TnNetServiceBrowser::didRemoveService(const std::string& key, const std::string& name) {
    TN_LOG_DEBUG("<%p> %s - %s\n", static_cast<void*>(this), "didRemoveService",
                 boundedForLog(name.c_str()).c_str());
    // Stopped before the center is removed, so an answer still under way cannot add the center
    // back.
    stopResolvers(key);
    removeCenterAddressByName(name);
}

void TnNetServiceBrowser::addCenterAddress(const CenterAddress& address) {
    // No empty list gets into m_centerAddresses, which is why removeCenterAddressByName() may call
    // back() unchecked.
    if (address.addresses.empty())
        return;
    std::string list;
    for (const auto& a : address.addresses)
        list += (list.empty() ? "" : ", ") + a;
    TN_LOG_DEBUG("<%p> %s - (%s)\n", static_cast<void*>(this), "addCenterAddress", list.c_str());
    m_centerAddresses[address.name] = address;
    if (!m_record || !deviceCenterBrowserHasCallback(m_record))
        return;
    // The last address stands for the center: with A and B on port 5000 the key is "B_5000".
    // Removal must pick the same one to find the entry.
    const std::string& chosen = address.addresses.back();
    auto key = centerKey(chosen, address.port);
    auto name = Retained<TnStringRef>::adopt(TnStringCreateWithCString(address.name.c_str()));
    TnDeviceCenterRef center =
        TnDeviceCenterGetDistributedCenterByAddress(chosen.c_str(), address.port, name.get());
    if (!center)
        return;
    TN_LOG_DEBUG("Adding center to apple browser hash: <%p>\n", static_cast<const void*>(center));
    // Stored before the notification, so the callback already finds the center in the record's
    // dictionary.
    TnDictionarySetObjectForKey(deviceCenterBrowserCenters(m_record), center, key.get());
    deviceCenterBrowserNotify(m_record, kTnDeviceCenterBrowserCenterAdded, center);
}

void TnNetServiceBrowser::removeCenterAddressByName(const std::string& name) {
    TN_LOG_DEBUG("<%p> %s - %s\n", static_cast<void*>(this), "removeCenterAddressByName",
                 boundedForLog(name.c_str()).c_str());
    auto it = m_centerAddresses.find(name);
    if (it == m_centerAddresses.end())
        return;
    // A copy, because the callbacks below may stop the browser, and closeAll() clears the map this
    // iterator points into.
    const CenterAddress address = it->second;
    if (m_record && deviceCenterBrowserHasCallback(m_record)) {
        auto key = centerKey(address.addresses.back(), address.port);
        TnDictionaryRef centers = deviceCenterBrowserCenters(m_record);
        if (auto center = tn::as<TnDeviceCenterRef>(TnDictionaryGetObjectForKey(centers, key.get()))) {
            auto kept = Retained<TnDeviceCenterRef>::retain(center);
            deviceCenterBrowserNotify(m_record, kTnDeviceCenterBrowserCenterWillBeRemoved, center);
            TN_LOG_DEBUG("Removing center from apple browser hash: <%p>\n", static_cast<const void*>(center));
            if (m_record)
                TnDictionaryRemoveObjectForKey(deviceCenterBrowserCenters(m_record), key.get());
            deviceCenterBrowserNotify(m_record, kTnDeviceCenterBrowserCenterRemoved, center);
        }
    }
    // Erases by name because the iterator may be stale after the callbacks; a name already gone is
    // no error.
    m_centerAddresses.erase(name);
}

} // namespace tn
