#pragma once

#include "basecall_client/bounded_read_warning.h"
#include "basecall_client/client_connection_state.h"
#include "basecall_client/returned_reads.h"
#include "common/diagnostics/tracing/trace_domain.h"
#include "interfaces/read_holder.h"
#include "ipc_tools/message.h"
#include "ipc_tools/vexil_ipc_generated.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>

namespace basecall_service {

class ReadBuffer;
class RequestBrokerAdapter;

// The worker-side read loop of one connection. Replaceable so that a client can be given another
// implementation before it connects.
class AbstractReadProcessingProtocol {
public:
    virtual ~AbstractReadProcessingProtocol() = default;

    // Runs until stopped or until the first error, which it returns (no_error after a stop).
    virtual ErrorState process_reads(ReadBuffer* read_buffer, RequestBrokerAdapter* request_broker) = 0;
    // The loop ends at its next pass; there is no way back.
    virtual void stop() = 0;
    // The client id the server gave at connect; a declared end of input is sent again on it.
    virtual void set_connection_id(std::string id) = 0;
    virtual void set_disable_events(bool disable_events) = 0;
    virtual void set_pull_state_data(bool pull_state_data) = 0;
    // The caller sends no further reads: NO_MORE_DATA goes out once the input queue has drained.
    virtual void set_no_more_data() = 0;
};

// Paces a read loop whose server answers at once that nothing is ready (as a busy server may while
// it calls reads) or that it has no room for the group pushed: asked again at once, the loop would
// keep a core busy on each side while it only waits. The common back-off of a client of a busy
// service: from a short floor, doubling up to a ceiling, a random three quarters to all of it so
// that clients spread out, and reset by progress. A refused group backs off apart, is offered only
// in passes that pull when reads are out, and goes at once when a read of this client comes back.
// To ask few times a read, the loop keeps the server's pace: the time from a read back (or the
// first read out) to the last "nothing ready" before the next read, which no sleep of the loop can
// lengthen. It sleeps until fifteen sixteenths of the median of the last three: one slow reply
// moves it for no read at all.
class PullPacer {
public:
    using Clock = std::chrono::steady_clock;
    using Pause = std::chrono::microseconds;
    static constexpr Pause shortest_pause{100};
    static constexpr Pause longest_pause{8000};
    // The longest pause until two paces have passed, so that a called read is handed on soon.
    static constexpr Pause paced_ceiling{1000};
    // A shorter pace is not slept for: on a busy machine a wake-up can come milliseconds late.
    static constexpr Pause unslept_pace{800};
    // After a push refused with nothing on the server, the room is shared with other clients for
    // this long: a refused group then waits for its back-off as theirs do, rather than win every
    // room its own read frees.
    static constexpr std::chrono::seconds contention_memory{1};

    // The worker paces a loop over `buffer` from attach to detach; wake, from any thread, ends its
    // current pause or its next one at once.
    void attach(ReadBuffer& buffer);
    void detach();
    void wake();
    // What the last pull or push found.
    void nothing_pending();
    void push_refused(bool reads_on_server);
    void push_accepted(bool first_on_server);
    void read_returned();
    // Whether the front group is to be offered in this pass, and offered as soon as a read is back.
    bool push_due() const { return !m_retry_at || Clock::now() >= *m_retry_at; }
    bool offer_on_return() const { return Clock::now() >= m_contended_until; }
    // At the end of a pass: waits if the pass found nothing ready, or a refused group waits.
    void pause_if_due(bool reads_on_server);
    // Whether the reply to the next pull or push is awaited asleep: the last two said "nothing", and
    // a spin would cost most of the loop's CPU for nothing.
    bool pull_idle() const { return m_pause > 2 * shortest_pause; }
    bool push_idle() const { return m_push_pause > 2 * shortest_pause; }

private:
    // A random three quarters to all of `pause`, which then doubles.
    Pause back_off(Pause& pause);
    Pause due_after() const;
    void hold_back(bool reads_on_server);

    std::mutex m_mutex;  // guards the buffer pointer, which wake follows from the caller's threads
    ReadBuffer* m_buffer{nullptr};
    Clock::time_point m_pace_from{};
    Clock::time_point m_last_nothing{};
    std::array<Pause, 3> m_paces{};
    std::size_t m_next_pace{0};
    Pause m_pause{shortest_pause};
    Pause m_push_pause{shortest_pause};
    std::optional<Clock::time_point> m_retry_at;  // when a refused group is offered again
    Clock::time_point m_contended_until{};
    bool m_group_refused{false};  // since the last group taken
    bool m_pause_due{false};
    std::minstd_rand m_jitter{std::random_device{}()};
};

// Pushes the queued reads of a ReadBuffer to the server, pulls called reads back into it, keeps the
// link alive and tells the server once that no more data will come. Runs on the worker thread only;
// stop() and set_no_more_data() may be called from any thread.
class ReadProcessingProtocol : public AbstractReadProcessingProtocol,
                               common::diagnostics::tracing::TraceDomain<ReadProcessingProtocol> {
public:
    // How long the loop goes on pulling, once every read is pushed, before it sends NO_MORE_DATA
    // while reads are still out: the server may still be returning reads for blocks it has just
    // accepted. With nothing left out it is sent at once.
    static constexpr std::chrono::milliseconds default_no_more_data_pause{5000};

    ReadProcessingProtocol();
    ~ReadProcessingProtocol() override;

    ReadProcessingProtocol(const ReadProcessingProtocol&) = delete;
    ReadProcessingProtocol& operator=(const ReadProcessingProtocol&) = delete;

    ErrorState process_reads(ReadBuffer* read_buffer, RequestBrokerAdapter* request_broker) override;
    void stop() override;
    void set_connection_id(std::string id) override;
    void set_disable_events(bool disable_events) override;
    void set_pull_state_data(bool pull_state_data) override;
    void set_no_more_data() override;

    bool keep_alive() const;

    // Changes the pause before NO_MORE_DATA (for tests); set before process_reads runs.
    void set_no_more_data_pause(std::chrono::milliseconds pause) { m_no_more_data_pause = pause; }

    // The value of GET_FIRST_CALLED_BLOCK: bit 0 disable events, bit 1 pull state data.
    std::uint32_t called_block_options() const;

    bool push_into_server(RequestBrokerAdapter* request_broker);
    bool pull_from_server(RequestBrokerAdapter* request_broker);
    bool send_no_more_data(RequestBrokerAdapter* request_broker);

    // Fills the submitted read that `block` belongs to (fetching its further blocks); null after it
    // has recorded an error in m_error_state.
    interfaces::ReadHolder* process_read_message(RequestBrokerAdapter* request_broker,
                                                 const vexil_ipc::ReadBlockData* block);

    // The caller has declared the end of input and this connection has not yet been told.
    bool no_more_data_pending() const;

private:
    bool stop_requested() const;
    // In a pass that left the input queue empty with the end of input declared: true once
    // NO_MORE_DATA is due, that is nothing is left to pull or the pause has passed.
    bool no_more_data_due();
    // A push in two halves: the first message of the front group is sent (as a copy, so that a
    // NOT_READY can offer it again), then its reply awaited and the group's later messages sent.
    bool start_push(RequestBrokerAdapter* request_broker);
    bool finish_push(RequestBrokerAdapter* request_broker);
    // Once a pulled reply needs no further request, the next pass's push goes out before the reply
    // is decoded, so that decoding overlaps the round trip; the order on the wire is unchanged.
    bool start_next_push_early(RequestBrokerAdapter* request_broker, const vexil_ipc::MessageData& reply);
    // A push started early whose pass never came (the loop ended on an error) has its reply
    // received and dropped, so that the socket can take the next request.
    void settle_early_push(RequestBrokerAdapter* request_broker);
    // The steps of a pull: ask for the next called block or batch; take a returned read or a
    // completed batch; record and trace a malformed reply (always false).
    bool request_called_block(RequestBrokerAdapter* request_broker, ipc_tools::Message& reply);
    bool take_called_read(RequestBrokerAdapter* request_broker, const ipc_tools::Message& reply);
    bool take_completed_batch(RequestBrokerAdapter* request_broker, const ipc_tools::Message& reply);
    bool fail_pull(const std::string& text);

    ErrorState m_error_state;
    ReadBuffer* m_read_buffer{nullptr};
    bool m_disable_events{false};
    bool m_pull_state_data{false};
    std::string m_connection_id;
    // The pull request last built, with the id and options it carries.
    ipc_tools::Message m_pull_request;
    std::string m_pull_request_for;
    std::uint32_t m_pull_request_options = 0;
    BoundedReadWarning m_bounded_read_warning;
    ReturnedReads m_returned_reads;  // to name a read the server returns a second time
    // Guards the stop request and the end-of-input record, which the caller's threads write.
    mutable std::mutex m_mutex;
    bool m_stop{false};
    // How many times the caller declared the end of its input, and which declaration the last
    // NO_MORE_DATA on this connection answered (0: none sent yet).
    std::uint64_t m_no_more_data_declarations{0};
    std::uint64_t m_no_more_data_sent_for{0};
    std::chrono::milliseconds m_no_more_data_pause{default_no_more_data_pause};
    // When the pause before NO_MORE_DATA ends; unset until the input queue drains. Worker only.
    std::optional<std::chrono::steady_clock::time_point> m_no_more_data_due_at;
    bool m_push_in_flight{false};  // the front group's first message awaits its reply
    PullPacer m_pacer;
};

}  // namespace basecall_service
