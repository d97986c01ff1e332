// SPDX-License-Identifier: MIT
// File watches on inotify: directory events filtered by name, coalesced by a one-shot run-loop timer.
#include "Linux/FileWatch.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/inotify.h>
#include <unistd.h>

namespace tn {

namespace {
// Every event that can change what a reader of the file sees.
constexpr uint32_t kWatchedEvents =
    IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;
} // namespace

std::unique_ptr<FileWatch> FileWatch::create(std::string_view path, double latencySeconds, Callback callback,
                                             void* info, std::string_view mode) {
    // "conf/a.txt" splits into the directory "conf" and the name "a.txt"; a bare "a.txt" is
    // watched in "."; "conf/" has no file name and gives no watch.
    const std::filesystem::path file(path);
    if (!callback || !file.has_filename())
        return nullptr;
    const std::filesystem::path directory =
        file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const int inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify < 0)
        return nullptr;
    if (inotify_add_watch(inotify, directory.c_str(), kWatchedEvents) < 0) {
        close(inotify);
        return nullptr;
    }
    // The new object takes over the inotify descriptor and closes it in its destructor.
    return std::unique_ptr<FileWatch>(
        new InotifyFileWatch(inotify, file.filename().string(), latencySeconds, callback, info, mode));
}

// The watch belongs to the run loop of the thread that creates it. A negative latency counts as 0.
InotifyFileWatch::InotifyFileWatch(int inotify, std::string name, double latency, Callback callback,
                                   void* info, std::string_view mode)
    : m_inotify(inotify), m_name(std::move(name)), m_latency(latency > 0 ? latency : 0), m_callback(callback),
      m_info(info), m_mode(mode), m_loop(RunLoop::current()) {
    m_source = RunLoopDescriptorSource::create(m_inotify, RunLoopDescriptorSource::Readable, descriptorReady,
                                               {this});
    m_loop->addDescriptorSource(m_source, m_mode);
}

InotifyFileWatch::~InotifyFileWatch() {
    // The source and the timer hold a plain pointer to this object, so both are invalidated before
    // it goes. The descriptor is closed last, while nothing watches it any more.
    m_source->invalidate();
    if (m_pending)
        m_pending->invalidate();
    close(m_inotify);
}

void InotifyFileWatch::descriptorReady(RunLoopDescriptorSource&, int fd, uint32_t, void* info) {
    auto* watch = static_cast<InotifyFileWatch*>(info);
    bool changed = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t length = read(fd, buffer, sizeof buffer);
        if (length <= 0)
            break; // EAGAIN: drained
        // Records vary in length: a 16-byte header, then len bytes of name padded with zeros. A
        // 6-letter name with len 16 takes 32 bytes, and strnlen finds the 6 without the padding.
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
            inotify_event event;
            memcpy(&event, buffer + offset, sizeof event);
            const char* name = buffer + offset + sizeof event;
            // A lost queue may have held our file's event; a spurious report is harmless.
            if ((event.mask & IN_Q_OVERFLOW) ||
                (event.len > 0 && strnlen(name, event.len) == watch->m_name.size() &&
                 memcmp(name, watch->m_name.data(), watch->m_name.size()) == 0))
                changed = true;
            offset += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
    // The first change starts the timer and later ones do not extend it. With a latency of 0.5 s,
    // changes at 0, 0.1 and 0.4 s give one report at about 0.5 s.
    if (!changed || watch->m_pending)
        return;
    watch->m_pending =
        RunLoopTimer::create(absoluteTimeGetCurrent() + watch->m_latency, 0, latencyElapsed, {watch});
    watch->m_loop->addTimer(watch->m_pending, watch->m_mode);
}

void InotifyFileWatch::latencyElapsed(RunLoopTimer&, void* info) {
    auto* watch = static_cast<InotifyFileWatch*>(info);
    // Cleared before the callback, so changes made while it runs start a new report.
    watch->m_pending.reset();
    // The last use of watch in this function: no member is read after the callback returns.
    watch->m_callback(watch->m_info);
}

} // namespace tn
