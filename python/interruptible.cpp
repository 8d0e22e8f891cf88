#include "python/interruptible.h"

#include "python/interpreter_state.h"
#include "python/library_log.h"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace tessellpy {

namespace py = pybind11;

namespace {

[[noreturn]] void park_for_good() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

}  // namespace

void ReleasedGil::take_back_gil(PyThreadState* state) noexcept {
    if (state == nullptr) {
        park_for_good();  // finalisation has deleted this daemon thread's state already
    }
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        // The interpreter is finalising and ends this daemon thread. It must not unwind: stay here,
        // holding nothing, until the process exits.
        park_for_good();
    }
}

namespace {

/// The lock taken back for a moment inside a ReleasedGil scope, let go again at its end.
class HeldGil {
public:
    HeldGil() { ReleasedGil::take_back_gil(PyGILState_GetThisThreadState()); }
    ~HeldGil() { PyEval_SaveThread(); }
    HeldGil(const HeldGil&) = delete;
    HeldGil& operator=(const HeldGil&) = delete;
};

}  // namespace

void check_signals() {
    const HeldGil held;
    // Signals first: an interrupt must not wait for the handlers of a flood of records.
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
    emit_library_log();
}

BackgroundCall::BackgroundCall(std::function<void()> work) {
    m_thread = std::thread([this, work = std::move(work)] {
        std::exception_ptr failure;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_finished = true;
            m_failure = failure;
        }
        m_finished_event.notify_all();
    });
}

BackgroundCall::~BackgroundCall() {
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool BackgroundCall::finished() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_finished;
}

bool BackgroundCall::wait_for(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_finished_event.wait_for(lock, limit, [this] { return m_finished; });
}

void BackgroundCall::rethrow_failure() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_failure) {
        std::rethrow_exception(m_failure);
    }
}

void run_side_by_side(std::size_t count, const std::function<void(std::size_t)>& work) {
    if (count == 1) {
        work(0);
        return;
    }
    std::vector<std::exception_ptr> failures(count);
    std::vector<std::thread> threads;
    threads.reserve(count);
    const auto join_all = [&threads] {
        for (auto& thread : threads) {
            thread.join();
        }
    };
    const auto run = [&work, &failures](std::size_t i) {
        try {
            work(i);
        } catch (...) {
            failures[i] = std::current_exception();
        }
    };
    std::size_t started = 0;
    try {
        for (; started < count; ++started) {
            threads.emplace_back(run, started);
        }
    } catch (const std::system_error&) {
        // No thread to spare (a limit on tasks or address space): the rest run here, one after
        // another, so that a disconnect still reaches every client.
        for (std::size_t i = started; i < count; ++i) {
            run(i);
        }
    } catch (...) {
        join_all();  // the ones started still use `work`
        throw;
    }
    join_all();
    for (const auto& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

bool wait_for_calls(const BackgroundCalls& calls, const std::function<bool()>& stop) {
    const ReleasedGil released;
    for (;;) {
        const auto unfinished =
                std::find_if(calls.begin(), calls.end(), [](const auto& call) { return !call->finished(); });
        if (unfinished == calls.end()) {
            return true;
        }
        if ((*unfinished)->wait_for(SIGNAL_SLICE)) {
            continue;
        }
        if (stop && stop()) {
            return false;
        }
        check_signals();
    }
}

namespace {

// Never destroyed: a call still running when the process ends must not be joined by a static
// destructor (the interpreter's exit has waited for it already, or was interrupted).
std::mutex& abandoned_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

AbandonedCalls& abandoned_calls() {
    static auto* calls = new AbandonedCalls;
    return *calls;
}

void forget_finished_calls() {
    const std::lock_guard<std::mutex> lock(abandoned_mutex());
    auto& calls = abandoned_calls();
    calls.erase(std::remove_if(calls.begin(), calls.end(), [](const auto& left) { return left.call->finished(); }),
                calls.end());
}

/// What a signal handler raised where Python cannot raise it: a KeyboardInterrupt raised again
/// through the SIGINT handler, anything else reported as unraisable from `where`.
void raise_as_before(py::error_already_set& error, const char* where) {
    if (error.matches(PyExc_KeyboardInterrupt)) {
        PyErr_SetInterrupt();
    } else {
        error.discard_as_unraisable(where);
    }
}

/// An exception a signal handler raised in a deallocation, held until the program's own code runs
/// again and raised there, by a trace hook set for that moment.
///
/// Why a trace hook: left pending (a signal tripped again, a pending call), the exception would be
/// raised where Python next looks at pending work: a function's entry, a loop's jump back, the end
/// of a call. That is first inside whatever Python code the deletion itself runs (the object's
/// weakref callbacks and weakref.finalize, the program's audit hooks), where Python reports it as
/// unraisable and goes on, and in the program's frame only after the next call, once the statement
/// after the deletion has run. A trace hook runs before the next line and knows whose frame that
/// is: it counts the frames that begin after it was set (callbacks, hooks, other objects' __del__)
/// and lets them run undisturbed, and raises at the first event of a frame that was running
/// already: the deleting frame's next line or its return, or its caller's. The exception is held
/// here meanwhile, never pending, so nothing else can take it.
///
/// The program's own tracer (sys.settrace, a debugger, coverage) is displaced for that moment and
/// put back through sys.settrace as sys.gettrace() gave it: one set from C comes back as its object
/// called as a Python tracer, which coverage's supports. Where the hook cannot be set (an audit hook
/// refuses it) or is taken away before it raised (the program sets a tracer of its own in a
/// callback), the exception is raised as before (raise_as_before). Owned by a capsule, the hook's
/// object.
class DeferredRaise {
public:
    DeferredRaise(const py::error_already_set& error, py::object displaced, const char* where)
        : m_error(error), m_displaced(std::move(displaced)), m_where(where) {}
    ~DeferredRaise() {
        if (m_error) {
            const py::error_scope unrelated;  // the capsule may go while another exception is raised
            raise_as_before(*m_error, m_where);
        }
    }
    DeferredRaise(const DeferredRaise&) = delete;
    DeferredRaise& operator=(const DeferredRaise&) = delete;

    static int trace_hook(PyObject* capsule, PyFrameObject* /*frame*/, int what, PyObject* /*arg*/) {
        const auto held = py::reinterpret_borrow<py::object>(capsule);  // putting the tracer back drops ours
        return of(capsule).on_event(what);
    }

    static DeferredRaise& of(PyObject* capsule) {
        return *static_cast<DeferredRaise*>(PyCapsule_GetPointer(capsule, CAPSULE_NAME));
    }

    static constexpr const char* CAPSULE_NAME = "tessellpy deferred raise";

private:
    /// Raises the exception (-1) at the first event outside the frames begun since; 0 otherwise.
    int on_event(int what) {
        if (!m_error) {
            return 0;  // raised already; the program's tracer could not be put back
        }
        if (what == PyTrace_CALL) {  // a frame begins, or a generator resumes
            ++m_depth;
            return 0;
        }
        if (m_depth > 0) {
            if (what == PyTrace_RETURN) {  // a return, a yield or an exception leaving the frame
                --m_depth;
            }
            return 0;
        }
        put_back_tracer();
        auto error = std::move(*m_error);
        m_error.reset();
        error.restore();
        return -1;
    }

    void put_back_tracer() {
        try {
            if (m_displaced.is_none()) {
                PyEval_SetTrace(nullptr, nullptr);
            } else {
                py::module_::import("sys").attr("settrace")(m_displaced);
            }
        } catch (py::error_already_set&) {
            // Refused by an audit hook: ours stays, doing nothing.
        }
        m_displaced = py::none();
    }

    std::optional<py::error_already_set> m_error;
    /// The program's tracer, None when there was none.
    py::object m_displaced;
    const char* const m_where;
    /// Frames begun since the hook was set and not left yet.
    int m_depth = 0;
};

}  // namespace

void let_go_inherited(std::shared_ptr<BackgroundCall> call) {
    // Never destroyed, so never joined. Only the child's thread that forked runs at first.
    static auto* const inherited = new BackgroundCalls;
    inherited->push_back(std::move(call));
}

void finish_at_exit(AbandonedCall call) {
    forget_finished_calls();
    const std::lock_guard<std::mutex> lock(abandoned_mutex());
    abandoned_calls().push_back(std::move(call));
}

void run_interruptibly(std::function<void()> work, std::chrono::milliseconds exit_wait, std::string what) {
    forget_finished_calls();
    auto call = std::make_shared<BackgroundCall>(std::move(work));
    {
        const std::lock_guard<std::mutex> lock(abandoned_mutex());
        abandoned_calls().push_back({call, exit_wait, std::move(what)});
    }
    wait_for_calls({call});
    forget_finished_calls();
    call->rethrow_failure();
}

AbandonedCalls abandoned_calls_left() {
    forget_finished_calls();
    const std::lock_guard<std::mutex> lock(abandoned_mutex());
    return abandoned_calls();
}

bool on_main_thread() noexcept {
    try {
        const py::object main = py::module_::import("threading").attr("main_thread")().attr("ident");
        return main.cast<unsigned long>() == PyThread_get_thread_ident();
    } catch (...) {
        PyErr_Clear();
        return false;
    }
}

void raise_later(py::error_already_set& error, const char* where) {
    // Only the main thread runs signal handlers: there, another thread's exception (a logging
    // handler's) would come out of code that has nothing to do with it. Once finalising, no more of
    // the program's code runs.
    if (interpreter_finalizing() || !on_main_thread()) {
        raise_as_before(error, where);
        return;
    }
    py::object displaced;
    try {
        displaced = py::module_::import("sys").attr("gettrace")();
    } catch (py::error_already_set&) {
        raise_as_before(error, where);
        return;
    }
    if (PyCapsule_IsValid(displaced.ptr(), DeferredRaise::CAPSULE_NAME) != 0) {
        // One deletion's exception waits already (two objects deleted by one statement): it comes
        // first, and this one as before.
        raise_as_before(error, where);
        return;
    }
    auto deferred = std::make_unique<DeferredRaise>(error, std::move(displaced), where);
    const auto capsule = py::reinterpret_steal<py::object>(
            PyCapsule_New(deferred.get(), DeferredRaise::CAPSULE_NAME, [](PyObject* self) {
                delete static_cast<DeferredRaise*>(PyCapsule_GetPointer(self, DeferredRaise::CAPSULE_NAME));
            }));
    if (!capsule) {
        PyErr_Clear();
        raise_as_before(error, where);
        return;
    }
    static_cast<void>(deferred.release());  // the capsule owns it now
    // Refused by an audit hook, which Python reports: the capsule then goes with the last reference
    // here, and raises the exception as before.
    PyEval_SetTrace(DeferredRaise::trace_hook, capsule.ptr());
}

void let_go_abandoned_calls_in_forked_children() {
    // The child gets the list without the threads: it must neither wait for nor join them, so the
    // calls are let go unreleased. The mutex is held around the fork, so no other thread holds it
    // in the child.
    pthread_atfork([] { abandoned_mutex().lock(); }, [] { abandoned_mutex().unlock(); },
                   [] {
                       for (auto& left : abandoned_calls()) {
                           let_go_inherited(std::move(left.call));
                       }
                       abandoned_calls().clear();
                       abandoned_mutex().unlock();
                   });
}

}  // namespace tessellpy
