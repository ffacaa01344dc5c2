// One HTTP GET over a TCP socket: the body of a 200 answer into a file or through a data
// callback, block by block, with progress calls.
#pragma once

#include "net/happy_eyeballs.h"
#include "net/http_proxy.h"
#include "net/http_url.h"
#include "net/request_deadline.h"
#include "net/tcp_socket.h"
#include "support/fixed_string.h"
#include "support/monotonic_clock.h"
#include "support/threads.h"

#include <cstdio>
#include <netinet/in.h>

class sha256_digest;
class tavi_http_data_processor_oline;

// (callback data, body bytes, count): 0 aborts the download.
typedef int (*tavi_download_data_function)(void *callback_data, const char *bytes, int count);
// (callback data, body bytes received so far, announced body length or -1).
typedef void (*tavi_download_progress_function)(void *callback_data, int received, int total);

// Why the last download() failed, in a form an owner can put in its user's words.
enum download_problem {
    DOWNLOAD_NO_PROBLEM = 0,  // the last download succeeded, or none ran yet
    DOWNLOAD_UNREACHABLE,     // no connection to the server could be made
    DOWNLOAD_CONNECTION_LOST, // the connection broke, went quiet, was too slow, or ended early
    DOWNLOAD_REFUSED,         // the server's answer was not a 200 with a well-formed body
    DOWNLOAD_WRITE_FAILED,    // the body could not be written to the file (problem_errno: why)
    DOWNLOAD_OTHER,           // misuse, or the data callback refused the body
};

// The longest User-Agent text set_http_user_agent() takes.
constexpr int http_user_agent_max_length = 255;

// Sets the User-Agent every download of this process sends from now on; "" (the start) sends
// none. 1 when set; 0 for null, a text longer than http_user_agent_max_length or one holding a
// byte outside ' ' to '~' (nothing changed). Set it before any download starts: not locked.
[[nodiscard]] int set_http_user_agent(const char *text);
// The text set, "" for none.
const char *http_user_agent();

// The most redirects one download() follows; the next one fails it.
constexpr int http_max_redirects = 10;

// Non-zero: every download of this process from now on follows redirects (301, 302, 303, 307,
// 308 with a Location) as the class comment says; 0 (the start): a redirect is refused as any
// answer other than 200 is. Set it before any download starts: not locked.
void set_http_follow_redirects(int follow);
int http_follow_redirects();

// Results: 1 success, 0 failure after at least one report (categories REPORT_MISUSE for bad
// arguments, REPORT_CONNECTION for a failed connect, REPORT_RUNTIME for the rest).
//
// Success means a 200 answer whose whole body arrived in order: by its Content-Length, by its
// last chunk, or, for a body without either, up to the server's orderly close. The body went to
// the data callback (data-callback mode, when data_callback is set) or into the file named by
// destination_file_name, created or truncated and closed again (file mode).
//
// Retries (max_idle_retries > 0): an attempt whose connection could not be made, broke,
// ended early or went quiet is followed by another. When the failed answer was a 200 or 206 with
// an ETag or Last-Modified, the bytes written are kept and the next request asks for the rest
// ("Range: bytes=N-" and "If-Range: <validator>"): a 206 whose Content-Range continues the part
// exactly is appended, a 200 starts the file over, and a 416 or a Content-Range that does not
// fit starts it over once. An attempt that left more of the file than any before it is retried at
// once; attempts that did not are retried at most max_idle_retries times in a row, after retry_first_wait_ms,
// then twice as long each time (plus up to a tenth at random). Any other status, a refused
// answer, a write failure and a request that broke its deadline (`limits`) end the download as
// without retries. Progress calls and received_bytes count the whole file across attempts. A
// download that goes well sends exactly the one request it sends without retries. A download with
// retries that fails in the end removes the part it wrote, unless every announced byte arrived.
// In data-callback mode the callback's bytes stand for the file: the rest of a 206 is handed on
// after them, and an answer that starts the body over calls restart_callback first.
//
// Redirects (set_http_follow_redirects): a redirect's Location is resolved against the URL asked
// (scheme from use_ssl, then the Host text and the path) and asked next, its body left unread;
// each one followed is one log line. Refused, failing the download with DOWNLOAD_REFUSED after
// one report: more than http_max_redirects in one download(), a Location that cannot be
// resolved, and one from https:// to http://. The connection of the URL redirected to replaces
// set_connection()'s (an https:// one verified). Retries ask the URL last redirected to.
//
// On failure in file mode: any other status never creates or changes the file; a connection
// that broke, went quiet or was too slow, or ended in order before the body was complete,
// removes the part written (but a read error after every announced byte arrived keeps the
// file); other failures after the file was opened leave it as far as it was written. The file
// is closed on every path.
class tavi_http_downloader {
public:
    static constexpr int connect_timeout_ms = 5000;
    // Each blocking read and write waits at most this long ...
    static constexpr int io_timeout_ms = 5000;
    // ... and a transfer in which no byte moves for stall_limit_ms is given up, however often
    // the single waits time out; a slow transfer that keeps moving is not cut by this rule
    // (`limits` below bound a transfer that moves, but too slowly). 30 s is six
    // read waits in a row with nothing moving: long enough to ride out a congested link or a
    // machine that was briefly suspended, short enough that a player looking at the launcher's
    // window sees the failure and the launcher goes on to start the client it already has.
    static constexpr int default_stall_limit_ms = 30000;
    // Bytes per write, and per block handed to the processor (so body callbacks and progress
    // calls come at least once per block).
    static constexpr int block_size = 8192;
    // Bytes asked for per read: a busy transfer then needs few system calls.
    static constexpr int read_size = 65536;
    // The destination file is written through a buffer of this size, on download()'s stack:
    // larger writes were slower to copy into the page cache (download_bench).
    static constexpr int file_buffer_size = 16384;

    // The stall limit of this downloader (tests lower it). No single wait outlasts it, and its
    // report names it in whole seconds.
    int stall_limit_ms = default_stall_limit_ms;
    // The bounds every download() keeps besides: its answer's head in time, and a minimum of
    // bytes in every window (request_deadline.h states the defaults and why). A request that
    // passes one fails as a stalled one does.
    request_limits limits;
    // The clock of the stall limit and of `limits` (a test or fuzz target puts a stepped one here).
    int64_t (*clock)() = monotonic_ms;
    // Retries of a download (see above); 0 (the start) makes none.
    int max_idle_retries = 0;
    // Data-callback mode with retries: called before an answer hands on the body from its first
    // byte again, after bytes of an earlier attempt went to data_callback; the owner throws
    // those away. 0, or none set, ends the download as refused.
    int (*restart_callback)(void *callback_data) = nullptr;
    static constexpr int retry_first_wait_ms = 1000;
    // Every wait between retries goes through this (a test puts a recorder here).
    void (*retry_sleep)(int milliseconds) = sleep_ms;
    // File mode with retries: a download that fails in the end for a connection that broke or
    // could not be made keeps the part it wrote when a later request could continue it (it has
    // a validator), instead of removing it.
    bool keep_part_on_failure = false;
    // File mode with retries: called as the body of a 200 answer begins, with its validator (""
    // for none) and announced length, so that the owner can note how to continue the file later.
    void (*answer_callback)(void *callback_data, const char *validator, int size) = nullptr;
    // The most body bytes per second a download reads (0: no limit). Reads are paced by a token
    // bucket holding a tenth of a second's worth, so over any few seconds the rate stays at the
    // limit; what the kernel buffers meanwhile is held back from the server by TCP itself.
    // Limits below download_rate_floor are raised to it: slower would break the request
    // deadline's minimum of bytes per window.
    int rate_limit_bytes_per_s = 0;
    static constexpr int download_rate_floor = 16 * 1024;
    // The waits of that pacing (a test puts a stepped clock's sleep here).
    void (*pace_sleep)(int milliseconds) = sleep_ms;
    // Of the last download(): retries made, and body bytes that arrived over all its attempts
    // (more than the file's size when an attempt started over).
    int retries = 0;
    long long wire_body_bytes = 0;
    // Of the last download(): the redirects it followed, and when there were any, the URL its
    // last request asked (the one the answer came from when it succeeded).
    int redirects = 0;
    http_url final_url{};
    int use_ssl = 0;
    // With use_ssl: the name the server must prove (the socket's verified mode), or "" for SSL
    // without any check of the server.
    char verify_name[tcp_verify_name_max_length + 1] = "";
    // The proxy that carries the server's requests (none when its variable is null), set by
    // set_connection(const http_url &) from process_proxy_settings(): `addresses` and `port` are
    // then the proxy's. http:// requests go to it in absolute form; https:// ones through a
    // CONNECT tunnel to tunnel_target, in which the TLS handshake with the server follows.
    proxy_server proxy;
    char tunnel_target[proxy_target_size] = "";
    int port = 0; // host order
    // The addresses of the server (or of its proxy) as set_connection found them, tried as
    // happy_eyeballs_connect does.
    net_address addresses[happy_eyeballs_max_addresses]{};
    int address_count = 0;
    fixed_string destination_file_name; // file mode's file; kept after a download
    FILE *destination_file = nullptr;   // open while a file-mode body arrives
    int total_bytes = -1;               // Content-Length of this download's answer, or -1
    int received_bytes = 0;             // its body bytes so far (both reset by download())
    tavi_tcp_socket socket;
    tavi_download_data_function data_callback = nullptr;
    tavi_download_progress_function progress_callback = nullptr;
    void *callback_data = nullptr;
    // When set, every body byte of a 200 answer is added to it as it arrives (a failure to do so
    // fails the download); the owner finishes it after download().
    sha256_digest *body_digest = nullptr;
    // The body's size when the owner knows it beforehand (a listed file), else -1. A 200 answer
    // that announces another Content-Length is refused before the file is opened or a byte is
    // handed on; a body without a length (chunked, or up to the close) is refused the moment it
    // would pass this size, its bytes beyond it never written. Both fail with DOWNLOAD_REFUSED.
    // A shorter body is the owner's to judge. Kept across downloads.
    int expect_body_size = -1;
    // Set by every download(): what made it fail, and for DOWNLOAD_WRITE_FAILED the errno of the
    // failed write (ENOSPC for a full disk); DOWNLOAD_NO_PROBLEM and 0 after a success.
    download_problem problem = DOWNLOAD_NO_PROBLEM;
    int problem_errno = 0;

    tavi_http_downloader() = default;
    ~tavi_http_downloader();
    tavi_http_downloader(const tavi_http_downloader &) = delete;
    tavi_http_downloader &operator=(const tavi_http_downloader &) = delete;

    // Stores the port and SSL flag (SSL without any check of the server) and resolves `host` into
    // `addresses` (an address directly, else a lookup of both families). 1 when resolved; 0 for
    // a null host (reported) or an unresolvable one (not reported), `addresses` then unchanged.
    [[nodiscard]] int set_connection(const char *host, int port, int ssl);
    // The same for the host, port and scheme of `server`, an https:// server verified (its
    // certificate must name its host; see tavi_tcp_socket::enable_verified_ssl). download()
    // then takes server.host_header. When a proxy of the process carries the server's requests,
    // its address is resolved instead; 0 after one line naming it when its setting cannot be
    // used or its host does not resolve.
    [[nodiscard]] int set_connection(const http_url &server);

    // File mode: GETs `path` from `host` (the "Host:" text; the address is set_connection's)
    // into `destination`. Refused (reported, 0) for a null argument or while data_callback is set.
    [[nodiscard]] int download(const char *host, const char *path, const char *destination);
    // Data-callback mode when data_callback is set, else file mode into destination_file_name;
    // refused (reported) when neither is set or no set_connection() has resolved an address. A
    // null host is sent as "(null)", a null path as "/".
    [[nodiscard]] int download(const char *host, const char *path);

    // Makes the next file-mode download with retries continue the destination file's first
    // `bytes` bytes, which an earlier 200 answer of length `size` with `validator` began: its
    // first request asks for the rest as a retry would. Ignored unless 0 < bytes < size and the
    // validator is a non-empty text shorter than validator_size.
    void resume_part(int bytes, const char *validator, int size);

    // ---- the processor's callbacks, with this downloader as its user data ----
    static int callback_message_received(tavi_http_data_processor_oline *processor, void *self);
    static int callback_content_data_received(tavi_http_data_processor_oline *processor, void *self,
                                              const char *bytes, int count);
    static int callback_message_complete(tavi_http_data_processor_oline *processor, void *self);
    static int callback_content_body_get_tx_data(tavi_http_data_processor_oline *processor,
                                                 void *self, char *buffer, int capacity);
    static void callback_close(tavi_http_data_processor_oline *processor, void *self);

    // Longest ETag or Last-Modified value kept to resume with.
    static constexpr int validator_size = 256;

private:
    request_deadline deadline_;           // the current request's time bounds
    bool response_complete_ = false;      // the current answer's body is whole
    const char *forwarded_url_ = nullptr; // the URL asked of a proxy in the current attempt
    bool file_created_ = false;           // this download created or truncated the file
    char *file_buffer_ = nullptr;         // download()'s buffer for the destination file
    // ---- retries: one download() of several attempts ----
    bool keep_part_ = false;              // a failed attempt keeps the bytes it wrote
    int resume_at_ = 0;                   // bytes of the file the next attempt continues from
    int whole_size_ = -1;                 // the file's Content-Length as its 200 announced it
    char validator_[validator_size] = {}; // that answer's ETag, else its Last-Modified
    int most_held_ = 0;                   // the most bytes of the file an attempt held
    bool start_over_ = false;             // the answer could not continue the part
    bool final_failure_ = false;          // deadline, write failure, whole body kept: no retry
    bool whole_kept_ = false;             // every announced byte arrived before a read error
    bool part_opened_ = false;            // this attempt opened the file for its body
    int redirect_status_ = 0;             // the attempt's answer is a redirect to follow
    char location_[http_url_max_length + 1] = {}; // its Location
    unsigned jitter_state_ = 0;
    double pace_tokens_ = 0;    // bytes the bucket allows now
    int64_t pace_refilled_ = 0; // clock() of its last refill

    // The bytes the next read may ask for under the rate limit (read_size without one).
    int paced_read_size();
    // Takes `count` bytes from the bucket, waiting until it holds them.
    void pace(int count);
    int pending_resume_ = 0;                      // resume_part()'s bytes, taken by download()
    int pending_size_ = -1;                       // its size
    char pending_validator_[validator_size] = {}; // its validator

    // Puts the socket in the SSL mode use_ssl and verify_name ask for.
    void match_ssl_mode();
    // After an attempt answered with a redirect from `host` and `path`: the connection set to
    // the URL redirected to (final_url), 1; or 0 after a report.
    int follow_redirect(const char *host, const char *path);
    // One request of download(): connect, send, receive. 1 on success.
    int attempt(const char *host, const char *path);
    // Whether the failed attempt may be followed by another, and waits when it is due.
    bool retry_after_failure(int *idle, bool *started_over);
    // The file-mode answer to a request for the rest of the part: 1 when it continues it.
    int continue_part(tavi_http_data_processor_oline *processor);

    // 1 unless expect_body_size is set and the answer's Content-Length differs (reported, 0).
    int announced_size_expected();
    int open_destination_file(int status);
    int close_destination_file();
    // Connects to the server, or to the proxy and through its tunnel. 1 when connected.
    int connect_to_server(int timeout_ms);
    int send_request(tavi_http_data_processor_oline &processor);
    int receive_response(tavi_http_data_processor_oline &processor);
    // The read failed or the server closed: 1 when that completed the answer, else 0 after a
    // report, the file removed or kept as the class comment says.
    int connection_ended(tavi_http_data_processor_oline &processor);
    int fail_transfer(const char *report);
    // Records why the download fails (the first cause found stands); returns 0.
    int note_problem(download_problem cause, int error = 0);
    // How long the next read or write may wait: io_timeout_ms, or less when the stall limit
    // (counted from `last_moved`) or a bound of the request deadline comes sooner.
    int wait_ms(long long last_moved) const;
    void report_stall() const;
    // 1 while the request keeps its deadline's bounds; else 0 after a report.
    int within_deadline();
};
