// SPDX-License-Identifier: MIT
// TdDeviceCenterBrowser: finds device services on the network and hands them out as TdDeviceCenter
// objects, through a closure, a delegate, or both.
//
// Threads. Start, stop and release a browser on one thread: every closure and delegate call runs on
// the run loop of the thread that called start(), which must run that loop. A closure or delegate
// method may stop the browser or let it go.
// Order. For each event the handler is called first, then the delegate's method for it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <TenvarDevice/TdDeviceCenter.h>
#include <TenvarDevice/ThreadSafety.h>
#include <TenvarDevice/TnDeviceCenterBrowser.h>

class TdDeviceCenterBrowser;

// Every method is optional: the defaults do nothing. The browser holds its delegate weakly.
class TN_EXPORT TdDeviceCenterBrowserDelegate {
  public:
    virtual ~TdDeviceCenterBrowserDelegate();
    // The center has just entered the browser's list.
    virtual void deviceCenterBrowserDidAddDeviceCenter(TdDeviceCenterBrowser& browser,
                                                       const std::shared_ptr<TdDeviceCenter>& center);
    // The center has left the list.
    virtual void deviceCenterBrowserDidRemoveDeviceCenter(TdDeviceCenterBrowser& browser,
                                                          const std::shared_ptr<TdDeviceCenter>& center);
    // The center is about to leave the list (still in deviceCenters()).
    virtual void deviceCenterBrowserWillRemoveDeviceCenter(TdDeviceCenterBrowser& browser,
                                                           const std::shared_ptr<TdDeviceCenter>& center);
    virtual void deviceCenterBrowserDidStartBrowsing(TdDeviceCenterBrowser& browser);
    // Requested stops, a DNS-SD daemon that went away and failures alike; the centers are withdrawn
    // right after.
    virtual void deviceCenterBrowserDidStopBrowsing(TdDeviceCenterBrowser& browser);
};

class TN_EXPORT TdDeviceCenterBrowser : public TdType {
  public:
    // Center: the event's center, or null for events 4 and 5 (start and stop of browsing).
    using Handler =
        std::function<void(const std::shared_ptr<TdDeviceCenter>& center, TnDeviceCenterBrowserEvent event)>;

    // A browser that is not browsing yet.
    static std::shared_ptr<TdDeviceCenterBrowser> create();
    // Stops browsing first: those last events still reach the handler and the delegate.
    ~TdDeviceCenterBrowser() override;

    TnDeviceCenterBrowserRef browser() const;

    // Nothing when already browsing; didStartBrowsing follows.
    void start();
    // didStopBrowsing, then one willRemove and didRemove per center. Nothing when not browsing.
    void stop();
    bool isRunning() const;
    // The centers found, each the one shared wrapper of its center.
    std::vector<std::shared_ptr<TdDeviceCenter>> deviceCenters() const;

    // Copies in and out under a lock; an empty handler sets none.
    Handler handler() const;
    void setHandler(Handler handler);
    std::shared_ptr<TdDeviceCenterBrowserDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<TdDeviceCenterBrowserDelegate>& delegate);

    // For the library's use: the core browser's callback lands here. The handler with every event,
    // then the delegate's method for events 1 to 5; other events reach the handler only.
    void callWithType(TnDeviceCenterBrowserEvent event, const std::shared_ptr<TdDeviceCenter>& center);
    TdDeviceCenterBrowser();

  private:
    mutable tn::Mutex m_lock;
    Handler m_handler TN_GUARDED_BY(m_lock);
    std::weak_ptr<TdDeviceCenterBrowserDelegate> m_delegate TN_GUARDED_BY(m_lock);
};
