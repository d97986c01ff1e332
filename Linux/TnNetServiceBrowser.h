// SPDX-License-Identifier: MIT
// TnNetServiceBrowser: the platform side of the device-center browser. It browses for device
// services over DNS-SD, resolves each instance to its port and IPv4 addresses and tells the
// device-center browser record which centers to add and remove.
//
// Threads: the thread that called start() owns every DNS-SD operation; their replies, and every
// callback of the record, run on that thread's run loop. The application activation notifications
// may be posted on any thread: they are carried over to that loop. Ownership: the record holds the
// browser; a pending run-loop task holds it too, so it may outlive the record (detach() cuts it off).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <TenvarDevice/RunLoop.h>
#include <TenvarDevice/TnBase.h>
#include "Linux/DNSServiceSource.h"
#include "Shared/Platform.h"

struct __TnDeviceCenterBrowser;

namespace tn {

// What the resolution of one service found.
struct CenterAddress {
    std::vector<std::string> addresses; // IPv4, dotted decimal, in the order DNS-SD gave them
    int port = 0;
    std::string name; // the service instance name
};

class TnNetServiceBrowser final : public ServiceBrowser,
                                  public std::enable_shared_from_this<TnNetServiceBrowser> {
  public:
    static constexpr const char* kServiceType = "_tndovertcp._tcp";

    static std::shared_ptr<TnNetServiceBrowser> create(__TnDeviceCenterBrowser* record);
    ~TnNetServiceBrowser() override;

    void start() override;
    void stop() override;
    bool isRunning() const override { return m_isRunning; }
    // Also removes its activation observers.
    void detach() override;

  private:
    struct Resolver;
    struct HostQuery;
    // One instance (name, type, domain) and the interfaces it was seen on.
    struct Service {
        std::string name;
        std::string type;
        std::string domain;
        std::vector<uint32_t> interfaces;
    };

    explicit TnNetServiceBrowser(__TnDeviceCenterBrowser* record);

    void willSearch();
    void didStopSearch();
    void didFindService(const Service& service, uint32_t interfaceIndex);
    void didRemoveService(const std::string& key, const std::string& name);
    void closeAll();
    void addCenterAddress(const CenterAddress& address);
    void removeCenterAddressByName(const std::string& name);
    void appActive();
    void appDeactive();
    void resolverFinished(Resolver* resolver, bool failed);
    void stopResolvers(const std::string& key);
    // Hands the host's IPv4 addresses to the resolver: at once when known, else when the look-up
    // answers. One look-up per host and interface serves every service on that host. False when the
    // look-up cannot start.
    bool lookUpHost(const std::string& host, uint32_t interfaceIndex,
                    const std::shared_ptr<Resolver>& resolver);
    void cancelSearch();

    static void browseReply(_DNSServiceRef_t*, uint32_t flags, uint32_t interfaceIndex, int32_t error,
                            const char* name, const char* type, const char* domain, void* context);
    static void appNotification(void* observer, const char* name, TnTypeRef object, TnTypeRef userInfo);

    __TnDeviceCenterBrowser* m_record;
    bool m_isRunning = false;
    bool m_wasRunning = false;
    std::shared_ptr<RunLoop> m_loop;
    std::shared_ptr<DNSServiceSource> m_browse;
    std::map<std::string, Service> m_services;                 // key: name, type and domain
    std::vector<std::shared_ptr<Resolver>> m_resolvers;        // the resolutions under way
    std::map<std::string, CenterAddress> m_centerAddresses;    // service name → what it resolved to
    std::map<std::string, std::shared_ptr<HostQuery>> m_hosts; // host name and interface → its look-up
    // The key of this browser in the registry the activation notifications look it up in, so a
    // notification racing detach() or destruction finds nothing.
    uintptr_t m_observerID = 0;
};

} // namespace tn
