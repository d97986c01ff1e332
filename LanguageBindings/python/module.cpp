// SPDX-License-Identifier: MIT
// tenvardevice._core: the Python face of the binding layer (TdDeviceCenter, TdDevice, blocking
// commands, observers), for scripts and notebooks.
//
// Threads. The library's main run loop belongs to the thread that loaded the library (the thread
// that first imported this module). Every call into the library made here runs under one
// process-wide library lock, a fair (first come, first served) recursive lock, and on a thread
// other than the loop's owner as the loop's stand-in, so any Python thread may call in. The GIL is
// always released before the library lock is taken, and the only place that takes the GIL while
// holding the library lock is the delivery of a callback (or the conversion of a result), so the
// two locks are always taken in the order library lock, then GIL: no deadlock between them.
// Waits (blocking commands, run_for, waiting for a device) run the loop in slices of at most
// kSlice seconds; between slices the lock is handed to any thread queued for it, and pending
// signals (Ctrl-C) are checked. Observers run on whichever thread is running the loop at that
// moment, one at a time.
//
// Lifetimes. Python objects hold the library's wrappers; when Python drops them (on any thread,
// holding only the GIL) the wrappers are handed to a deferred-release list, emptied under the
// library lock on the next call. Python callables kept by the library take the GIL to let go.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <cxxabi.h>
#include <locale.h>
#include <mutex>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <thread>

#include <nlohmann/json.hpp>

#include <TenvarDevice/RunLoop.h>
#include <TenvarDevice/TenvarDevice.hpp>

namespace py = pybind11;
using Json = nlohmann::ordered_json;

namespace {

// The longest the loop runs before a wait looks at signals and at other threads queued for the lock.
constexpr double kSlice = 0.1;
// The library answers a command that timed out itself; this is only the wait's last resort.
constexpr double kAnswerGrace = 10.0;
// Stands for a wait that ended without a response; raiseFor uses it to choose between a timeout
// and an unreachable service. Python callers see it in the code attribute.
constexpr int32_t kLocalTimeoutCode = -1024;

// ---- The library lock.

// A recursive lock granted in order of arrival, so a thread running a long wait cannot starve the
// others: at the end of each slice an outermost holder with a queue behind it lets the next one in.
class LibraryLock {
  public:
    // A thread that already holds the lock raises the depth and takes no ticket; with a ticket it
    // would wait for its own release. This is what lets a callback, which runs with the lock held,
    // call back into the module.
    void lock() {
        std::unique_lock hold(m_mutex);
        const auto me = std::this_thread::get_id();
        if (m_owner == me) {
            ++m_depth;
            return;
        }
        // Tickets are given out under m_mutex and served in the same order. While 4 is being
        // served, newcomers get 5 and 6; the outermost unlock moves m_serving on to 5, so 6 has to
        // wait for one more turn.
        const uint64_t ticket = m_nextTicket++;
        if (m_owner != std::thread::id{})
            TdRunLoop::stop(); // wakes the holder's current slice so it hands over at once
        m_turn.wait(hold, [&] { return m_serving == ticket && m_owner == std::thread::id{}; });
        m_owner = me;
        m_depth = 1;
    }
    // Must be called by the holder, once for each lock(). The lock changes hands when the depth
    // falls to zero.
    void unlock() {
        std::lock_guard hold(m_mutex);
        if (--m_depth > 0)
            return;
        m_owner = {};
        ++m_serving;
        // The waiters share one condition variable, so all are woken and the ticket test picks
        // one. notify_one could wake a thread whose turn has not come, and the right one would
        // sleep on.
        m_turn.notify_all();
    }

  private:
    // Guards the fields below and is held for short steps, not while the holder uses the library.
    std::mutex m_mutex;
    std::condition_variable m_turn;
    std::thread::id m_owner;
    int m_depth = 0;
    uint64_t m_nextTicket = 0;
    uint64_t m_serving = 0;
};

LibraryLock& libraryLock() {
    static auto* lock = new LibraryLock; // never destroyed: threads may still use it at exit
    return *lock;
}

// Library objects that Python let go of, released under the library lock.
class Deferred {
  public:
    // Takes just the list's own mutex, so a destructor that holds the GIL can call it without
    // waiting for the library lock.
    void add(std::function<void()> release) {
        std::lock_guard hold(m_mutex);
        m_pending.push_back(std::move(release));
    }
    // Under the library lock.
    void drain() {
        // Swapped out first so that the releases run without m_mutex. A release may wait for the
        // GIL, whose holder may be blocked in add(), and it may add entries itself; those are left
        // for the next drain.
        std::vector<std::function<void()>> pending;
        {
            std::lock_guard hold(m_mutex);
            pending.swap(m_pending);
        }
        for (auto& release : pending)
            release();
    }

  private:
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_pending;
};

// Allocated once and not deleted, so a wrapper dropped late in process exit still finds a list to
// go to.
Deferred& deferred() {
    static auto* list = new Deferred;
    return *list;
}

// The closure takes over the caller's reference and leaves the caller's pointer empty. If other
// owners remain, the later reset merely drops one count. An empty pointer queues nothing.
template <typename T> void releaseLater(std::shared_ptr<T>& object) {
    if (object)
        deferred().add([held = std::move(object)]() mutable { held.reset(); });
}

// Runs body with the library to itself: GIL released, library lock held, as the main loop's thread,
// inside an autorelease pool. The caller holds the GIL. Exceptions pass through.
template <typename Body> auto withLibrary(Body&& body) -> decltype(body()) {
    // The order of these two lines matters: give up the GIL, then wait for the lock. Destructors
    // run in reverse, so the lock is let go before the GIL is asked for again. body runs without
    // the GIL and must not touch Python objects.
    py::gil_scoped_release released;
    std::lock_guard hold(libraryLock());
    using Result = decltype(body());
    // Holds the value until the loop call returns. An int takes its place when body returns void,
    // as there is no optional of void.
    std::optional<std::conditional_t<std::is_void_v<Result>, int, Result>> result;
    std::exception_ptr failure;
    const bool ran = tn::RunLoop::main()->runAsStandIn([&] {
        TnAutoreleasePoolRef pool = TnAutoreleasePoolCreate();
        try {
            // Wrappers that Python dropped earlier go first, now that the lock is held and a pool
            // is open for whatever their release autoreleases.
            deferred().drain();
            if constexpr (std::is_void_v<Result>) {
                body();
                result.emplace(0);
            } else {
                result.emplace(body());
            }
        } catch (abi::__forced_unwind&) {
            // A thread ended under us (Python ends daemon threads that wake after it finalised):
            // the unwinding must go on, releasing the pool and the locks on its way.
            TnRelease(pool);
            throw;
        } catch (...) {
            // Ordinary exceptions are carried over runAsStandIn as an exception_ptr and rethrown
            // below, so the pool is released first and they do not unwind through the loop's own
            // code.
            failure = std::current_exception();
        }
        TnRelease(pool);
    });
    if (!ran)
        throw std::runtime_error("tenvardevice: the library's main loop is being run outside this module");
    if (failure)
        std::rethrow_exception(failure);
    // The value is moved out while the lock is held and the GIL is not yet back, so its type must
    // need no GIL to be moved or destroyed.
    if constexpr (!std::is_void_v<Result>)
        return std::move(*result);
}

// ---- Callback errors: an exception raised by an observer ends the run_for that delivered it and is
// raised from it; delivered during any other wait it goes to sys.unraisablehook.

struct RunFrame {
    // Set by run_for alone. When false, an observer's exception is reported but does not end the
    // wait.
    bool collects = false;
    std::unique_ptr<py::error_already_set> error;
};
// Waits nest: an observer called from run_for may call measure, which pushes a frame of its own.
// The innermost frame decides, so an error delivered during that measure is not stored for the
// outer run_for. The stack is per thread because observers run on the thread that is running the
// loop.
thread_local std::vector<RunFrame*> t_frames;

// Scope guard for t_frames. The frame must outlive it, and guards must end in reverse order of
// creation, which local variables ensure.
struct FramePush {
    explicit FramePush(RunFrame& frame) { t_frames.push_back(&frame); }
    ~FramePush() { t_frames.pop_back(); }
};

// A Python callable the library keeps in a closure; lets go of it under the GIL.
struct Callable {
    py::object function;
    explicit Callable(py::object f) : function(std::move(f)) {}
    ~Callable() {
        if (!Py_IsInitialized()) {
            (void)function.release(); // the interpreter is gone: nothing left to release into
            return;
        }
        py::gil_scoped_acquire gil;
        // Emptied while the GIL is held; the member's own destructor then finds an empty object
        // and needs no GIL.
        function = py::object();
    }
    // From the loop (library lock held, GIL not held).
    template <typename Make> void call(const char* what, Make&& makeArguments) const {
        // A Callable made from None is a valid placeholder that returns here, so one device
        // registration can carry three callables of which some are absent.
        if (!function || function.is_none() || !Py_IsInitialized())
            return;
        py::gil_scoped_acquire gil;
        try {
            // The arguments are built at this point because making Python objects needs the GIL,
            // which the loop does not hold. A Python exception raised while building them is
            // handled like one from the function itself.
            function(*makeArguments());
        } catch (py::error_already_set& error) {
            RunFrame* frame = t_frames.empty() ? nullptr : t_frames.back();
            if (frame && frame->collects && !frame->error) {
                // The first error is kept and the current slice stopped, so runLoopUntil finds it
                // soon. Errors delivered before the loop has stopped take the other branch,
                // because the frame is already occupied.
                frame->error = std::make_unique<py::error_already_set>(std::move(error));
                TdRunLoop::stop();
            } else {
                error.discard_as_unraisable(what);
            }
        }
    }
};

// ---- Exceptions.

struct ErrorTypes {
    PyObject* base = nullptr;
    PyObject* timeout = nullptr;
    PyObject* device = nullptr;
    PyObject* unreachable = nullptr;
    PyObject* noDevice = nullptr;
};
// Filled during module initialisation with references that are kept for the life of the process,
// which is why raise can borrow them.
ErrorTypes s_errors;

// The exception object is built by hand so that code and message can be set as attributes before
// it is thrown; a missing code becomes None. PyErr_SetObject makes it the pending error, which
// error_already_set then picks up.
[[noreturn]] void raise(PyObject* type, std::optional<int32_t> code, const std::string& message) {
    py::gil_scoped_acquire gil;
    py::object error = py::reinterpret_borrow<py::object>(type)(message);
    error.attr("code") = code ? py::object(py::int_(*code)) : py::none();
    error.attr("message") = message;
    PyErr_SetObject(type, error.ptr());
    throw py::error_already_set();
}

// ---- Plain copies of what the library returns, made under the library lock.

// Text as Python can take it: each byte that starts no well-formed UTF-8 sequence (overlong forms,
// surrogates and values above U+10FFFF included) becomes U+FFFD, so text a peer sent can always be
// read.
std::string wellFormed(std::string text) {
    auto continuation = [&](size_t at) {
        return at < text.size() && (static_cast<uint8_t>(text[at]) & 0xC0) == 0x80;
    };
    std::string out;
    bool changed = false;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<uint8_t>(text[i]);
        // The high bits of the lead byte give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx
        // is 3 and 11110xxx is 4. A stray continuation byte such as 0x80 fits none of them and
        // gets 0, which marks it bad.
        size_t length = lead < 0x80           ? 1
                        : (lead >> 5) == 0x6  ? 2
                        : (lead >> 4) == 0xE  ? 3
                        : (lead >> 3) == 0x1E ? 4
                                              : 0;
        bool good = length != 0;
        for (size_t k = 1; good && k < length; ++k)
            good = continuation(i + k);
        if (good && length > 1) {
            // Traced for E2 82 AC: length 3 gives the mask 0x0F, so value starts at 2; six bits
            // from each following byte make it 0x82 and then 0x20AC. That is above 0x800, the
            // smallest value for three bytes, so it is accepted. C0 80 decodes to 0, below 0x80,
            // and is refused.
            uint32_t value = lead & (0x7F >> length);
            for (size_t k = 1; k < length; ++k)
                value = (value << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
            static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
            good = value >= kSmallest[length] && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
        }
        if (good) {
            out.append(text, i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            changed = true;
            // Moves on by a single byte, so a valid character right after a bad lead byte is still
            // found. C0 80 therefore yields two replacement characters.
            ++i;
        }
    }
    return changed ? out : text;
}

// Text is repaired here because pythonOf later hands it to py::str, which raises on malformed
// UTF-8.
std::string text(TnStringRef string) {
    const char* bytes = string ? TnStringGetCString(string) : nullptr;
    return bytes ? wellFormed(bytes) : "";
}

// The type id has to match exactly. Null matches nothing, so the result of a lookup can be passed
// in untested.
bool isA(TnTypeRef object, TnTypeID type) {
    return object && TnGetTypeID(object) == type;
}

// The copied description is owned here and released once its text has been taken.
std::string description(TnTypeRef object) {
    TnStringRef described = TnCopyDescription(object);
    std::string result = text(described);
    TnRelease(described);
    return result;
}

// A runtime object as `tnd --json` writes it: data as hex text, keys that are not strings by their
// description, any other object by its description, non-finite reals as null.
Json jsonOf(TnTypeRef object) {
    // Needs the library lock but not the GIL, as the result is plain JSON; pythonOf makes Python
    // objects of it later.
    if (!object)
        return nullptr;
    if (isA(object, TnStringGetTypeID()))
        return text(static_cast<TnStringRef>(const_cast<void*>(object)));
    if (isA(object, TnNumberGetTypeID())) {
        auto number = static_cast<TnNumberRef>(const_cast<void*>(object));
        // Booleans are tested before the other numbers so that true is written as true and not as
        // 1.
        if (TnNumberGetNumberType(number) == kTnNumberTypeBoolean)
            return TnNumberGetBoolean(number) != 0;
        if (TnNumberIsFloatingPoint(number)) {
            const double value = TnNumberGetDouble(number);
            return std::isfinite(value) ? Json(value) : Json(nullptr);
        }
        // Unsigned values keep their own form, so one above the signed 64-bit maximum does not
        // turn negative.
        return TnNumberIsUnsigned(number) ? Json(TnNumberGetUInt64(number)) : Json(TnNumberGetInt64(number));
    }
    if (isA(object, TnArrayGetTypeID())) {
        auto array = static_cast<TnArrayRef>(const_cast<void*>(object));
        Json out = Json::array();
        for (uint32_t i = 0; i < TnArrayGetCount(array); ++i)
            out.push_back(jsonOf(TnArrayGetValueAtIndex(array, i)));
        return out;
    }
    if (isA(object, TnDictionaryGetTypeID())) {
        auto dictionary = static_cast<TnDictionaryRef>(const_cast<void*>(object));
        Json out = Json::object();
        for (uint32_t i = 0; i < TnDictionaryGetCount(dictionary); ++i) {
            TnTypeRef key = TnDictionaryGetKeyAtIndex(dictionary, i);
            const std::string name = isA(key, TnStringGetTypeID())
                                         ? text(static_cast<TnStringRef>(const_cast<void*>(key)))
                                         : description(key);
            // The ordered JSON type keeps the dictionary's index order. Keys with equal text share
            // one entry, in which the last value stands.
            out[name] = jsonOf(TnDictionaryGetObjectForKey(dictionary, key));
        }
        return out;
    }
    if (isA(object, TnDataGetTypeID())) {
        auto data = static_cast<TnDataRef>(const_cast<void*>(object));
        const auto* bytes = static_cast<const uint8_t*>(TnDataGetBytes(data));
        std::string hex;
        // Two lower-case digits per byte with the leading zero kept: the bytes 0x0A 0xFF give
        // "0aff".
        for (uint32_t i = 0; i < TnDataGetLength(data); ++i) {
            char pair[3];
            snprintf(pair, sizeof pair, "%02x", bytes[i]);
            hex += pair;
        }
        return hex;
    }
    return description(object);
}

// Whether text is a JSON number, and whether an integer one (no fraction, no exponent).
bool isJSONNumber(const std::string& text, bool& integer) {
    size_t i = 0;
    const size_t n = text.size();
    auto digits = [&] {
        const size_t from = i;
        while (i < n && text[i] >= '0' && text[i] <= '9')
            ++i;
        return i - from;
    };
    if (i < n && text[i] == '-')
        ++i;
    // A leading zero has to stand alone: for "007" the scan stops after the first 0 and the final
    // i == n fails, while "0.7" goes on to the fraction. "-" and "1." fail for lack of digits.
    if (i < n && text[i] == '0')
        ++i;
    else if (digits() == 0)
        return false;
    integer = true;
    if (i < n && text[i] == '.') {
        ++i;
        integer = false;
        if (digits() == 0)
            return false;
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        integer = false;
        if (i < n && (text[i] == '+' || text[i] == '-'))
            ++i;
        if (digits() == 0)
            return false;
    }
    // The whole text must have been used up. The value left in integer is meaningful only when
    // this holds.
    return i == n;
}

// A value the library keeps as decimal text, as `tnd --json` writes it: JSON numbers as they are
// (integers stay integers), other text read in the C locale, anything unreadable or not finite as
// null.
Json jsonNumberFromDecimal(const std::string& value) {
    bool integer = false;
    const bool json = isJSONNumber(value, integer);
    if (json && integer) {
        // strtoll signals a number beyond 64 bits through errno but does not clear it on success,
        // hence the reset. "42" returns here as an integer; "12345678901234567890" is out of range
        // and falls through to be read as a real.
        errno = 0;
        char* end = nullptr;
        const long long parsed = strtoll(value.c_str(), &end, 10);
        if (errno == 0 && *end == '\0')
            return parsed;
    }
    // Empty text needs its own test: strtod_l would convert nothing and leave end at the
    // terminating zero, which the check below would accept as 0.
    if (value.empty())
        return nullptr;
    // Built once and kept. Under a process locale with a decimal comma, the reading of "0.5" would
    // stop at the point.
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", locale_t{});
    char* end = nullptr;
    const double parsed = strtod_l(value.c_str(), &end, cLocale);
    if (*end != '\0' || (!json && !std::isfinite(parsed)))
        return nullptr;
    return parsed;
}

// Needs the GIL. Signed and unsigned integers are separate cases, so the full range of both
// reaches Python exactly. Strings must already be well-formed UTF-8.
py::object pythonOf(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return py::none();
    case Json::value_t::boolean:
        return py::bool_(value.get<bool>());
    case Json::value_t::number_integer:
        return py::int_(value.get<int64_t>());
    case Json::value_t::number_unsigned:
        return py::int_(value.get<uint64_t>());
    case Json::value_t::number_float:
        return py::float_(value.get<double>());
    case Json::value_t::string:
        return py::str(value.get_ref<const std::string&>());
    case Json::value_t::array: {
        py::list out;
        for (const Json& item : value)
            out.append(pythonOf(item));
        return out;
    }
    case Json::value_t::object: {
        py::dict out;
        for (const auto& [key, item] : value.items())
            out[py::str(key)] = pythonOf(item);
        return out;
    }
    default:
        return py::none();
    }
}

struct Color {
    std::string space;
    Json values;                     // as `tnd --json` writes them
    std::vector<double> numbers;     // as reals, as TdMeasurementColor::components reads them
    std::vector<double> wavelengths; // spectral colours only
    Json attributes;
};

// Everything of a measurement, copied on first need.
struct MeasurementData {
    std::string mode;
    std::string name;
    std::vector<Color> colors;

    // Answers the first colour of that space, or null. The pointer goes into this record and lasts
    // no longer than it does.
    const Color* color(const std::string& space) const {
        for (const Color& c : colors)
            if (c.space == space)
                return &c;
        return nullptr;
    }
};

// A measurement as Python holds it: the library's record (retained, let go under the library lock)
// and, once anything beyond one colour space's components is asked for, its full copy. The copy is
// made once and never replaced, so readers on several threads can share it.
struct Measurement {
    // Copies of a Measurement share a single retain, which the deleter gives back with the last of
    // them.
    std::shared_ptr<const void> record;
    std::string device; // the path of the device that measured
    // Taken when the library's record is wrapped; copies keep the time of the original.
    std::chrono::system_clock::time_point received = std::chrono::system_clock::now();
    // Empty until full() fills it with the GIL held; mutable because that happens in an otherwise
    // constant object.
    mutable std::shared_ptr<const MeasurementData> data;

    // Under the library lock.
    Measurement(TnMeasurementRef measurement, std::string path)
        : record(TnRetain(measurement), [](const void* held) { TnRelease(held); }), device(std::move(path)) {}
    // With the copy constructor and destructor declared there is no implicit move constructor, so
    // a move copies: it adds a count to the shared record.
    Measurement(const Measurement&) = default;
    // May run with just the GIL held when Python drops the object, so the release is queued
    // instead of done here.
    ~Measurement() { releaseLater(record); }

    TnMeasurementRef measurement() const {
        return static_cast<TnMeasurementRef>(const_cast<void*>(record.get()));
    }
    const MeasurementData& full() const;
};

// Wavelengths of a spectral colour from its range, "start,end,step" or "start,end".
std::vector<double> wavelengthsOf(TnMeasurementColorRef color, size_t count) {
    // The range 380, 730, 10 with 36 values gives 380, 390 and so on up to 730. Without a step,
    // 400, 700 with 31 values gives (700 - 400) / 30 = 10. With fewer than two parts the values
    // are numbered 1, 2, 3.
    std::vector<double> parts;
    if (TnArrayRef range = TnMeasurementColorCopySpectralRange(color)) {
        for (uint32_t i = 0; i < TnArrayGetCount(range); ++i)
            parts.push_back(TnStringGetDoubleValue(
                static_cast<TnStringRef>(const_cast<void*>(TnArrayGetValueAtIndex(range, i)))));
        TnRelease(range);
    }
    const double start = parts.size() >= 2 ? parts[0] : 1;
    double step = 1;
    // A step of zero or below is passed over in favour of one derived from the two ends. Requiring
    // count > 1 keeps count - 1 from being a zero divisor.
    if (parts.size() >= 3 && parts[2] > 0)
        step = parts[2];
    else if (parts.size() >= 2 && count > 1)
        step = (parts[1] - parts[0]) / static_cast<double>(count - 1);
    std::vector<double> wavelengths(count);
    // Computed from the start and not from the previous wavelength, so rounding errors do not add
    // up along the spectrum.
    for (size_t i = 0; i < count; ++i)
        wavelengths[i] = start + step * static_cast<double>(i);
    return wavelengths;
}

std::vector<double> numbersOf(TnMeasurementColorRef color) {
    // The buffer is sized from the colour's own count before the library writes into it.
    std::vector<double> numbers(TnMeasurementColorGetNumberOfValues(color));
    if (!numbers.empty())
        (void)TnMeasurementColorGetDoubleValues(color, numbers.data());
    return numbers;
}

// Runs under the library lock. Text and numbers are copied out, so the result can later be read
// without the lock and without the record.
MeasurementData copyOf(TnMeasurementRef measurement) {
    MeasurementData out{text(TnMeasurementGetMode(measurement)), text(TnMeasurementGetName(measurement)), {}};
    for (TnUInteger c = 0; c < TnMeasurementGetColorCount(measurement); ++c) {
        TnMeasurementColorRef color = TnMeasurementGetColorAtIndex(measurement, c);
        Color copy;
        copy.space = text(TnMeasurementColorGetColorSpace(color));
        // The components are kept twice: as JSON made from their decimal text for to_dict, where
        // "50" stays an integer, and as reals in numbers for the numpy arrays.
        copy.values = Json::array();
        TnArrayRef values = TnMeasurementColorCopyValues(color);
        for (uint32_t i = 0; i < TnArrayGetCount(values); ++i) {
            TnTypeRef value = TnArrayGetValueAtIndex(values, i);
            copy.values.push_back(
                isA(value, TnStringGetTypeID())
                    ? jsonNumberFromDecimal(text(static_cast<TnStringRef>(const_cast<void*>(value))))
                    : Json(nullptr));
        }
        TnRelease(values);
        copy.numbers = numbersOf(color);
        // Comes after numbersOf because the count of values is needed to derive a missing step.
        if (copy.space == "Spectral")
            copy.wavelengths = wavelengthsOf(color, copy.numbers.size());
        copy.attributes = jsonOf(TnMeasurementColorGetAttributes(color));
        out.colors.push_back(std::move(copy));
    }
    return out;
}

struct Response {
    int32_t code = 0;
    std::string message;
    std::string command;
    std::string device;
    std::vector<Measurement> measurements;
};

// Runs under the library lock and turns the library's response into plain values. The device path
// comes from the answered command if it has one, else from the caller, and the measurements get
// the same path.
Response copyOf(const std::shared_ptr<TdCommandResponse>& response, const std::string& fallbackDevice) {
    Response out;
    out.code = response->code();
    if (auto error = response->error())
        out.message = wellFormed(error->localizedDescription());
    auto command = response->command();
    out.command = command ? wellFormed(command->name()) : "";
    out.device =
        command && !command->devicePath().empty() ? wellFormed(command->devicePath()) : fallbackDevice;
    // The set is owned here and released below; its measurements stay alive because the
    // Measurement constructor retains them.
    if (TnMeasurementSetRef set = TnDeviceCommandResponseCopyMeasurementSet(response->response())) {
        for (TnUInteger i = 0; i < TnMeasurementSetGetCount(set); ++i)
            out.measurements.emplace_back(TnMeasurementSetGetMeasurementAtIndex(set, i), out.device);
        TnRelease(set);
    }
    return out;
}

// Needs the GIL. The values are copied into a new numpy array, so changes made in Python do not
// reach the shared MeasurementData.
py::array_t<double> arrayOf(const std::vector<double>& values) {
    py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

const MeasurementData& Measurement::full() const {
    if (!data) {
        // withLibrary lets go of the GIL, so a second thread can get here and make a copy too.
        // Both come back holding the GIL, and the later one drops its own: replacing data would
        // leave references that full() already handed out dangling.
        auto made =
            withLibrary([&] { return std::make_shared<const MeasurementData>(copyOf(measurement())); });
        if (!data) // another thread may have made it meanwhile: the first one stays
            data = std::move(made);
    }
    return *data;
}

// One colour space's components, without copying the rest.
py::object componentsOf(const Measurement& m, const std::string& space) {
    // Once the full copy exists it answers without the library lock. Otherwise the one colour is
    // read from the record, which avoids copying a whole spectrum to get at three Lab values;
    // m.data stays as it is.
    if (m.data) {
        const Color* color = m.data->color(space);
        return color ? py::object(arrayOf(color->numbers)) : py::none();
    }
    auto numbers = withLibrary([&]() -> std::optional<std::vector<double>> {
        TnMeasurementColorRef color =
            TnMeasurementGetColorForColorSpace(m.measurement(), TnStringWithCString(space.c_str()));
        // The numbers are copied into a vector inside the library call; the numpy array is made
        // afterwards, when the GIL is held again.
        return color ? std::optional(numbersOf(color)) : std::nullopt;
    });
    return numbers ? py::object(arrayOf(*numbers)) : py::none();
}

// The time a measurement arrived, as tnd writes it: ISO 8601 in UTC with milliseconds.
std::string iso8601UTC(std::chrono::system_clock::time_point when) {
    const auto since = when.time_since_epoch();
    // Seconds and milliseconds come from the same time point: 1500 ms after the epoch gives 1 s
    // and 1500 % 1000 = 500, written 1970-01-01T00:00:01.500Z.
    const time_t seconds =
        static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    const int millis =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000);
    tm parts{};
    // The reentrant form fills a buffer of our own, so a conversion on another thread cannot
    // change it.
    gmtime_r(&seconds, &parts);
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
             parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
    return text;
}

// One colour as `tnd measure --json` writes it: every value with its unit, spectra with their
// wavelengths in nm, sRGB as three integers 0 to 255.
py::dict colorDict(const Color& color, bool light, bool ambient) {
    py::dict out;
    out["space"] = color.space;
    if (color.space == "sRGB") {
        py::list values;
        for (const Json& value : color.values) {
            // Rounding comes before the clamp: 254.6 gives 255, 300.2 gives 255 and -3 gives 0. A
            // component that could not be read is null and is appended as None, so the others keep
            // their positions.
            if (value.is_number())
                values.append(std::clamp(static_cast<int>(std::lround(value.get<double>())), 0, 255));
            else
                values.append(pythonOf(value));
        }
        out["values"] = values;
    } else {
        out["values"] = pythonOf(color.values);
    }
    std::string unit;
    if (color.space == "Spectral") {
        // ambient is tested first because measurementDict sets light for ambient modes as well;
        // the other way round, an ambient spectrum would get the emission unit.
        unit = ambient ? "W/(m2 nm)" : light ? "W/(sr m2 nm)" : "reflectance factor";
        py::list wavelengths;
        // Whole wavelengths become Python integers, so 380.0 is written as 380 while 380.5 stays a
        // real. The bound of 1e15 keeps the cast within the range of long long.
        for (double wavelength : color.wavelengths)
            wavelengths.append(wavelength == std::floor(wavelength) && std::fabs(wavelength) < 1e15
                                   ? py::object(py::int_(static_cast<long long>(wavelength)))
                                   : py::object(py::float_(wavelength)));
        out["wavelengths_nm"] = wavelengths;
    } else if (color.space == "XYZ" || color.space == "yxY") {
        unit = ambient ? "lux" : light ? "cd/m2" : "relative (white Y = 100)";
    } else if (color.space == "LUX") {
        unit = "lux";
    } else if (color.space == "sRGB") {
        unit = "0-255";
    }
    // A space for which no unit is set, such as Lab, gets no "unit" key rather than an empty one.
    if (!unit.empty())
        out["unit"] = unit;
    out["attributes"] = pythonOf(color.attributes);
    return out;
}

py::dict measurementDict(const Measurement& m) {
    // May enter the library to make the copy; after that the dictionary is built from plain data
    // with the GIL held.
    const MeasurementData& data = m.full();
    const bool light =
        data.mode.find("Emission") != std::string::npos || data.mode.find("Ambient") != std::string::npos;
    const bool ambient = data.mode.find("Ambient") != std::string::npos;
    py::dict out;
    out["time"] = iso8601UTC(m.received);
    out["device"] = m.device;
    out["mode"] = data.mode;
    out["name"] = data.name;
    py::list colors;
    for (const Color& color : data.colors) {
        colors.append(colorDict(color, light, ambient));
        // Illuminance is also one number of its own.
        if (color.space == "LUX" && color.values.is_array() && color.values.size() == 1)
            out["lux"] = pythonOf(color.values[0]);
    }
    out["colors"] = colors;
    return out;
}

// ---- Values from Python for commands.

// Nesting deeper than this is refused (a list that holds itself would otherwise never end).
constexpr int kMostNesting = 64;

// Needs the GIL throughout, so the bindings convert their arguments before they enter the library.
// The outermost value has depth 0 and each container adds one, so a value inside 64 nested
// containers passes and one inside 65 is refused.
TdValue valueOf(const py::handle& value, int depth = 0) {
    if (depth > kMostNesting)
        throw py::value_error("tenvardevice: a command value nests more than 64 levels deep");
    if (value.is_none())
        return {};
    // bool comes before int because Python's bool is a subclass of int; in the other order True
    // would be sent as 1.
    if (py::isinstance<py::bool_>(value))
        return value.cast<bool>();
    if (py::isinstance<py::int_>(value)) {
        int overflow = 0;
        // This call reports an out-of-range integer through overflow instead of raising, so the
        // error can carry this module's own text. 9223372036854775808 is refused although it would
        // fit an unsigned 64-bit integer.
        const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow != 0)
            throw py::value_error("tenvardevice: an integer of a command value does not fit in 64 bits");
        return number;
    }
    if (py::isinstance<py::float_>(value))
        return value.cast<double>();
    if (py::isinstance<py::str>(value))
        return value.cast<std::string>();
    if (py::isinstance<py::bytes>(value)) {
        const std::string bytes = value.cast<std::string>();
        return TdValue::Bytes(bytes.begin(), bytes.end());
    }
    if (py::isinstance<py::dict>(value)) {
        TdValue::Dictionary out;
        // Keys are turned into text with str(), so 1 and "1" name the same entry and the later one
        // in the dict's order wins.
        for (const auto& [key, item] : value.cast<py::dict>())
            out[py::str(key).cast<std::string>()] = valueOf(item, depth + 1);
        return out;
    }
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        TdValue::Array out;
        for (const auto& item : value)
            out.push_back(valueOf(item, depth + 1));
        return out;
    }
    throw py::type_error(
        "tenvardevice: a command value is None, bool, int, float, str, bytes, list or dict, not " +
        py::str(value.get_type().attr("__name__")).cast<std::string>());
}

// ---- Waiting.

double checkedTimeout(double timeout, const char* what) {
    // Written as !(timeout > 0) and not as timeout <= 0 so that NaN, for which both comparisons
    // are false, is refused too.
    if (!(timeout > 0) || !std::isfinite(timeout))
        throw py::value_error(std::string("tenvardevice: ") + what + " must be a positive number of seconds");
    return timeout;
}

// Runs the main loop until done() or the deadline (negative seconds: none), in slices; answers
// done(). Raises the first exception of an observer when frame collects them, and KeyboardInterrupt.
bool runLoopUntil(const std::function<bool()>& done, double seconds, RunFrame& frame) {
    FramePush push(frame);
    // A steady clock, so that setting the system time neither cuts the wait short nor extends it.
    const auto start = std::chrono::steady_clock::now();
    auto remaining = [&] {
        if (seconds < 0)
            return kSlice;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A wait of 0.25 s runs slices of about 0.1, 0.1 and 0.05 s. The rest is computed from the
        // start each time, so slices cut short by another thread do not shorten the wait as a
        // whole.
        return std::min(kSlice, seconds - elapsed);
    };
    for (;;) {
        const double slice = remaining();
        bool finished = false;
        // done runs without the GIL and under the library lock, so it must not use Python objects.
        // With no time left it is still asked once more, which catches a result that came at the
        // end of the last slice. Leaving withLibrary is what lets queued threads in.
        withLibrary([&] { finished = slice > 0 ? TdRunLoop::runUntil(done, slice) : done(); });
        // Looked at before finished, so an observer's exception is raised even if the condition
        // was met in the same slice.
        if (frame.error) {
            py::error_already_set error = std::move(*frame.error);
            frame.error.reset();
            throw error;
        }
        if (finished)
            return true;
        // Python runs signal handlers on the interpreter's main thread only; on other threads this
        // call answers 0 and the wait goes on. A handler that raises ends the wait.
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
        if (slice <= 0)
            return false;
    }
}

// ---- The Python-facing objects.

struct PyCenter;

struct PyDevice {
    std::shared_ptr<TdDevice> device;
    std::string path; // kept for messages and equality without the library
    // Under the library lock.
    explicit PyDevice(std::shared_ptr<TdDevice> d) : device(std::move(d)) {
        // Read once here, so equality, hash and repr work without entering the library.
        path = wellFormed(device->path());
    }
    PyDevice(const PyDevice& other) : device(other.device), path(other.path) {}
    ~PyDevice() { releaseLater(device); }

    // Calls a TdDevice getter through its member pointer under the library lock. The result comes
    // back by value and its text is repaired after the lock is free, so other threads do not wait
    // for that.
    template <typename T> T read(T (TdDevice::*getter)() const) const {
        T value = withLibrary([&] { return ((*device).*getter)(); });
        if constexpr (std::is_same_v<T, std::string>)
            return wellFormed(std::move(value));
        else if constexpr (std::is_same_v<T, std::vector<std::string>>)
            for (std::string& item : value)
                item = wellFormed(std::move(item));
        return value;
    }

    // Makes the command (under the library lock), sends it and runs the loop until its answer.
    Response send(const std::function<std::shared_ptr<TdCommand>()>& make, double timeout) const;
    // make runs under the library lock without the GIL, so it may use converted TdValues but no
    // Python objects. what names the action in the error message.
    Response sendChecked(const std::function<std::shared_ptr<TdCommand>()>& make, double timeout,
                         const char* what) const;
};

struct PyCenter {
    std::shared_ptr<TdDeviceCenter> center;
    // The address is kept as text so that messages and repr need not ask the library.
    std::string address;
    explicit PyCenter(std::shared_ptr<TdDeviceCenter> c, std::string where)
        : center(std::move(c)), address(std::move(where)) {}
    PyCenter(const PyCenter& other) : center(other.center), address(other.address) {}
    ~PyCenter() { releaseLater(center); }
};

[[noreturn]] void raiseFor(const Response& response, const std::shared_ptr<TdDeviceCenter>& center,
                           const std::string& what, double timeout) {
    // The same code comes from the library's own timeout and from a wait that ended with no
    // response, so the connection is asked to tell a slow instrument from a lost service. A
    // missing center counts as not connected.
    if (response.code == kLocalTimeoutCode) {
        const bool connected = center && withLibrary([&] { return center->isConnected(); });
        if (!connected)
            raise(s_errors.unreachable, response.code,
                  what + ": the connection to the device service is down");
        char seconds[32];
        // The format drops trailing zeros: 30.0 is written as 30, and 2.5 stays 2.5.
        snprintf(seconds, sizeof seconds, "%g", timeout);
        raise(s_errors.timeout, response.code, what + ": no answer within " + seconds + " s");
    }
    // Code 7 with the text "busy" reads "measurement on /sim/spectro1 failed (7): busy"; without a
    // text the part from the last colon on is left out.
    raise(s_errors.device, response.code,
          what + " failed (" + std::to_string(response.code) + ")" +
              (response.message.empty() ? std::string() : ": " + response.message));
}

// Works in separate library calls: send the command, run the loop until the closure has been
// called, copy the response. In between, other threads can have the lock. A missing response gives
// a Response with kLocalTimeoutCode, not an exception.
Response PyDevice::send(const std::function<std::shared_ptr<TdCommand>()>& make, double timeout) const {
    struct Answer {
        std::atomic<bool> done{false};
        std::shared_ptr<TdCommandResponse> response;
    };
    // Shared with the closure, which may be called after this function has left; a local variable
    // captured by reference would be gone by then.
    auto answer = std::make_shared<Answer>();
    // However the wait ends (an interrupt, an observer's exception), a response that arrives later is
    // let go under the library lock.
    struct Release {
        std::shared_ptr<Answer>& answer;
        ~Release() { releaseLater(answer); }
    } release{answer};
    std::shared_ptr<TdDevice> target = device;
    withLibrary([&] {
        target->sendCommand(
            make(),
            [answer](const std::shared_ptr<TdCommandResponse>& response) {
                answer->response = response;
                // Set after the response is stored, so whoever sees done as true also finds the
                // response.
                answer->done = true;
            },
            timeout);
    });
    RunFrame frame;
    // With a timeout of 30 s this wait lasts up to 40 s, which gives the library's own timeout
    // answer time to arrive first. frame does not collect, so an observer's exception is reported
    // without ending the wait.
    const bool answered = runLoopUntil([&] { return answer->done.load(); }, timeout + kAnswerGrace, frame);
    return withLibrary([&] {
        std::shared_ptr<TdCommandResponse> response = std::move(answer->response);
        Response out;
        if (answered && response)
            out = copyOf(response, path);
        else
            out.code = kLocalTimeoutCode;
        // Let go while the lock is held, as dropping the last reference releases library objects.
        response.reset();
        return out;
    });
}

Response PyDevice::sendChecked(const std::function<std::shared_ptr<TdCommand>()>& make, double timeout,
                               const char* what) const {
    checkedTimeout(timeout, "timeout");
    Response response = send(make, timeout);
    // Zero is success; for other codes raiseFor does not return. The center is fetched under the
    // lock beforehand, because raiseFor needs it to ask about the connection.
    if (response.code != 0)
        raiseFor(response, withLibrary([&] { return device->deviceCenter(); }),
                 std::string(what) + " on " + path, timeout);
    return response;
}

// A device lock held for the length of a with-block.
struct PyLock {
    PyDevice device;
    double timeout;
    // True from a successful locking command until the unlock is about to be sent.
    bool held = false;
};

// Observers: closures on the loop that call Python.
struct PyObserver {
    std::shared_ptr<TdDeviceCenter> center;
    std::vector<std::shared_ptr<TdDeviceCenterObserver>> holders;
    std::shared_ptr<Callable> onMessage; // the system-message registration's observer pointer
    bool closed = false;

    void close() {
        if (closed)
            return;
        // Set before withLibrary gives up the GIL: another thread that calls close() meanwhile
        // returns at the test above, so nothing is unregistered twice.
        closed = true;
        withLibrary([&] {
            for (auto& holder : holders)
                center->unregisterObserver(holder);
            if (onMessage)
                TnDeviceCenterUnregisterSystemMessgeObserver(center->center(), onMessage.get());
        });
    }
    // Dropped while open: unregistered on the next call into the library. (The library drops a
    // message registration at once, so its callable may go with it.)
    ~PyObserver() {
        // The destructor may run with just the GIL held, so the members move to the deferred list.
        // This is done for a closed observer too: its callables are then let go under the library
        // lock and take the GIL after it, which keeps the order of the two locks.
        deferred().add([open = !closed, c = std::move(center), h = std::move(holders),
                        m = std::move(onMessage)]() mutable {
            // Unregistering comes before m is reset, since the message registration refers to that
            // Callable by a bare pointer.
            if (open) {
                for (auto& holder : h)
                    c->unregisterObserver(holder);
                if (m)
                    TnDeviceCenterUnregisterSystemMessgeObserver(c->center(), m.get());
            }
            h.clear();
            c.reset();
            m.reset();
        });
    }
};

// Called through Callable::call with the library lock and the GIL both held, which is why it can
// read library objects and make Python ones in one go.
py::object messageOf(TnTypeRef message) {
    if (isA(message, TnDeviceMessageGetTypeID())) {
        auto m = static_cast<TnDeviceMessageRef>(const_cast<void*>(message));
        py::dict out;
        out["title"] = text(TnDeviceMessageGetTitle(m));
        out["content"] = text(TnDeviceMessageGetContent(m));
        out["icon_path"] = text(TnDeviceMessageGetIconPath(m));
        out["launch_path"] = text(TnDeviceMessageGetLaunchPath(m));
        return out;
    }
    return pythonOf(jsonOf(message));
}

void systemMessage(void* observer, TnTypeRef message) {
    // The pointer is the Callable that PyObserver::onMessage owns, so that object must live for as
    // long as it is registered.
    const auto* callable = static_cast<const Callable*>(observer);
    callable->call("tenvardevice message observer", [&] { return py::make_tuple(messageOf(message)); });
}

PyCenter connect(const std::string& host, int port, double timeout) {
    // The arguments are checked before the library is entered, so a bad one starts nothing.
    if (port <= 0 || port > 65535)
        throw py::value_error("tenvardevice: the port is a number from 1 to 65535");
    if (timeout < 0 || !std::isfinite(timeout))
        throw py::value_error("tenvardevice: timeout must be 0 or a positive number of seconds");
    auto center = withLibrary([&] { return TdDeviceCenter::deviceCenterAt(host, port); });
    PyCenter out(center, host + ":" + std::to_string(port));
    if (!center)
        raise(s_errors.unreachable, std::nullopt, "cannot use the device service at " + out.address);
    RunFrame frame;
    // With a timeout of 0 the wait is skipped and the center is returned whether or not it is
    // connected. The two failures differ in their code: None when there is no center to use,
    // kLocalTimeoutCode when it did not connect in time.
    if (timeout > 0 && !runLoopUntil([&] { return center->isConnected(); }, timeout, frame))
        raise(s_errors.unreachable, kLocalTimeoutCode,
              "the device service at " + out.address + " cannot be reached");
    return out;
}

bool matches(const TdDevice& device, const std::string& nameOrPath) {
    // An empty name accepts whatever comes first, which is how wait_for_device with its default
    // argument takes any device.
    if (nameOrPath.empty())
        return true;
    const std::string path = device.path();
    // The path is compared without regard to case, the name exactly: "/SIM/Spectro1" finds
    // "/sim/spectro1". The sizes are compared first because std::equal reads as many characters
    // from the second text as the first one has.
    const bool samePath =
        path.size() == nameOrPath.size() &&
        std::equal(path.begin(), path.end(), nameOrPath.begin(), [](char a, char b) {
            // The casts to unsigned char are needed because tolower is undefined for negative
            // values other than EOF, and a plain char above 0x7F may be negative.
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
    return samePath || device.name() == nameOrPath;
}

std::shared_ptr<TdDevice> findDevice(const TdDeviceCenter& center, const std::string& nameOrPath) {
    // Runs under the library lock. The first match in the center's order wins, so a name shared by
    // two devices finds the earlier one.
    for (auto& device : center.devices())
        if (matches(*device, nameOrPath))
            return device;
    return nullptr;
}

// Runs the center's loop until a matching device is listed.
PyDevice waitForDevice(const PyCenter& self, const std::string& nameOrPath, double timeout) {
    checkedTimeout(timeout, "timeout");
    std::shared_ptr<TdDevice> found;
    RunFrame frame;
    // The answer of the wait is not needed, as the predicate leaves the device itself in found.
    runLoopUntil(
        [&] {
            found = findDevice(*self.center, nameOrPath);
            return found != nullptr;
        },
        timeout, frame);
    if (!found) {
        // Asked after the wait to choose the error: without a connection, a missing entry says
        // nothing about the device.
        if (!withLibrary([&] { return self.center->isConnected(); }))
            raise(s_errors.unreachable, kLocalTimeoutCode,
                  "the device service at " + self.address + " cannot be reached");
        raise(s_errors.noDevice, std::nullopt,
              nameOrPath.empty() ? "no device is listed at " + self.address
                                 : "no device \"" + nameOrPath + "\" is listed at " + self.address);
    }
    // The PyDevice constructor reads the path and therefore needs the lock; the local reference is
    // let go under it as well.
    return withLibrary([&] {
        PyDevice out(found);
        found.reset();
        return out;
    });
}

// Round trips of measure done entirely in C++ through TdDevice::measure, for the benchmark's
// baseline; answers the mean seconds per round trip.
double measureRoundTripsInCxx(const PyDevice& self, int count) {
    // One library call spans the whole run, so signals are not checked between trips and other
    // threads wait for the library until it ends.
    return withLibrary([&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            auto response = self.device->measure();
            auto measurements = response ? response->measurements() : std::nullopt;
            // Reading the Lab components belongs to the trip, so the timing covers getting at the
            // values as well as the command.
            auto lab = measurements && !measurements->empty()
                           ? measurements->front()->measurementColorForColorSpace("Lab")
                           : nullptr;
            if (!response || response->code() != 0 || !lab || lab->components().size() != 3)
                throw std::runtime_error("tenvardevice: a measurement failed");
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / count;
    });
}

PyObject* newError(py::module_& m, const char* name, const char* doc, std::vector<PyObject*> bases) {
    py::tuple tuple(bases.size());
    // Borrowing adds a reference for the tuple, and the caller's references to the bases stay as
    // they were.
    for (size_t i = 0; i < bases.size(); ++i)
        tuple[i] = py::reinterpret_borrow<py::object>(bases[i]);
    const std::string qualified = std::string("tenvardevice.") + name;
    PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, tuple.ptr(), nullptr);
    if (!type)
        throw py::error_already_set();
    // The module gets a reference of its own; the one returned stays with s_errors.
    m.add_object(name, py::reinterpret_borrow<py::object>(type));
    return type;
}

} // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "The device service's instruments from Python (the compiled part of tenvardevice).";

    // Has to be made first, since the other types derive from it. The timeout, unreachable and
    // no-device types also derive from a built-in exception, so a script that catches Python's own
    // TimeoutError catches this module's as well.
    s_errors.base = newError(m, "Error",
                             "A failure of the device service, an instrument or the library.\n\n"
                             "Attributes: code (the result code, or None), message (the text).",
                             {PyExc_Exception});
    s_errors.timeout = newError(m, "TimeoutError", "No answer came in time (code -1024).",
                                {s_errors.base, PyExc_TimeoutError});
    s_errors.device = newError(m, "DeviceError", "The instrument or the service refused or failed a command.",
                               {s_errors.base});
    s_errors.unreachable = newError(m, "ServiceUnreachableError",
                                    "The device service cannot be reached, or the connection dropped.",
                                    {s_errors.base, PyExc_ConnectionError});
    s_errors.noDevice = newError(m, "NoSuchDeviceError", "No listed device has the name or path asked for.",
                                 {s_errors.base, PyExc_LookupError});

    py::class_<Measurement>(m, "Measurement",
                            "One measurement: its colours in every colour space the instrument gave.")
        .def_readonly("device", &Measurement::device, "Path of the device that measured.")
        .def_property_readonly(
            "mode", [](const Measurement& self) { return self.full().mode; },
            "Measurement mode, e.g. \"Reflectance\".")
        .def_property_readonly(
            "name", [](const Measurement& self) { return self.full().name; },
            "Name of the measurement (may be empty).")
        .def_property_readonly(
            "color_spaces",
            [](const Measurement& self) {
                std::vector<std::string> out;
                for (const Color& c : self.full().colors)
                    out.push_back(c.space);
                return out;
            },
            "Colour spaces present, in record order.")
        .def_property_readonly(
            "lab", [](const Measurement& self) { return componentsOf(self, "Lab"); },
            "CIE L*a*b* as a numpy array of 3, or None.")
        .def_property_readonly(
            "xyz", [](const Measurement& self) { return componentsOf(self, "XYZ"); },
            "CIE XYZ as a numpy array of 3, or None.")
        .def_property_readonly(
            "srgb", [](const Measurement& self) { return componentsOf(self, "sRGB"); },
            "sRGB as a numpy array of 3, or None.")
        .def_property_readonly(
            "spectrum",
            [](const Measurement& self) -> py::object {
                // Goes through full(), unlike the lab, xyz and srgb properties, because the
                // wavelengths are worked out only for the full copy. Both arrays have the same
                // length, as wavelengthsOf is given the count of numbers.
                const Color* color = self.full().color("Spectral");
                if (!color)
                    return py::none();
                return py::make_tuple(arrayOf(color->wavelengths), arrayOf(color->numbers));
            },
            "(wavelengths in nm, values) as two numpy arrays, or None without a spectrum.")
        .def(
            "values",
            [](const Measurement& self, const std::string& space) { return componentsOf(self, space); },
            py::arg("space"), "The components of a colour space as a numpy array, or None.")
        .def(
            "attributes",
            [](const Measurement& self, const std::string& space) -> py::object {
                const Color* color = self.full().color(space);
                return color ? pythonOf(color->attributes) : py::none();
            },
            py::arg("space"),
            "The attributes of a colour space's colour (illuminant, observer, ...), or None.")
        .def("to_dict", &measurementDict,
             "The measurement as `tnd measure --json` prints it (json.loads of its line equals this).")
        .def("__repr__", [](const Measurement& self) {
            // Needs the mode, so the first repr of a measurement may enter the library to make the
            // full copy.
            std::string out = "<tenvardevice.Measurement " + self.device + " " + self.full().mode;
            if (const Color* lab = self.full().color("Lab"); lab && lab->numbers.size() == 3) {
                char values[96];
                snprintf(values, sizeof values, " Lab %.2f %.2f %.2f", lab->numbers[0], lab->numbers[1],
                         lab->numbers[2]);
                out += values;
            }
            return out + ">";
        });

    py::class_<Response>(m, "Response", "A device's answer to a command.")
        .def_readonly("code", &Response::code, "Result code: 0 for success.")
        .def_readonly("message", &Response::message, "The answer's message (empty without one).")
        .def_readonly("command", &Response::command, "Name of the command answered.")
        .def_readonly("device", &Response::device, "Path of the device that answered.")
        .def_readonly("measurements", &Response::measurements, "Measurements the answer carries.")
        .def("__repr__", [](const Response& self) {
            return "<tenvardevice.Response " + self.command + " code " + std::to_string(self.code) + ">";
        });

    py::class_<PyDevice>(m, "Device", "An instrument as the device service lists it.")
        .def_property_readonly(
            "path", [](const PyDevice& self) { return self.path; }, "Unique path, e.g. \"/sim/spectro1\".")
        .def_property_readonly("name", [](const PyDevice& self) { return self.read(&TdDevice::name); })
        .def_property_readonly("display_name",
                               [](const PyDevice& self) { return self.read(&TdDevice::displayName); })
        .def_property_readonly("serial_number",
                               [](const PyDevice& self) { return self.read(&TdDevice::serialNumber); })
        .def_property_readonly(
            "mode", [](const PyDevice& self) { return self.read(&TdDevice::mode); },
            "Current measurement mode.")
        .def_property_readonly("modes", [](const PyDevice& self) { return self.read(&TdDevice::modes); })
        .def_property_readonly("is_calibrated",
                               [](const PyDevice& self) { return self.read(&TdDevice::isCalibrated); })
        .def_property_readonly(
            "calibration_status",
            [](const PyDevice& self) { return self.read(&TdDevice::calibrationStatus); },
            "1 calibrated, 0 not calibrated, -1 calibrating.")
        .def_property_readonly("is_connected",
                               [](const PyDevice& self) { return self.read(&TdDevice::isConnected); })
        .def_property_readonly("is_available",
                               [](const PyDevice& self) { return self.read(&TdDevice::isAvailable); })
        .def_property_readonly("is_enabled",
                               [](const PyDevice& self) { return self.read(&TdDevice::isEnabled); })
        .def_property_readonly(
            "is_locked", [](const PyDevice& self) { return self.read(&TdDevice::isLocked); },
            "Whether some client holds the device's lock.")
        .def_property_readonly(
            "attributes",
            [](const PyDevice& self) {
                // The attributes become plain JSON inside the library call and Python objects
                // outside it, once the GIL is back.
                Json attributes =
                    withLibrary([&] { return jsonOf(TnDeviceGetAttributes(self.device->device())); });
                return pythonOf(attributes);
            },
            "The device's attributes as a dict.")
        .def(
            "calibrate",
            [](const PyDevice& self, double timeout) {
                (void)self.sendChecked([] { return TdCommand::commandForCalibrating(); }, timeout,
                                       "calibration");
            },
            py::arg("timeout") = kTdDefaultCommandTimeout,
            "Calibrates, waiting up to timeout seconds for the answer (running the loop, GIL released).\n"
            "Raises DeviceError, TimeoutError or ServiceUnreachableError.")
        .def(
            "measure",
            [](const PyDevice& self, double timeout) {
                Response response =
                    self.sendChecked([] { return TdCommand::commandForMeasuring(); }, timeout, "measurement");
                // A success code without a measurement is still an error here, so the caller of
                // measure() gets either a Measurement or an exception. The code attribute is 0 in
                // that case.
                if (response.measurements.empty())
                    raise(s_errors.device, response.code,
                          "measurement on " + self.path + ": the answer holds no measurement");
                // Further measurements in the answer are not returned; the Response from send()
                // lists them.
                return std::move(response.measurements.front());
            },
            py::arg("timeout") = kTdDefaultCommandTimeout,
            "Measures once and returns the Measurement, waiting up to timeout seconds (running the loop,\n"
            "GIL released). Raises DeviceError, TimeoutError or ServiceUnreachableError.")
        .def(
            "set",
            [](const PyDevice& self, const std::string& key, const py::object& value, double timeout) {
                // Converted while the GIL is held; the lambda below runs without it and uses the
                // finished TdValue. An unsupported value is thus refused before anything is sent.
                TdValue converted = valueOf(value);
                (void)self.sendChecked([&] { return TdCommand::commandForSettingAttribute(key, converted); },
                                       timeout, ("setting " + key).c_str());
            },
            py::arg("key"), py::arg("value"), py::arg("timeout") = kTdDefaultCommandTimeout,
            "Sets an instrument attribute and waits for the instrument to accept it.")
        .def(
            "set_mode",
            [](const PyDevice& self, const std::string& mode, double timeout) {
                (void)self.sendChecked([&] { return TdCommand::commandForSettingMode(mode); }, timeout,
                                       "setting the mode");
            },
            py::arg("mode"), py::arg("timeout") = kTdDefaultCommandTimeout, "Switches the measurement mode.")
        .def(
            "send",
            [](const PyDevice& self, const std::string& name, const py::object& arguments, double timeout) {
                TdValue::Dictionary converted;
                if (!arguments.is_none()) {
                    TdValue value = valueOf(arguments);
                    // valueOf accepts lists and single values too, so the kind is checked
                    // afterwards. None stands for no arguments and leaves the dictionary empty.
                    if (!value.is<TdValue::Dictionary>())
                        throw py::type_error("tenvardevice: the arguments are a dict");
                    converted = *value.get<TdValue::Dictionary>();
                }
                // send() does not check the timeout itself, unlike sendChecked().
                checkedTimeout(timeout, "timeout");
                return self.send([&] { return TdCommand::create(name, converted); }, timeout);
            },
            py::arg("name"), py::arg("arguments") = py::none(), py::arg("timeout") = kTdDefaultCommandTimeout,
            "Sends any command and returns the Response, whatever its code (no exception for a refusal).")
        .def(
            "lock",
            [](const PyDevice& self, double timeout) {
                checkedTimeout(timeout, "timeout");
                // Nothing is sent yet: the object holds a copy of the device, and the locking
                // command goes out in __enter__.
                return PyLock{self, timeout, false};
            },
            py::arg("timeout") = kTdDefaultCommandTimeout,
            "A context manager holding the device's lock: `with device.lock(): ...`; the lock is\n"
            "released when the block ends, by an exception too.")
        .def("__eq__", [](const PyDevice& a, const PyDevice& b) { return a.path == b.path; })
        .def("__hash__", [](const PyDevice& self) { return std::hash<std::string>()(self.path); })
        .def("__repr__", [](const PyDevice& self) { return "<tenvardevice.Device " + self.path + ">"; })
        .def("_measure_round_trips_in_cxx", &measureRoundTripsInCxx, py::arg("count"),
             "For the benchmark: count measure round trips entirely in C++; mean seconds per trip.");

    py::class_<PyLock>(m, "DeviceLock", "The lock of a device, held inside a with-block.")
        .def("__enter__",
             [](PyLock& self) {
                 (void)self.device.sendChecked([] { return TdCommand::commandForLocking(); }, self.timeout,
                                               "locking");
                 // Not reached when the locking fails, so __exit__ then sends no unlock.
                 self.held = true;
                 return self.device;
             })
        .def("__exit__", [](PyLock& self, const py::object& type, const py::object&, const py::object&) {
            if (!self.held)
                return false;
            // Cleared before the command is sent, so a second __exit__ does not repeat an unlock
            // that failed.
            self.held = false;
            try {
                (void)self.device.sendChecked([] { return TdCommand::commandForUnlocking(); }, self.timeout,
                                              "unlocking");
            } catch (py::error_already_set&) {
                // type is None when the block ended normally. Otherwise the failure is swallowed,
                // and the false returned below tells Python to go on with the block's exception.
                if (type.is_none())
                    throw; // the block's own exception wins over a failed unlock
            }
            return false;
        });

    // Held by shared_ptr so that __enter__ can take the object and return it; pybind11 maps the
    // pointer back to the existing Python instance.
    py::class_<PyObserver, std::shared_ptr<PyObserver>>(
        m, "Observer", "A registration of observer callables; close() ends it.")
        .def("close", &PyObserver::close, "Stops the callbacks (effective at once).")
        .def_property_readonly("closed", [](const PyObserver& self) { return self.closed; })
        .def("__enter__", [](std::shared_ptr<PyObserver> self) { return self; })
        .def("__exit__", [](PyObserver& self, const py::object&, const py::object&, const py::object&) {
            self.close();
            return false;
        });

    py::class_<PyCenter>(m, "DeviceCenter",
                         "The device service at one address, and the instruments it lists.")
        .def_property_readonly("address", [](const PyCenter& self) { return self.address; })
        .def_property_readonly(
            "is_connected",
            [](const PyCenter& self) { return withLibrary([&] { return self.center->isConnected(); }); })
        .def(
            "devices",
            [](const PyCenter& self) {
                return withLibrary([&] {
                    std::vector<PyDevice> out;
                    // Built under the lock because the PyDevice constructor reads the path;
                    // pybind11 makes the Python list afterwards, with the GIL held.
                    for (const auto& device : self.center->devices())
                        out.emplace_back(device);
                    return out;
                });
            },
            "The devices listed now.")
        .def(
            "device",
            [](const PyCenter& self, const std::string& nameOrPath) {
                auto found = withLibrary([&] {
                    // The optional carries a miss out of the library call, so the exception is
                    // raised once the lock is free.
                    auto device = findDevice(*self.center, nameOrPath);
                    return device ? std::optional<PyDevice>(PyDevice(device)) : std::nullopt;
                });
                if (!found)
                    raise(s_errors.noDevice, std::nullopt,
                          "no device \"" + nameOrPath + "\" is listed at " + self.address);
                return *found;
            },
            py::arg("name_or_path"),
            "The listed device with this path (any case) or name; raises NoSuchDeviceError.")
        .def("wait_for_device", &waitForDevice, py::arg("name_or_path") = "", py::arg("timeout") = 10.0,
             "Runs the loop until a device with this path (any case) or name is listed (any device for "
             "\"\").\n"
             "Raises NoSuchDeviceError after timeout seconds, ServiceUnreachableError when not connected.")
        .def(
            "run_for",
            [](const PyCenter&, double seconds) {
                if (!(seconds >= 0) || !std::isfinite(seconds))
                    throw py::value_error("tenvardevice: seconds must be 0 or more");
                RunFrame frame;
                // The one wait that collects observer exceptions. Its condition stays false, so it
                // ends by the deadline, a signal handler that raises, or such an exception.
                frame.collects = true;
                (void)runLoopUntil([] { return false; }, seconds, frame);
            },
            py::arg("seconds"),
            "Runs the library's loop for seconds (GIL released), delivering observer callbacks.\n"
            "An exception raised by a callback ends the run and is raised from here.")
        .def(
            "observe",
            [](const PyCenter& self, const std::optional<std::string>& device, const py::object& onArrival,
               const py::object& onUpdate, const py::object& onDeparture, const py::object& onResponse,
               const py::object& onMessage) {
                // Checked before anything is registered, so a wrong argument leaves no half-made
                // observer behind.
                for (const py::object* f : {&onArrival, &onUpdate, &onDeparture, &onResponse, &onMessage})
                    if (!f->is_none() && !PyCallable_Check(f->ptr()))
                        throw py::type_error("tenvardevice: observers are callables or None");
                const bool devices = !onArrival.is_none() || !onUpdate.is_none() || !onDeparture.is_none();
                const bool responses = !onResponse.is_none();
                // Made before the registrations: if a later one throws, the destructor queues the
                // unregistering of the holders stored so far.
                auto observer = std::make_shared<PyObserver>();
                observer->center = self.center;
                // Shared with the closures below, so the callables live as long as the
                // registrations that use them.
                auto arrival = std::make_shared<Callable>(onArrival);
                auto update = std::make_shared<Callable>(onUpdate);
                auto departure = std::make_shared<Callable>(onDeparture);
                auto response = std::make_shared<Callable>(onResponse);
                // Left null when no callable is given, because close() and the destructor take a
                // non-null onMessage as the sign of a registration.
                if (!onMessage.is_none())
                    observer->onMessage = std::make_shared<Callable>(onMessage);
                withLibrary([&] {
                    if (devices) {
                        // One registration serves the three device callables and the event picks
                        // among them; an event of another type finds no target and is ignored. The
                        // PyDevice is made inside call(), where both the library lock and the GIL
                        // are held.
                        observer->holders.push_back(self.center->registerDeviceObserver(
                            device, [arrival, update, departure](const std::shared_ptr<TdDevice>& d,
                                                                 TnDeviceEventType event) {
                                const Callable* target = event == kTnDeviceEventArrival     ? arrival.get()
                                                         : event == kTnDeviceEventUpdate    ? update.get()
                                                         : event == kTnDeviceEventDeparture ? departure.get()
                                                                                            : nullptr;
                                if (target)
                                    target->call("tenvardevice device observer",
                                                 [&] { return py::make_tuple(PyDevice(d)); });
                            }));
                    }
                    if (responses) {
                        observer->holders.push_back(self.center->registerResponseObserver(
                            device, [response](const std::shared_ptr<TdCommandResponse>& r) {
                                // Copied before the GIL is taken, so Python threads are not held
                                // up by it. There is no fallback path here: an answer without a
                                // command path gives an empty device.
                                Response copy = copyOf(r, {});
                                response->call("tenvardevice response observer",
                                               [&] { return py::make_tuple(std::move(copy)); });
                            }));
                    }
                    // Passes a bare pointer without sharing ownership, so observer->onMessage has
                    // to live until it is unregistered.
                    if (observer->onMessage)
                        TnDeviceCenterRegisterSystemMessageObserver(
                            self.center->center(), observer->onMessage.get(), systemMessage, 0);
                });
                // The registrations last as long as this object: when Python drops the result,
                // they end at the next library call, so a script has to keep it.
                return observer;
            },
            py::kw_only(), py::arg("device") = py::none(), py::arg("on_arrival") = py::none(),
            py::arg("on_update") = py::none(), py::arg("on_departure") = py::none(),
            py::arg("on_response") = py::none(), py::arg("on_message") = py::none(),
            "Calls the given callables while the loop runs (run_for, or any blocking call):\n"
            "on_arrival(device) also once at once for each device listed now, on_update(device),\n"
            "on_departure(device), on_response(response) for answers to anyone's commands, and\n"
            "on_message(dict) for user messages. device limits them to the device of that name.\n"
            "Callbacks never run at the same time as each other. Returns an Observer.")
        .def("__repr__",
             [](const PyCenter& self) { return "<tenvardevice.DeviceCenter " + self.address + ">"; });

    m.def("connect", &connect, py::arg("host") = "127.0.0.1", py::arg("port") = 5454,
          py::arg("timeout") = 5.0,
          "Connects to the device service at host:port and waits up to timeout seconds for the\n"
          "connection (0: do not wait). Raises ServiceUnreachableError.");
    m.attr("DEFAULT_TIMEOUT") = kTdDefaultCommandTimeout;
}
