// SPDX-License-Identifier: MIT
// The installer's downloads through libcurl.
#include "LanguageBindings/InstallerTransfer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <unistd.h>

#include <curl/curl.h>

#include "LanguageBindings/InstallerSettings.h"
#include "Shared/TnSystemCall.h"

namespace tn {

namespace {

constexpr const char* kSystemCertificates = "/etc/ssl/certs/ca-certificates.crt";

// curl_global_init must finish before the first handle is made, and two transfers may start on
// different threads. call_once lets one caller run it while the others wait.
void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State that receive() updates and transfer() reads once curl returns. Either memory or fd is the
// target; fd is used only when memory is null. The two flags record why receive() stopped, since
// curl reports both cases as the same write error.
struct Sink {
    size_t limit = 0;
    size_t received = 0;
    bool overflowed = false;
    std::vector<std::byte>* memory = nullptr;
    int fd = -1;
    bool failed = false;
};

size_t receive(char* data, size_t size, size_t count, void* context) {
    auto* sink = static_cast<Sink*>(context);
    const size_t length = size * count;
    // received never exceeds limit, so the subtraction cannot wrap, whereas received + length
    // could. With a limit of 1048576 and 1048000 bytes received, 576 remain and a block of 1000 is
    // refused whole.
    if (length > sink->limit - sink->received) {
        sink->overflowed = true;
        return 0; // aborts the transfer
    }
    sink->received += length;
    if (sink->memory) {
        const auto* bytes = reinterpret_cast<const std::byte*>(data);
        sink->memory->insert(sink->memory->end(), bytes, bytes + length);
        return length;
    }
    // write() may take only part of a block, so the loop goes on from the first unwritten byte
    // until the whole block is stored.
    for (size_t done = 0; done < length;) {
        const ssize_t wrote =
            tn::retryOnInterrupt([&] { return write(sink->fd, data + done, length - done); });
        if (wrote <= 0) {
            sink->failed = true;
            return 0;
        }
        done += static_cast<size_t>(wrote);
    }
    return length;
}

// A file that cannot be opened reads as an empty string; no error is reported.
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// Runs one download into the sink, blocking until it ends. The sink must arrive with its limit and
// its target set.
bool transfer(const InstallerSettings& settings, const std::string& url, const TransferLimits& limits,
              Sink& sink, std::string* error) {
    initialiseOnce();
    if (url.rfind("https://", 0) != 0) {
        *error = "refused to download from " + url.substr(0, 200) + ": only HTTPS addresses are used";
        return false;
    }
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) {
        *error = "cannot start a download";
        return false;
    }
    CURL* curl = handle.get();
    char reason[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, reason);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without this, curl may use signals for timeouts, which does not work reliably outside the
    // main thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Makes an HTTP status of 400 or above a failure, so an error page is not stored as the body.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, settings.connectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, limits.timeoutSeconds);
    // Stops early when the server announces too large a size; receive() catches a body whose size
    // was not announced.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maximumBytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // The extra authority is trusted besides the system's, not instead of them.
    std::string authorities;
    if (!settings.extraCertificateFile.empty()) {
        // The blob replaces curl's default authorities, so the system's are put in front. The
        // newline keeps two certificates from running together on one line. With NOCOPY curl reads
        // this string during the transfer, so it is declared outside the block.
        authorities = readWhole(kSystemCertificates) + "\n" + readWhole(settings.extraCertificateFile);
        curl_blob blob{authorities.data(), authorities.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }
    const CURLcode result = curl_easy_perform(curl);
    // The sink's flags are tested before the general result, because curl would describe either
    // case only as a failed write. A limit of 1048576 bytes is reported as 1024 KiB.
    if (sink.overflowed || result == CURLE_FILESIZE_EXCEEDED) {
        *error = "the download from " + url.substr(0, 200) + " is larger than " +
                 std::to_string(limits.maximumBytes >> 10) + " KiB";
        return false;
    }
    if (sink.failed) {
        *error = std::string("cannot store the download: ") + strerror(errno);
        return false;
    }
    if (result != CURLE_OK) {
        *error = "the download from " + url.substr(0, 200) +
                 " failed: " + (reason[0] ? reason : curl_easy_strerror(result));
        return false;
    }
    return true;
}

} // namespace

// Bytes are appended to body, which is not cleared first, and a failed transfer leaves those
// already received in it.
bool fetchToMemory(const InstallerSettings& settings, const std::string& url, const TransferLimits& limits,
                   std::vector<std::byte>* body, std::string* error) {
    Sink sink;
    sink.limit = limits.maximumBytes;
    sink.memory = body;
    return transfer(settings, url, limits, sink, error);
}

bool fetchToFile(const InstallerSettings& settings, const std::string& url, const TransferLimits& limits,
                 const std::string& path, std::string* error) {
    Sink sink;
    sink.limit = limits.maximumBytes;
    // O_EXCL makes an existing file an error and O_NOFOLLOW rejects a symbolic link, so the caller
    // must name a path that does not exist yet. A failed transfer leaves the file in place.
    sink.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (sink.fd < 0) {
        *error = "cannot store the download: " + std::string(strerror(errno));
        return false;
    }
    const bool done = transfer(settings, url, limits, sink, error);
    close(sink.fd);
    return done;
}

} // namespace tn
