#include "python/interruptible.h"

#include "python/library_log.h"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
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

/// An exception a signal handler raised in a deallocation, on its way back to the interpreter. Python
/// cannot raise from a deallocation, and looks at pending calls only at a function's entry, a loop's
/// jump back and a call's return: the statement after `del c` would run first. So a trace hook is
/// set for the one instruction that follows, which raises it there; a pending call raises it where
/// no more of this thread's code runs traced (a hook that could not be set, the program's end).
/// Whichever comes first raises it and takes the other back. Owned by a capsule, which the hook and
/// the pending call each hold a reference to.
class DeferredRaise {
public:
    explicit DeferredRaise(py::error_already_set& error)
        : m_type(error.type().inc_ref().ptr()),
          m_value(error.value().inc_ref().ptr()),
          m_trace(error.trace().inc_ref().ptr()) {}
    ~DeferredRaise() {
        Py_XDECREF(m_type);
        Py_XDECREF(m_value);
        Py_XDECREF(m_trace);
        Py_XDECREF(m_displaced_object);
        for (const auto& [frame, opcodes] : m_frames) {
            Py_DECREF(frame);
        }
    }
    DeferredRaise(const DeferredRaise&) = delete;
    DeferredRaise& operator=(const DeferredRaise&) = delete;

    /// Sets the hook on this thread, in place of a tracer the program set, with opcode events for
    /// the frame that runs now and its caller, so that the hook runs before the next instruction
    /// even on the same line or after a return. False when no hook could be set.
    bool start_tracing(PyObject* capsule) {
        PyThreadState* const state = PyThreadState_Get();
        if (state->tracing != 0) {
            return false;  // inside a tracer: no hook runs until it returns
        }
        Py_tracefunc const displaced = state->c_tracefunc;
        PyObject* const displaced_object = state->c_traceobj;
        Py_XINCREF(displaced_object);
        PyEval_SetTrace(trace_hook, capsule);
        if (state->c_tracefunc != trace_hook) {
            Py_XDECREF(displaced_object);  // an audit hook refused it, and said so
            return false;
        }
        m_tracing = true;
        m_displaced = displaced;
        m_displaced_object = displaced_object;
        PyFrameObject* frame = PyEval_GetFrame();
        Py_XINCREF(frame);
        for (int depth = 0; frame != nullptr && depth < 2; ++depth) {
            auto* const object = reinterpret_cast<PyObject*>(frame);
            const auto before = py::reinterpret_steal<py::object>(PyObject_GetAttrString(object, "f_trace_opcodes"));
            const bool opcodes = before && PyObject_IsTrue(before.ptr()) == 1;
            if (!before || PyObject_SetAttrString(object, "f_trace_opcodes", Py_True) != 0) {
                PyErr_Clear();
            }
            m_frames.emplace_back(object, opcodes);  // takes the reference
            frame = PyFrame_GetBack(frame);
        }
        Py_XDECREF(frame);
        return true;
    }

    /// The trace hook's event: the tracer it displaced is back, and the exception is raised here.
    static int trace_hook(PyObject* capsule, PyFrameObject* /*frame*/, int /*what*/, PyObject* /*arg*/) {
        const py::object held = py::reinterpret_borrow<py::object>(capsule);  // setting a tracer drops ours
        return of(capsule).raise(capsule);
    }

    /// The pending call.
    static int run_pending(void* capsule) {
        const py::object held = py::reinterpret_steal<py::object>(static_cast<PyObject*>(capsule));
        return of(held.ptr()).raise(held.ptr());
    }

    static DeferredRaise& of(PyObject* capsule) {
        return *static_cast<DeferredRaise*>(PyCapsule_GetPointer(capsule, CAPSULE_NAME));
    }

    static constexpr const char* CAPSULE_NAME = "tessellpy deferred raise";

private:
    /// Raises the exception the first time (-1), nothing after (0).
    int raise(PyObject* capsule) {
        stop_tracing(capsule);
        if (m_type == nullptr) {
            return 0;
        }
        PyErr_Restore(std::exchange(m_type, nullptr), std::exchange(m_value, nullptr), std::exchange(m_trace, nullptr));
        return -1;
    }

    void stop_tracing(PyObject* capsule) {
        if (!std::exchange(m_tracing, false)) {
            return;
        }
        PyThreadState* const state = PyThreadState_Get();
        // Unless the program has set a tracer of its own since.
        if (state->c_tracefunc == trace_hook && state->c_traceobj == capsule) {
            PyEval_SetTrace(m_displaced, m_displaced_object);
        }
        Py_CLEAR(m_displaced_object);
        for (const auto& [frame, opcodes] : m_frames) {
            if (PyObject_SetAttrString(frame, "f_trace_opcodes", opcodes ? Py_True : Py_False) != 0) {
                PyErr_Clear();
            }
            Py_DECREF(frame);
        }
        m_frames.clear();
    }

    PyObject* m_type;
    PyObject* m_value;
    PyObject* m_trace;
    bool m_tracing = false;
    Py_tracefunc m_displaced = nullptr;
    PyObject* m_displaced_object = nullptr;
    /// The frames given opcode events, each with its setting before.
    std::vector<std::pair<PyObject*, bool>> m_frames;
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

void raise_later(py::error_already_set& error, const char* where) {
    const auto as_before = [&error, where] {
        if (error.matches(PyExc_KeyboardInterrupt)) {
            PyErr_SetInterrupt();
        } else {
            error.discard_as_unraisable(where);
        }
    };
    if (_PyOS_IsMainThread() == 0) {
        // Only the main thread runs pending calls: there, another thread's exception (a logging
        // handler's) would come out of code that has nothing to do with it.
        as_before();
        return;
    }
    auto deferred = std::make_unique<DeferredRaise>(error);
    auto* const raw = deferred.get();
    const auto capsule =
            py::reinterpret_steal<py::object>(PyCapsule_New(raw, DeferredRaise::CAPSULE_NAME, [](PyObject* self) {
                delete static_cast<DeferredRaise*>(PyCapsule_GetPointer(self, DeferredRaise::CAPSULE_NAME));
            }));
    if (!capsule) {
        PyErr_Clear();
        as_before();
        return;
    }
    static_cast<void>(deferred.release());  // the capsule owns it now
    capsule.inc_ref();                      // the pending call's reference
    const bool pending = Py_AddPendingCall(DeferredRaise::run_pending, capsule.ptr()) == 0;
    if (!pending) {
        capsule.dec_ref();
    }
    if (!raw->start_tracing(capsule.ptr()) && !pending) {
        // The interpreter's queue of pending calls is full and no hook could be set: an interrupt
        // is still raised again.
        as_before();
    }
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
