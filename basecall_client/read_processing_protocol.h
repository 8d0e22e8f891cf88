#pragma once

#include "basecall_client/bounded_read_warning.h"
#include "basecall_client/client_connection_state.h"
#include "basecall_client/returned_reads.h"
#include "common/diagnostics/tracing/trace_domain.h"
#include "interfaces/read_holder.h"
#include "ipc_tools/message.h"
#include "ipc_tools/vexil_ipc_generated.h"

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

// Paces the passes of a read loop whose server answers at once that nothing is ready (as a busy
// server may while its reads are being called) or that it has no room for the group pushed: asked
// again at once, the loop would keep a core busy on each side while it only waits.
// While reads are on the server the loop follows the server's pace: the time from its last progress
// (a read came back or a group was taken) to its next read back, a running mean that a much shorter
// time resets, tells when the next read is due. A pass that finds nothing ready sleeps until seven
// eighths of that time has passed (unless that comes within the 800 us after the progress in which
// the loop does not pause), then pauses an eighth of the time since the progress (at most a
// millisecond), so that a called read is handed on soon after it is ready and a loop waiting on a
// slow server sends few requests for each read it gets.
// A refused group goes again when a read comes back (room may have freed), and otherwise after a
// back-off that starts at a millisecond or half the time a read takes to come back, whichever is
// longer, and doubles up to the longer of the ceiling below and that time; never with every pull.
// A client with reads on the server then offers no more often than one without, which backs off up
// to that ceiling. A client refused with nothing on the server shares the server's room with other
// clients: for a while after, a read of its own coming back sends its refused group no sooner than
// its back-off, and every back-off is a random half to all of its length, so that clients sharing
// a server get even shares of it. A pass whose offer is refused again while reads wait on the
// server leaves its pull to the next pass. With nothing on the server the pause doubles from a
// millisecond up to that ceiling while nothing comes. A read queued to push (after a refused push:
// one queued during the wait, and only with nothing on the server), or a wake (stop, end of input),
// ends a wait at once.
class PullPacer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::microseconds shortest_pause{50};
    static constexpr std::chrono::microseconds first_pause{1000};
    static constexpr std::chrono::microseconds longest_pause{8000};
    // Reads on the server: no pause while the server made progress within this many shortest
    // pauses, and after that the time since the progress over the second ratio.
    static constexpr int progress_pause_ratio = 16;
    static constexpr int pause_ratio_after_progress = 8;
    // How long a push refused with nothing of this client's on the server tells that the server's
    // room is shared with other clients.
    static constexpr std::chrono::seconds contention_memory{1};

    // The worker paces a loop over `buffer` until detach; each attach starts at the shortest pause.
    void attach(ReadBuffer& buffer);
    void detach();
    // The last pull found nothing ready: the pass ends with a pause.
    void nothing_pending() {
        m_pause_due = true;
        m_pull_idle = true;
    }
    // The server had no room for the group pushed: the pass ends with a pause before it is offered
    // again. `reads_on_server`: whether the loop has reads on the server.
    void push_refused(bool reads_on_server);
    // Whether the front group is to be offered in this pass.
    bool push_due(bool reads_on_server) const;
    // The group offered in this pass was refused again while reads wait on the server: this pass
    // sends no pull, the pass after the pause does.
    bool pull_deferred() const { return m_refused_again; }
    // A called read came back: the server may have room again, so a refused group goes out at once,
    // unless the room is shared (see offer_on_return).
    void read_returned();
    // Whether a refused group goes out as soon as a read comes back. Not while the server's room is
    // shared with other clients: the room the read freed goes to whichever client offers first, and
    // this one, the first to know, would win it time after time.
    bool offer_on_return() const;
    // The server took the group offered: the next group starts without back-off.
    void push_accepted();
    // At the end of a pass: waits if the pass found nothing ready or was refused. Worker only.
    void pause_if_due(bool reads_on_server);
    // Whether the next pull or push is expected to be answered "nothing" again: its reply is then
    // awaited asleep, as a spin for it would cost most of the loop's CPU and gain nothing. Just
    // after progress a read may be ready any moment, and a wake-up would delay its return.
    bool pull_idle() const { return m_pull_idle && !just_progressed(); }
    bool push_idle() const { return m_push_idle && !just_progressed(); }
    // Any thread: ends the worker's current pause, or its next one, at once.
    void wake();

private:
    // Reads on the server: progress was so recent that the loop does not pause.
    bool just_progressed() const;
    std::chrono::microseconds pause_while_out() const;
    // From half `pause` to all of it, at random.
    std::chrono::microseconds jittered(std::chrono::microseconds pause);
    // Reads on the server: the front group waits at least `at_least`, and half the time a read
    // takes to come back, before it is offered (again); the next back-off doubles.
    void back_off(std::chrono::microseconds at_least);

    // Guards the buffer pointer, which wake follows from the caller's threads.
    std::mutex m_mutex;
    ReadBuffer* m_buffer{nullptr};
    Clock::time_point m_last_progress{};             // reads on the server: a read back or a group taken
    std::chrono::microseconds m_pause{first_pause};  // nothing on the server
    // The time from progress to a read back by which the next read is expected; zero while unknown.
    std::chrono::microseconds m_expected_return{0};
    bool m_pause_due{false};
    bool m_push_refused{false};
    bool m_group_refused{false};             // the front group was refused since the last taken
    bool m_offer_after_accept{false};        // the next offer follows a group taken
    bool m_fills_on_accept{false};           // an offer that followed a group taken was refused
    Clock::time_point m_contended_until{};   // see contention_memory
    Clock::time_point m_offer_not_before{};  // a group held back after a read came back
    // Refused group, reads on the server: when it is offered again, unless a read comes back first.
    std::optional<Clock::time_point> m_retry_at;
    std::chrono::microseconds m_retry_backoff{first_pause};
    bool m_refused_again{false};
    std::minstd_rand m_jitter{std::random_device{}()};
    bool m_pull_idle{false};  // the last pull found nothing ready
    bool m_push_idle{false};  // the last push was refused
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
