#include "ipc_tools/request_broker.h"

#include "common/contract.h"
#include "common/logger.h"
#include "common/text_utils.h"
#include "ipc_tools/awake_poll.h"
#include "ipc_tools/descriptor_budget.h"
#include "ipc_tools/thread_budget.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <sys/un.h>
#include <utility>

namespace ipc_tools {

namespace {

constexpr int IO_THREADS = 1;
constexpr int MAX_SOCKETS = 1023;
constexpr int POLL_RETRY_BUDGET = 3;
constexpr std::int64_t QUIET_PERIOD_NS = 1000000000;
const std::string IPC_PREFIX = "ipc://";
const std::string TCP_PREFIX = "tcp://";
// The least a connecting round without a bound of its own may take (see prepare_connection).
constexpr std::chrono::milliseconds MIN_ROUND_LIMIT{1000};
const char* const SOURCE_NAME = "ipc_tools/request_broker";
// How long a new socket's connection may take to open its descriptor, on ZeroMQ's I/O thread,
// while the setup is held; microseconds unless the machine is very busy. A watched connection's
// first attempt is told of by its watch, however it went. An unwatched one, near the descriptor
// limit, is looked for by the number its descriptor will most likely get, so the wait costs the
// same whatever the process holds; one that fails at once (no server) closes its descriptor again
// before it is seen, and costs this much.
constexpr std::chrono::milliseconds CONNECTION_DESCRIPTOR_WAIT{200};
// What a connection watch holds while it lasts: the monitor's socket and its own, a mailbox each.
constexpr int WATCH_DESCRIPTORS = 2;

std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

std::string to_string_zmq_error(int error_number) {
    return "errno[" + std::to_string(error_number) + "] : " + zmq_strerror(error_number);
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The URL scheme `address` begins with ("TCP" of "TCP://host:5555"), as written; empty for none.
std::string scheme_of(const std::string& address) {
    const auto end = address.find("://");
    if (end == std::string::npos || end == 0 || std::isalpha(static_cast<unsigned char>(address.front())) == 0) {
        return {};
    }
    const std::string scheme = address.substr(0, end);
    const bool well_formed = std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
    });
    return well_formed ? scheme : std::string();
}

std::string lower_case(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Reads every remaining part of a multi-part reply so that the REQ socket can send again.
void drain_remaining_parts(zmq::socket_t& socket) {
    int more = 1;
    while (more != 0) {
        zmq::message_t part;
        if (!socket.recv(part, zmq::recv_flags::dontwait)) {
            return;
        }
        more = part.more() ? 1 : 0;
    }
}

// What keeps a client from connecting to `endpoint` by its form alone; empty when nothing does.
std::string endpoint_problem(const std::string& endpoint) {
    if (!starts_with(endpoint, IPC_PREFIX) && !starts_with(endpoint, TCP_PREFIX)) {
        return "its scheme '" + scheme_of(endpoint) + "://' is none a client connects with: use tcp:// or ipc://";
    }
    if (starts_with(endpoint, IPC_PREFIX)) {
        const std::size_t path_limit = sizeof(sockaddr_un::sun_path) - 1;
        const std::size_t path_length = endpoint.size() - IPC_PREFIX.size();
        if (path_length == 0) {
            return "it names no socket path";
        }
        if (path_length > path_limit) {
            return "its socket path is " + std::to_string(path_length) + " characters long, over the limit of " +
                   std::to_string(path_limit);
        }
        return {};
    }
    const std::string host_and_port = endpoint.substr(TCP_PREFIX.size());
    const auto bracket = host_and_port.rfind(']');
    if (!host_and_port.empty() && host_and_port.front() == '[' && bracket != std::string::npos &&
        bracket + 1 == host_and_port.size()) {
        return "it names no port: an IPv6 address is written tcp://[<address>]:<port>";
    }
    const auto colon = host_and_port.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return "it is not of the form tcp://<host>:<port>";
    }
    const std::string host = host_and_port.substr(0, colon);
    const std::string port = host_and_port.substr(colon + 1);
    if (host == "*") {
        return "a wildcard host ('*') is for a server to listen on; a client needs the server's host name or address";
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) == 0 || std::stoul(port) > 65535) {
        return "its port '" + port + "' is not a number from 1 to 65535";
    }
    return {};
}

// After a failure to make a descriptor: a shortage, descriptors taken by another thread since they
// were counted, is told as such.
void throw_if_short_of_descriptors(int error_number, int needed) {
    if (is_descriptor_shortage(error_number)) {
        throw DescriptorShortage(descriptor_shortage_text(error_number, needed, 0));
    }
}

// Bytes 4 to 7 of a frame, its file identifier, with any byte that is not printable in hex.
std::string printable_identifier(const zmq::message_t& frame) {
    std::string text;
    const auto* bytes = static_cast<const unsigned char*>(frame.data());
    for (std::size_t i = 4; i < 8 && i < frame.size(); ++i) {
        if (std::isprint(bytes[i]) != 0) {
            text += static_cast<char>(bytes[i]);
        } else {
            static const char digits[] = "0123456789abcdef";
            text += std::string("\\x") + digits[bytes[i] >> 4] + digits[bytes[i] & 15];
        }
    }
    return text;
}

}  // namespace

std::string poll_result_as_string(int poll_result, const zmq_pollitem_t& item) {
    common::ClassicOStringStream text;
    text << "num events: " << poll_result << ". "
         << "zmq::pollitem_t: socket[" << item.socket << "], "
         << "fd[" << item.fd << "], "
         << "events[" << static_cast<std::int16_t>(item.events) << "], "
         << "revents[" << static_cast<std::int16_t>(item.revents) << "]";
    return text.str();
}

RequestBroker::RequestBroker() : m_socket(), m_server_address(), m_timeout_ms(0), m_last_send_time(0) {}

RequestBroker::~RequestBroker() {
    // Linger 0: unsent frames are dropped at once, so closing the context cannot block.
    close_link();
}

void RequestBroker::prepare_connection(const std::string& address, std::uint32_t timeout_ms,
                                       std::optional<std::chrono::steady_clock::time_point> reach_by) {
    auto trace = create_trace("prepare_connection");
    const std::string endpoint = generate_server_address(address);
    const std::string problem = address.empty() ? std::string("it is empty") : endpoint_problem(endpoint);
    if (!problem.empty()) {
        const std::string shown = endpoint == address ? "'" + address + "'" : "'" + address + "' (" + endpoint + ")";
        throw std::invalid_argument("Cannot connect to the address " + shown + ": " + problem);
    }
    m_server_address = endpoint;
    m_timeout_ms = timeout_ms;
    // Until the new address is reached the broker has no socket, rather than one to the old.
    close_link();
    m_awaiting_reply = false;
    m_connect_target = ConnectTarget{};
    // A process short of descriptors learns so before the connection attempts take some; and the
    // wait for the server can be cut short only once the descriptor that does it is there. Checked
    // and taken under the setup lock, as make_socket does, so that brokers connecting at once count
    // each other's descriptors.
    {
        const auto setup = hold_connection_setup();
        require_free_descriptors(DESCRIPTORS_PER_BROKER - (m_interrupt.has_descriptor() ? 1 : 0));
        try {
            m_interrupt.make_descriptor();
        } catch (const std::system_error& error) {
            throw_if_short_of_descriptors(error.code().value(), DESCRIPTORS_PER_BROKER);
            throw;
        }
    }
    const auto round_limit =
            std::max(MIN_ROUND_LIMIT, std::chrono::milliseconds(std::int64_t{m_timeout_ms} * (1 + POLL_RETRY_BUDGET)));
    const auto started = std::chrono::steady_clock::now();
    const auto progress = [this, started](const std::string& reason, bool silent) {
        if (m_link_observer != nullptr) {
            m_link_observer->server_unreachable(reason, silent, m_last_heard.value_or(started));
        }
    };
    m_connect_target = m_resolver.resolve(endpoint, reach_by, round_limit, m_interrupt.descriptor(), progress);
    close_link();
    m_awaiting_reply = false;
    // With a bound, one address handed to ZeroMQ untried is reached when ZeroMQ connects to it.
    const bool watched = reach_by && m_connect_target.untried;
    auto watch = make_socket(watched);
    if (watch) {
        try {
            watch->await(*m_connect_target.untried, endpoint, *reach_by, m_interrupt.descriptor(), progress);
        } catch (...) {
            // Not reached: no socket, rather than one that goes on trying.
            watch.reset();
            close_link();
            throw;
        }
        m_watch = std::move(watch);
    }
}

void RequestBroker::close_link() {
    m_watch.reset();
    m_socket.reset();
    m_context.reset();
}

std::string server_endpoint(const std::string& address) {
    // A full endpoint is used as given, its scheme in the lower case ZeroMQ reads; one of another
    // scheme is refused by prepare_connection, not made a host name.
    const std::string scheme = scheme_of(address);
    if (!scheme.empty()) {
        return lower_case(scheme) + address.substr(scheme.size());
    }
    if (address.find(':') != std::string::npos) {
        return TCP_PREFIX + address;
    }
    return TCP_PREFIX + "localhost:" + address;
}

std::string RequestBroker::generate_server_address(const std::string& address) const {
    auto trace = create_trace("generate_server_address");
    return server_endpoint(address);
}

std::unique_ptr<ConnectionWatch> RequestBroker::make_socket(bool watched) {
    // Everything the connected socket will hold, tried first: ZeroMQ aborts the process when the
    // first socket of a context cannot make its threads' descriptors or start its threads, which it
    // does right then. Held until ZeroMQ has made them, so that a broker connecting at the same time
    // on another thread counts what this one takes.
    const auto setup = hold_connection_setup();
    const int needed = DESCRIPTORS_PER_BROKER - (m_interrupt.has_descriptor() ? 1 : 0);
    // Room for another broker besides this one, and for the watch's monitor, which takes two
    // descriptors more while the connection is made and gives them back a moment after: near the
    // limit the connect goes unwatched, and the setup is held until the connection's descriptor is
    // open, so that neither this connection nor another broker's that checks meanwhile is left short.
    bool near_limit = false;
    try {
        try {
            require_free_descriptors(needed + WATCH_DESCRIPTORS + DESCRIPTORS_PER_BROKER);
        } catch (const DescriptorShortage&) {
            near_limit = true;
            watched = false;
            require_free_descriptors(needed);
        }
    } catch (const DescriptorShortage&) {
        // The descriptor this broker took to connect is given back while the lock still holds the
        // other brokers' checks: one that connects at the same time counts it as free.
        m_interrupt.release_descriptor();
        throw;
    }
    require_startable_threads(THREADS_PER_BROKER, "ZeroMQ's I/O and reaper threads");
    try {
        m_interrupt.make_descriptor();
        m_context.emplace(IO_THREADS, MAX_SOCKETS);
        auto socket = std::make_unique<zmq::socket_t>(*m_context, zmq::socket_type::req);
        socket->set(zmq::sockopt::linger, 0);
        // Only for an IPv6 address: with it on, ZeroMQ would take ::1 for "localhost" where the server
        // listens on 127.0.0.1.
        socket->set(zmq::sockopt::ipv6, m_connect_target.ipv6 ? 1 : 0);
        m_socket = std::move(socket);
        auto watch = watched ? ConnectionWatch::start(*m_context, *m_socket) : nullptr;
        const int connection_descriptor = near_limit ? next_descriptor_number() : -1;
        m_socket->connect(m_connect_target.endpoint);
        if (watch) {
            watch->await_first_attempt(CONNECTION_DESCRIPTOR_WAIT);
        } else {
            await_descriptor(connection_descriptor, CONNECTION_DESCRIPTOR_WAIT);
        }
        return watch;
    } catch (const std::system_error& error) {
        throw_if_short_of_descriptors(error.code().value(), needed);
        throw;
    } catch (const zmq::error_t& error) {
        throw_if_short_of_descriptors(error.num(), needed);
        throw;
    }
}

void RequestBroker::reset() {
    auto trace = create_trace("reset");
    // zmq_close only hands a socket to ZeroMQ's own threads, which free its descriptors and its
    // slot in the context later. An owner retrying as fast as a time-out of 0 ms lets it would
    // outrun them and end in "Too many open files". Ending the context waits until the old
    // socket is really gone (linger 0 keeps that short), so a broker never holds more than one.
    close_link();
    m_awaiting_reply = false;
    make_socket(false);
}

void RequestBroker::release() {
    auto trace = create_trace("release");
    close_link();
    m_awaiting_reply = false;
    m_interrupt.release_descriptor();
}

void RequestBroker::send_request(Message& request, Message& reply) {
    start_request(request);
    finish_request(reply);
}

void RequestBroker::send_request_within(Message& request, Message& reply,
                                        std::chrono::steady_clock::time_point latest_end) {
    start_request(request);
    await_reply(reply, POLL_RETRY_BUDGET, OnInterrupt::cut_short, latest_end);
}

void RequestBroker::start_request(Message& request) {
    if (m_interrupt.raised()) {
        // The owner is ending: a request it would start now has no one to wait for its reply.
        const std::string text =
                "Request: " + message_type_as_string(request.get_type()) + " not sent: the client is ending";
        get_trace_context()->write_message("send_request", text);
        throw WaitCutShort(text);
    }
    send_frame(request);
}

void RequestBroker::send_frame(Message& request) {
    COMMON_CONTRACT_CHECK_AT(m_socket.get() != nullptr, "null socket", SOURCE_NAME, 128);
    COMMON_CONTRACT_CHECK_AT(!request.empty() && request.get_type() != UNSET, "invalid request", SOURCE_NAME, 129);

    const MessageType request_type = request.get_type();
    auto trace = create_hftrace("send_request");
    trace.message([request_type] { return message_type_as_string(request_type); });

    zmq::message_t outgoing;
    request.transfer_to_zmq(outgoing);

    m_last_send_time = steady_now_ns();
    if (!m_last_heard) {
        m_last_heard = std::chrono::steady_clock::now();
    }
    if (!m_socket->send(outgoing, zmq::send_flags::none)) {
        const int error_number = zmq_errno();
        get_trace_context()->write_message("send_request",
                                           "Client zmq_msg_send failed. " + to_string_zmq_error(error_number));
        throw std::system_error(error_number, std::system_category(), "Client zmq_msg_send failed");
    }
    m_pending_request_type = request_type;
    m_awaiting_reply = true;
}

void RequestBroker::finish_request(Message& reply) { await_reply(reply, POLL_RETRY_BUDGET, OnInterrupt::cut_short); }

void RequestBroker::interrupt_waits(std::optional<std::chrono::steady_clock::time_point> last_waits_by) {
    if (last_waits_by) {
        m_last_waits_by.store(last_waits_by->time_since_epoch().count());
    }
    m_interrupt.raise();
}

std::optional<std::chrono::steady_clock::time_point> RequestBroker::last_waits_limit() const {
    const auto limit = m_last_waits_by.load();
    if (limit == 0) {
        return std::nullopt;
    }
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(limit));
}

bool RequestBroker::pause(std::chrono::milliseconds duration) {
    zmq_pollitem_t item{nullptr, m_interrupt.descriptor(), ZMQ_POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + duration;
    while (!m_interrupt.raised()) {
        const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return true;
        }
        // An interrupted or failed poll is simply tried again until the time is up.
        zmq_poll(&item, 1, static_cast<long>(left.count()));
    }
    return false;
}

void RequestBroker::await_late_reply(Message& reply) {
    if (!m_awaiting_reply) {
        throw TimeoutError("No reply outstanding to wait for");
    }
    await_reply(reply, 0, OnInterrupt::ignored, last_waits_limit());
}

void RequestBroker::send_farewell(Message& request, Message& reply) {
    if (m_awaiting_reply) {
        reset();
    }
    send_frame(request);
    if (m_interrupt.raised()) {
        await_reply(reply, 0, OnInterrupt::ignored, last_waits_limit());
    } else {
        await_reply(reply, POLL_RETRY_BUDGET, OnInterrupt::one_more_poll);
    }
}

void RequestBroker::await_reply(Message& reply, int retries, OnInterrupt on_interrupt,
                                std::optional<std::chrono::steady_clock::time_point> latest_end) {
    COMMON_CONTRACT_CHECK_AT(m_socket.get() != nullptr, "null socket", SOURCE_NAME, 128);
    const MessageType request_type = m_pending_request_type;
    zmq_pollitem_t item{m_socket->handle(), 0, ZMQ_POLLIN, 0};
    int wake_descriptor = on_interrupt == OnInterrupt::ignored ? -1 : m_interrupt.descriptor();
    // Awake for a while first, never past the time-out, only while no other thread of the process
    // waits for a reply, only for a kind of request whose last reply came within that while and
    // while the machine has a CPU to spare; then asleep. A poll that finds nothing is tried again
    // up to the budget. Counted as waiting while asleep too, so that others do not spin meanwhile.
    const ReplyWaiter waiter;
    const std::chrono::milliseconds time_out(m_timeout_ms);
    // The next poll: a time-out, or what is left before the limit.
    const auto next_poll = [&time_out, &latest_end] {
        if (!latest_end) {
            return time_out;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*latest_end - std::chrono::steady_clock::now());
        return std::clamp(left, std::chrono::milliseconds(0), time_out);
    };
    int budget = retries;
    int poll_result = wait_for_reply(item, next_poll(), waiter, m_reply_pace, request_type, wake_descriptor);
    // The request's name is spelt out only for a trace or an error.
    const auto name = [request_type] { return message_type_as_string(request_type); };
    while (true) {
        if (poll_result < 0) {
            const int error_number = zmq_errno();
            get_trace_context()->write_message("send_request",
                                               "zmq::poll exception. " + to_string_zmq_error(error_number));
            throw zmq::error_t(error_number);
        }
        write_hftrace("send_request", [&] { return poll_result_as_string(poll_result, item); });
        if (poll_result == 0 && wake_descriptor >= 0 && m_interrupt.raised()) {
            if (on_interrupt == OnInterrupt::cut_short) {
                const std::string text = "Wait for reply to request: " + name() + " cut short: the client is ending";
                get_trace_context()->write_message("send_request", text);
                throw WaitCutShort(text);
            }
            // One last poll, whatever is left of the budget, and within the interrupt's limit.
            wake_descriptor = -1;
            budget = 0;
            latest_end = last_waits_limit();
            poll_result = poll_asleep(item, next_poll(), -1);
            continue;
        }
        const bool replied = poll_result >= 1 && (item.revents & (ZMQ_POLLIN | ZMQ_POLLERR)) == ZMQ_POLLIN;
        if (!replied) {
            note_silence(request_type);
        }
        if (budget == 0) {
            break;
        }
        --budget;
        if (replied) {
            break;
        }
        if (latest_end && std::chrono::steady_clock::now() >= *latest_end) {
            break;
        }
        poll_result = poll_asleep(item, next_poll(), wake_descriptor);
    }
    const auto& context = get_trace_context();
    if ((item.revents & ZMQ_POLLIN) == 0) {
        const std::string text = "Timeout waiting for reply to request: " + name();
        context->write_message("send_request", text);
        throw TimeoutError(text);
    }
    if (poll_result == 0) {
        context->write_message("send_request", poll_result_as_string(0, item) +
                                                       " Polling ambiguity waiting for reply to request: " + name());
        throw TimeoutError("Timeout waiting for reply to request {zero events}: " + name());
    }
    if ((item.revents & ZMQ_POLLERR) != 0) {
        context->write_message("send_request", poll_result_as_string(poll_result, item) +
                                                       " Error on socket waiting for reply to request: " + name());
        throw TimeoutError("Timeout waiting for reply to request {error on socket}: " + name());
    }
    fetch_and_validate_reply(request_type, reply);
}

void RequestBroker::note_silence(MessageType awaited) {
    m_silence_reported = m_link_observer != nullptr;
    if (m_link_observer != nullptr && m_last_heard) {
        m_link_observer->server_silent(awaited, *m_last_heard);
    }
}

void RequestBroker::note_heard() {
    const auto silent_since = m_last_heard;
    m_last_heard = std::chrono::steady_clock::now();
    if (m_silence_reported) {
        m_silence_reported = false;
        if (m_link_observer != nullptr && silent_since) {
            m_link_observer->server_heard(*silent_since);
        }
    }
}

void RequestBroker::fetch_and_validate_reply(MessageType request_type, Message& reply) {
    auto trace = create_hftrace("fetch_and_validate_reply");
    const auto name = [request_type] { return message_type_as_string(request_type); };
    trace.message(name);
    const auto& context = get_trace_context();

    zmq::message_t incoming;
    if (!m_socket->recv(incoming, zmq::recv_flags::dontwait)) {
        const int error_number = zmq_errno();
        context->write_message("fetch_and_validate_reply",
                               "Client zmq_msg_recv failed. " + to_string_zmq_error(error_number));
        throw std::system_error(error_number, std::system_category(), "Client zmq_msg_recv failed");
    }
    m_awaiting_reply = false;
    note_heard();

    // The protocol has one frame per reply. Read any further parts now, so the REQ socket is
    // ready for the next request, and refuse the reply.
    if (incoming.more()) {
        drain_remaining_parts(*m_socket);
        const std::string text =
                "Error parsing reply from server for request: " + name() + ". The reply has more than one frame.";
        context->write_message("fetch_and_validate_reply", text);
        throw BadReply(text);
    }

    Message received;
    try {
        received = Message(std::move(incoming));
    } catch (const std::exception& error) {
        const std::string text = "Error parsing reply from server for request: " + name() + ". " + error.what();
        context->write_message("fetch_and_validate_reply", text);
        throw BadReply(text);
    }
    reply = std::move(received);
    trace.message([&reply] { return message_type_as_string(reply.get_type()); });

    switch (reply.get_type()) {
        case CLIENT_NOT_RECOGNISED: {
            const std::string text = "Received CLIENT_NOT_RECOGNISED from server. Treating as a server restart.";
            context->write_message("fetch_and_validate_reply", text);
            ZEV_LOG(common::logging::info) << text;
            throw TimeoutError(text);
        }
        case UNSET:
        case INVALID_PROTOCOL: {
            std::string text = "Could not interpret message from server for request: " + name() +
                               ". Reply: " + message_type_as_string(reply.get_type());
            if (reply.get_type() == INVALID_PROTOCOL) {
                // The frame stayed with us: its identifier is the protocol version the server speaks.
                text += ". The server speaks protocol \"" + printable_identifier(incoming) +
                        "\", this client protocol \"" + vexil_ipc::MessageDataIdentifier() + "\" (version " +
                        current_version_as_string() + ")";
            }
            context->write_message("fetch_and_validate_reply", text);
            throw BadReply(text);
        }
        case BAD_REQUEST: {
            const auto* simple_reply = reply.get_message_data()->content_as_SimpleReplyData();
            const auto* reply_text = simple_reply != nullptr ? simple_reply->text() : nullptr;
            const std::string text = "Bad request message: " + name() + ". " +
                                     (reply_text != nullptr ? reply_text->str() : std::string());
            context->write_message("fetch_and_validate_reply", text);
            throw BadRequest(text);
        }
        default:
            return;
    }
}

void RequestBroker::ping_server_if_quiet(const std::string& client_id) {
    if (steady_now_ns() - m_last_send_time < QUIET_PERIOD_NS) {
        return;
    }
    auto trace = create_hftrace("ping_server_if_quiet");
    Message request(HEARTBEAT_PING, client_id, 0, std::string());
    Message reply;
    send_request(request, reply);
    if (reply.get_type() != HEARTBEAT_ECHO) {
        const std::string type_name = message_type_as_string(reply.get_type());
        get_trace_context()->write_message("ping_server_if_quiet", "invalid response: " + type_name);
        throw InvalidResponse("invalid response from server, expected: HEARTBEAT_ECHO, received: " + type_name);
    }
}

}  // namespace ipc_tools
