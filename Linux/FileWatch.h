// SPDX-License-Identifier: MIT
// Watches one file for changes through inotify on its directory, reporting on a run loop after a latency.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <TenvarDevice/RunLoop.h>

namespace tn {

// Owner: the thread whose loop it reports on; create and destroy it there. Watching the directory,
// not the file, sees every way a file changes: written in place, replaced by a rename (as editors
// save), created after the watch began, or deleted. The first change starts a latency period;
// further changes within it are part of the same report, so a burst of writes is one callback.
class FileWatch {
  public:
    using Callback = void (*)(void* info);

    // Null when the directory cannot be watched (it does not exist, or inotify is unavailable).
    static std::unique_ptr<FileWatch> create(std::string_view path, double latencySeconds, Callback callback,
                                             void* info, std::string_view mode = kRunLoopDefaultMode);
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

  private:
    FileWatch(int inotify, std::string name, double latency, Callback callback, void* info, std::string_view mode);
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
