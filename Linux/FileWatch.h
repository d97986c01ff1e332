// SPDX-License-Identifier: MIT
// The Linux file watch: inotify on the watched file's directory.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <TenvarDevice/RunLoop.h>
#include "Shared/Platform.h"

namespace tn {

// The inotify watch behind FileWatch::create. Watching the directory, not the file, sees a file
// replaced by a rename or created after the watch began.
class InotifyFileWatch final : public FileWatch {
  public:
    InotifyFileWatch(int inotify, std::string name, double latency, Callback callback, void* info,
                     std::string_view mode);
    ~InotifyFileWatch() override;

  private:
    static void descriptorReady(RunLoopDescriptorSource& source, int fd, uint32_t events, void* info);
    static void latencyElapsed(RunLoopTimer& timer, void* info);

    const int m_inotify;
    const std::string m_name; // the watched file's name within its directory
    const double m_latency;
    const Callback m_callback;
    void* const m_info;
    const std::string m_mode;
    std::shared_ptr<RunLoop> m_loop;
    std::shared_ptr<RunLoopDescriptorSource> m_source;
    std::shared_ptr<RunLoopTimer> m_pending; // set while a report waits out its latency
};

} // namespace tn
