// A loopback sync server for the sync client's tests: it speaks the client's
// wire protocol over WebSocket (TCP or TLS, optionally behind a CONNECT proxy),
// answers pings, relays changesets between at most two writers per server
// path (refusing an upload that creates a column unlike a concurrent
// creation, with ERROR 212), tells each writer how much of its history every
// changeset still to come has seen, so that it may trim it, and records
// everything it receives so tests can check the client's requests. Tests
// script refusals, bad pongs, errors, raw frames and dropped connections
// through its settings. It is a fixture, not a server: it keeps everything
// in memory and trusts nothing it is not told to check.
//
// Threads: one accept thread, and per connection a reader and a writer
// thread. Every public member may be called from any thread; one mutex guards
// the whole state. Interceptors run on a reader thread without that mutex.

#ifndef TESSEL_TEST_SUPPORT_SYNC_TEST_SERVER_HPP
#define TESSEL_TEST_SUPPORT_SYNC_TEST_SERVER_HPP

#include <tessel/sync/protocol.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessel::test {

using sync::file_ident_type;
using sync::salt_type;
using sync::session_ident_type;
using sync::timestamp_type;
using sync::version_type;

// The upgrade request of one connection, as received.
struct UpgradeRequest {
    std::string request_line; // without the CRLF
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case
    // The values of the headers the sync client sends; empty when absent.
    std::string host, authorization, user_agent, key, protocol_offer;

    std::optional<std::string> header(const std::string& name) const; // any case
};

// How the server answers an upgrade request. The default accepts with the
// server's protocol version.
struct UpgradeReply {
    enum class Kind {
        accept,       // 101 with the protocol header below
        refuse,       // `status` and `reason`, then `body`, then close
        wrong_accept, // 101 whose Sec-WebSocket-Accept is not the key's
        raw,          // `raw` verbatim, then close
        hang,         // reads the request and answers nothing
    };
    Kind kind = Kind::accept;
    int status = 0;
    std::string reason;
    std::string body;
    // For accept: the Sec-WebSocket-Protocol value, "io.tessel.sync.<version>"
    // when not set; `omit_protocol` leaves the header out.
    std::optional<std::string> protocol;
    bool omit_protocol = false;
    std::string raw;

    static UpgradeReply refuse_with(int status, std::string reason, std::string body = {});
    static UpgradeReply with_protocol(std::string value);
    static UpgradeReply without_protocol();
    static UpgradeReply with_wrong_accept();
    static UpgradeReply raw_response(std::string bytes);
    static UpgradeReply no_answer();
};

// How pings are answered. The right answer is the ping's timestamp and "\n".
enum class PongMode {
    normal,
    none,  // never answered
    late,  // answered after the pong delay
    wrong, // with the timestamp plus one
    early, // an unasked pong ("0\n") right after the upgrade; pings answered normally
    echo,  // with the ping's whole payload, as a plain WebSocket peer would
};

// A changeset as the server path holds it.
struct ServerChangeset {
    version_type server_version = 0;                 // position in the path's history, from 1
    version_type client_version = 0;                 // the uploader's version that produced it
    version_type last_integrated_server_version = 0; // the server version it was made on
    timestamp_type origin_timestamp = 0;
    file_ident_type origin_file_ident = 0; // the uploader's client file identifier
    std::string data;
};

// A changeset entry of a received UPLOAD.
struct UploadedChangeset {
    version_type client_version = 0;
    version_type last_integrated_server_version = 0;
    timestamp_type origin_timestamp = 0;
    file_ident_type origin_file_ident = 0; // as the client sent it
    std::string data;
};

// One binary message from a client, parsed by the server.
struct ClientMessage {
    std::uint64_t connection = 0;
    std::string keyword; // "bind", "ident", "upload", ...
    std::string raw;     // the whole frame
    // Head fields by their protocol names, in order, as text.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;                          // inflated for UPLOAD
    std::vector<UploadedChangeset> changesets; // UPLOAD only
    std::string path, token;                   // BIND (token also REFRESH)

    bool has(const std::string& name) const;
    std::uint64_t u64(const std::string& name) const; // throws when absent
    std::int64_t i64(const std::string& name) const;
    session_ident_type session_ident() const
    {
        return u64("session_ident");
    }
};

// An ERROR the server sends when scripted to.
struct ErrorReply {
    int code = 201;
    std::string message = "Scripted error";
    bool try_again = false;
    bool connection_level = false; // session_ident 0
};

// The sync progress fields of a DOWNLOAD, in wire order.
struct DownloadProgress {
    version_type download_server_version = 0;
    version_type download_client_version = 0;
    version_type latest_server_version = 0;
    salt_type latest_server_version_salt = 0;
    version_type upload_client_version = 0;
    version_type upload_server_version = 0;
};

// A DOWNLOAD entry as the wire carries it.
struct DownloadEntry {
    version_type server_version = 0;
    version_type client_version = 0;
    timestamp_type origin_timestamp = 0;
    file_ident_type origin_file_ident = 0;
    std::string data;
};

// A DOWNLOAD entry whose bytes stay where they are until the message is built.
struct DownloadEntryRef {
    version_type server_version = 0;
    version_type client_version = 0;
    timestamp_type origin_timestamp = 0;
    file_ident_type origin_file_ident = 0;
    std::string_view data;
};

// Server messages, built byte for byte, for pushing hand-made frames.
namespace sync_messages {
std::string download(session_ident_type session, const DownloadProgress& progress, std::int64_t downloadable_bytes,
                     const std::vector<DownloadEntry>& entries, bool compress = false);
std::string download(session_ident_type session, const DownloadProgress& progress, std::int64_t downloadable_bytes,
                     const std::vector<DownloadEntryRef>& entries, bool compress = false);
// The body of a DOWNLOAD (entries back to back), for malformed variants.
std::string download_body(const std::vector<DownloadEntry>& entries);
std::string download_head(session_ident_type session, const DownloadProgress& progress,
                          std::int64_t downloadable_bytes, int is_body_compressed, std::uint64_t uncompressed_size,
                          std::uint64_t compressed_size);
std::string error(int code, const std::string& message, bool try_again, session_ident_type session);
std::string mark(session_ident_type session, std::uint64_t request_ident);
std::string unbound(session_ident_type session);
std::string ident(session_ident_type session, file_ident_type ident, salt_type salt);
std::string alloc(session_ident_type session, file_ident_type ident);
std::string client_version(session_ident_type session, version_type version);
std::string state(session_ident_type session, version_type server_version, salt_type salt, std::uint64_t begin_offset,
                  std::uint64_t end_offset, std::uint64_t max_offset, const std::string& chunk);
// zlib stream (RFC 1950) of `data`.
std::string deflate(const std::string& data);
// The chunk of a STATE message: `data` cut into blocks of `block_size` bytes,
// each a 4-byte big-endian length and the block's zlib stream.
std::string state_blocks(const std::string& data, std::size_t block_size = 262144);
} // namespace sync_messages

// The bytes of a file as a server hands out its state: a new file with the
// client history (no identity yet) holding `history` integrated as the
// server's changesets, its progress at `server_version` with `salt` and
// nothing to upload, padded to whole 4096-byte pages. Built at `scratch_path`,
// which is removed again.
std::string make_state_file(const std::vector<ServerChangeset>& history, version_type server_version,
                            salt_type salt, const std::string& scratch_path);

class LoopbackAcceptor;

class SyncTestServer {
public:
    struct Config {
        bool tls = false;          // with the test CA's "localhost" certificate
        int protocol_version = 30; // answered in the upgrade
        // Recordings keep every message's bytes unless told not to: then a
        // recorded client message keeps its head fields, path and changeset
        // versions but no frame, body or changeset bytes, and a recorded
        // server message only its head line. A benchmark relays far more
        // bytes than a test looks at, and a real server would not keep four
        // copies of each.
        bool record_bytes = true;
        // The relay passes a changeset on as uploaded, and each client
        // merges it against every changeset of its own that the uploader had
        // not seen, even those the server had before the upload. Merging,
        // the server transforms each upload past the other writer's
        // changesets it had not seen, as a server that merges on its side
        // does, and a client then merges what it receives only against its
        // changesets the server had not integrated when it took the upload.
        bool merge_uploads = false;
    };

    // What an interceptor tells the server to do with a message.
    enum class Verdict {
        handle, // as the relay does
        ignore, // nothing (the interceptor may have sent frames itself)
        drop,   // close the connection at once
    };
    using Interceptor = std::function<Verdict(SyncTestServer&, const ClientMessage&)>;

    // One accepted connection.
    struct ConnectionInfo {
        std::uint64_t id = 0;
        bool open = false;
        bool upgraded = false; // answered with 101
        int protocol_version = 0;
        UpgradeRequest request;
    };

    // A session bound on an open connection.
    struct SessionInfo {
        std::uint64_t connection = 0;
        session_ident_type session_ident = 0;
        std::string path;
        file_ident_type client_file_ident = 0; // 0 until IDENT
        bool identified = false;
        bool error_sent = false;
    };

    // A client file the relay knows on a path.
    struct ClientFileInfo {
        file_ident_type ident = 0;
        salt_type salt = 0;
        version_type upload_client_version = 0; // the newest client version integrated
        version_type upload_server_version = 0; // the server version it was based on
    };

    // Starts listening on 127.0.0.1 with a port the system picks.
    SyncTestServer();
    explicit SyncTestServer(Config config);
    ~SyncTestServer();
    SyncTestServer(const SyncTestServer&) = delete;
    SyncTestServer& operator=(const SyncTestServer&) = delete;

    // Closes every connection and joins every thread; also done on destruction.
    void stop();

    std::uint16_t port() const noexcept
    {
        return m_port;
    }

    // Settings, effective for what happens next.
    void set_protocol_version(int version);
    // Replies used by the next upgrades, one each, before the default one.
    void queue_upgrade_reply(UpgradeReply reply);
    void set_pong_mode(PongMode mode, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // BIND and REFRESH must carry this token, else session ERROR 203.
    void set_required_token(std::optional<std::string> token);
    // DOWNLOAD bodies of more than 1024 bytes are compressed when set.
    void set_compress_downloads(bool compress);
    // UPLOADs without changesets are answered with a DOWNLOAD too, as a
    // server may; by default they get no answer.
    void set_acknowledge_every_upload(bool acknowledge);
    // The relay splits DOWNLOADs whose changesets exceed this many bytes.
    void set_max_download_body(std::size_t bytes);
    // The next `count` messages with `keyword` are answered with `reply` instead
    // of being handled.
    void fail_next(const std::string& keyword, ErrorReply reply, int count = 1);
    // The file a STATE_REQUEST on `path` downloads, at the path's present
    // server version and salt.
    void set_state(const std::string& path, std::string file_bytes);
    // set_state() with a file built from the path's present history by
    // make_state_file(), which works in `scratch_path`.
    void set_state_from_history(const std::string& path, const std::string& scratch_path);
    // Makes `to` a path with the history and salt of `from` and no client
    // files yet: the relay takes two writers per path, so a third client that
    // is to start from what the path holds starts from the copy.
    void copy_path(const std::string& from, const std::string& to);
    // The state of `path` at its present server version, built from the file
    // of a client that holds all of it (caught up with the path), for paths
    // whose history was written concurrently, which make_state_file() cannot
    // replay. Works in `scratch_path`.
    void set_state_from_file(const std::string& path, const std::string& file_path,
                             const std::string& scratch_path);
    // File bytes per STATE message, rounded up to whole pages of 4096; its
    // blocks are of that size too, but of at most 262144 bytes.
    void set_state_chunk_size(std::size_t bytes);
    // The next STATE_REQUEST gets `count` STATE messages, then the connection
    // drops.
    void drop_after_state_messages(int count);
    // A new generation of `path`: history, salt and state file are new, and a
    // file of an older generation gets `reply` to its IDENT.
    void wipe(const std::string& path,
              ErrorReply reply = {int(sync::ProtocolError::diverging_histories), "Diverging histories", false, false});
    // Sees every binary message before the relay; null removes it.
    void set_interceptor(Interceptor interceptor);

    // Pushes onto a connection (after what is already queued for it).
    void push_message(std::uint64_t connection, std::string message); // one binary frame
    void push_frame(std::uint64_t connection, int opcode, std::string payload, bool fin = true);
    void push_raw(std::uint64_t connection, std::string bytes);
    void drop_connection(std::uint64_t connection);
    void drop_connections();

    // Recordings.
    std::vector<ConnectionInfo> connections() const;
    std::size_t connection_count() const; // accepted so far
    std::size_t open_connection_count() const;
    std::uint64_t latest_connection() const; // 0 when none
    std::vector<SessionInfo> bound_sessions() const;
    std::vector<ClientMessage> messages() const;
    std::vector<ClientMessage> messages(const std::string& keyword) const;
    std::size_t message_count(const std::string& keyword) const;
    // Server messages sent per connection, in order, as (connection, frame).
    std::vector<std::pair<std::uint64_t, std::string>> sent_messages() const;
    std::vector<std::string> pings() const; // ping payloads, all connections
    // Things the client did wrong in the server's eyes (bad syntax, order,
    // versions). A test that expects a well-behaved client checks this is empty.
    std::vector<std::string> faults() const;

    // Server path state.
    std::vector<ServerChangeset> history(const std::string& path) const;
    version_type latest_server_version(const std::string& path) const;
    salt_type server_version_salt(const std::string& path) const;
    std::vector<ClientFileInfo> client_files(const std::string& path) const;

    // Waits until `condition` holds (checked at once and after every change of
    // the server's state), at most `timeout`. `condition` may call the server.
    bool wait_for(const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    bool wait_for_messages(const std::string& keyword, std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    bool wait_for_connections(std::size_t count,
                              std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

    struct Connection;
    struct PathState;
    struct Session;

private:
    void accept(int fd);
    void serve(std::shared_ptr<Connection> conn);
    bool upgrade(Connection& conn);
    void read_frames(Connection& conn);
    void on_ping(Connection& conn, const std::string& payload);
    void on_message(Connection& conn, std::string frame);
    // Called with m_mutex held.
    void handle(Connection& conn, const ClientMessage& msg);
    void handle_bind(Connection& conn, const ClientMessage& msg);
    void handle_ident(Connection& conn, const ClientMessage& msg);
    void handle_upload(Connection& conn, const ClientMessage& msg);
    void handle_state_request(Connection& conn, const ClientMessage& msg);
    // At least one DOWNLOAD: it carries the progress even without changesets;
    // with `only_news`, none unless it brings changesets or moves the
    // session's download progress.
    void send_downloads(Connection& conn, session_ident_type session, bool only_news = false);
    // The newest version of the session's file that every changeset it may
    // still be sent after server version `from` has seen: the download
    // client version it may be told there.
    version_type settled_client_version(const PathState& path, const Session& session, version_type from) const;
    void merge_uploads(PathState& path, const UploadedChangeset* run, std::size_t n, file_ident_type origin,
                       version_type server_version, std::string* out);
    void check_download(const Session& session, const DownloadProgress& progress,
                        const std::vector<DownloadEntryRef>& entries);
    // DOWNLOADs to the path's identified sessions but one.
    void push_to_path(const std::string& path, const Connection* except, session_ident_type except_sid,
                      bool only_news = false);
    void send_error(Connection& conn, const ErrorReply& reply, session_ident_type session);
    void send(Connection& conn, std::string message);
    void fault(const Connection& conn, const std::string& what);
    void changed();
    std::shared_ptr<Connection> find(std::uint64_t connection) const;
    PathState& path_state(const std::string& path);

    // The relay passes changesets on untransformed, which is right only
    // between two writers.
    static constexpr int max_writers = 2;

    Config m_config;
    std::uint16_t m_port = 0;
    void* m_ssl_ctx = nullptr;
    std::unique_ptr<LoopbackAcceptor> m_acceptor;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::uint64_t m_generation = 0;
    bool m_stopped = false;

    int m_protocol_version;
    std::vector<UpgradeReply> m_upgrade_replies;
    PongMode m_pong_mode = PongMode::normal;
    std::chrono::milliseconds m_pong_delay{0};
    std::optional<std::string> m_required_token;
    bool m_compress_downloads = false;
    bool m_acknowledge_every_upload = false;
    std::size_t m_max_download_body = 131072;
    static constexpr std::size_t max_state_block = 262144;
    std::size_t m_state_chunk_size = 4 * max_state_block;
    int m_state_drop_after = -1;
    std::map<std::string, std::pair<ErrorReply, int>> m_scripted_errors;
    Interceptor m_interceptor;

    std::vector<std::shared_ptr<Connection>> m_connections;
    std::deque<ClientMessage> m_messages; // only added to: the relay holds references into it
    // Shared with the frames that carry them, which go out from here.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const std::string>>> m_sent;
    std::vector<std::string> m_pings;
    std::vector<std::string> m_faults;
    std::map<std::string, std::unique_ptr<PathState>> m_paths;
    file_ident_type m_next_file_ident = 1;
    std::uint64_t m_next_salt_seed;
};

// A CONNECT proxy on 127.0.0.1: records each request, then answers 200 and
// splices the connection to the target port, or refuses with a scripted
// status. Threads as the server's; any thread may call it.
class ConnectProxy {
public:
    explicit ConnectProxy(std::uint16_t target_port);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t port() const noexcept
    {
        return m_port;
    }
    // A status other than 200 refuses every following request with it.
    void set_status(int status, std::string reason);
    std::vector<UpgradeRequest> requests() const; // the CONNECT heads
    bool wait_for_requests(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    void stop();

private:
    void serve(int fd);

    std::uint16_t m_target_port;
    std::uint16_t m_port = 0;
    std::unique_ptr<LoopbackAcceptor> m_acceptor;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    int m_status = 200;
    std::string m_reason = "Connection established";
    std::vector<UpgradeRequest> m_requests;
    std::vector<std::thread> m_threads;
    std::vector<int> m_fds; // open client sides, shut down at stop
    bool m_stopped = false;
};

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_SYNC_TEST_SERVER_HPP
