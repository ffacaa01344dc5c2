// One HTTP GET: connect, send the request, feed the answer to a processor whose callbacks write
// the body to a file or hand it to the owner.
#include "net/http_downloader.h"

#include "net/http_data_processor.h"
#include "net/http_url.h"
#include "net/sha256_digest.h"
#include "support/debug_log.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Recovers the downloader from the user_data pointer each processor callback receives, which
// attempt() sets to this object.
tavi_http_downloader *owner(void *self) { return static_cast<tavi_http_downloader *>(self); }

// Process-wide User-Agent text shared by every downloader. It changes only through
// set_http_user_agent(), which keeps it within length and printable.
char user_agent[http_user_agent_max_length + 1] = "";
// Process-wide switch read in callback_message_received(). It stays off unless
// set_http_follow_redirects() turns it on.
bool follow_redirects = false;

// The statuses treated as redirects. 304 and 305 are not among them, so such answers go on as
// ordinary non-200 answers.
bool is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

const char closed_early[] = "Error in tavi_http_downloader::download(), connection closed before "
                            "the response was complete.";

} // namespace

// Accepts text only if it fits the buffer and every byte is printable ASCII from space to tilde,
// so no CR or LF can reach the request head. Returns 1 when accepted; otherwise returns 0 before
// the copy, leaving the previous value in place.
int set_http_user_agent(const char *text)
{
    if (!text || strlen(text) > size_t(http_user_agent_max_length))
        return 0;
    for (const char *p = text; *p; p++)
        if (*p < ' ' || *p > '~')
            return 0;
    // The length check above guarantees the text and its terminator fit the max_length+1 buffer.
    strcpy(user_agent, text);
    return 1;
}

const char *http_user_agent() { return user_agent; }

// Any nonzero argument turns following on.
void set_http_follow_redirects(int follow) { follow_redirects = follow != 0; }

int http_follow_redirects() { return follow_redirects; }

// Returns how long the next blocking socket call may wait: the smaller of the stall time left
// since bytes last moved and the time the deadline has left, clamped to 0..io_timeout_ms. Example:
// a 30000 ms stall limit, a last move 25000 ms ago and 60000 ms of deadline give 5000. With
// io_timeout_ms at 1000 the result is 1000.
int tavi_http_downloader::wait_ms(long long last_moved) const
{
    long long now = clock();
    long long left =
        std::min<long long>(stall_limit_ms - (now - last_moved), deadline_.ms_left(now));
    return int(std::clamp(left, 0LL, (long long)io_timeout_ms));
}

// Asks the deadline about the current clock and returns 1 while in time. Otherwise it marks the
// failure final, so retry_after_failure() gives up, reports which limit was missed and returns 0.
int tavi_http_downloader::within_deadline()
{
    switch (deadline_.check(clock())) {
    case REQUEST_IN_TIME:
        return 1;
    case REQUEST_HEAD_LATE:
        final_failure_ = true;
        report_errorf(REPORT_RUNTIME,
                      "Error in tavi_http_downloader::download(), no answer within %d seconds, "
                      "giving up.",
                      deadline_.limits().head_ms / 1000);
        return 0;
    case REQUEST_TOO_SLOW:
        // The too-slow case falls through to the shared report below.
        break;
    }
    // A server this slow is not helped by asking again.
    final_failure_ = true;
    report_errorf(REPORT_RUNTIME,
                  "Error in tavi_http_downloader::download(), fewer than %d bytes in %d seconds, "
                  "giving up.",
                  deadline_.limits().window_min_bytes, deadline_.limits().window_ms / 1000);
    return 0;
}

void tavi_http_downloader::report_stall() const
{
    report_errorf(REPORT_RUNTIME,
                  "Error in tavi_http_downloader::download(), nothing moved for %d seconds, giving "
                  "up.",
                  stall_limit_ms / 1000);
}

// A file stays open only while an answer is being written. Destruction closes one that an
// interrupted attempt left open.
tavi_http_downloader::~tavi_http_downloader()
{
    if (destination_file)
        fclose(destination_file);
}

// Resets the SSL choice, verify name, proxy and tunnel target, then resolves host into at most
// happy_eyeballs_max_addresses addresses. Returns 1 once at least one is stored. The stored
// addresses and their count change only on success, although port and SSL are already replaced.
int tavi_http_downloader::set_connection(const char *host, int new_port, int ssl)
{
    if (!host) {
        report_error("Error in tavi_http_downloader::set_connection(), NULL host name.",
                     REPORT_MISUSE);
        return 0;
    }
    use_ssl = ssl;
    verify_name[0] = '\0';
    proxy = proxy_server{};
    tunnel_target[0] = '\0';
    port = new_port;
    // Resolving into a local array first means a failed lookup leaves the stored addresses
    // untouched.
    net_address found[happy_eyeballs_max_addresses];
    int count = tavi_tcp_socket::resolve_host_addresses(host, found, happy_eyeballs_max_addresses);
    if (count < 1)
        return 0;
    std::copy(found, found + count, addresses);
    address_count = count;
    return 1;
}

// Picks the proxy the process settings give for this URL, if any, and points the connection at the
// proxy's host and port instead of the server's. With SSL, the verify name is always the server's
// host. Through a proxy, the tunnel target records the server for proxy_open_tunnel().
int tavi_http_downloader::set_connection(const http_url &server)
{
    const proxy_server *through = proxy_for_url(process_proxy_settings(), server);
    if (through && through->unusable) {
        proxy_report_unreachable(*through, nullptr);
        return 0;
    }
    int resolved = through ? set_connection(through->host, through->port, server.use_ssl)
                           : set_connection(server.host, server.port, server.use_ssl);
    // Set after the inner call, because that call cleared verify_name.
    if (server.use_ssl)
        snprintf(verify_name, sizeof verify_name, "%s", server.host);
    if (!through)
        return resolved;
    // The proxy is likewise stored only after the inner call reset it. An unresolved proxy host is
    // reported as that proxy's problem.
    proxy = *through;
    if (server.use_ssl)
        proxy_tunnel_target(server, tunnel_target);
    if (!resolved)
        proxy_report_unreachable(proxy, "its host name does not resolve");
    return resolved;
}

// File-mode entry. It validates the arguments and refuses when a data callback is set, because a
// download delivers either to a file or to the owner. It then records the file name and runs the
// shared download below.
int tavi_http_downloader::download(const char *host, const char *path, const char *destination)
{
    problem = DOWNLOAD_OTHER;
    problem_errno = 0;
    if (!host) {
        report_error("Error in tavi_http_downloader::download(), NULL host.", REPORT_MISUSE);
        return 0;
    }
    if (!path) {
        report_error("Error in tavi_http_downloader::download(), NULL path.", REPORT_MISUSE);
        return 0;
    }
    if (!destination) {
        report_error("Error in tavi_http_downloader::download(), NULL destination file name.",
                     REPORT_MISUSE);
        return 0;
    }
    if (data_callback) {
        report_error("Error in tavi_http_downloader::download(), attempt to do file based "
                     "download after setting data callback.",
                     REPORT_MISUSE);
        return 0;
    }
    destination_file_name.assign(destination);
    return download(host, path);
}

// Shared body of both modes. It takes over any part announced with resume_part(), but only when
// retries are allowed, then loops over attempts. Each attempt succeeds, redirects (host and path
// switch to final_url and the loop repeats), or fails and lets retry_after_failure() decide
// whether to go again.
int tavi_http_downloader::download(const char *host, const char *path)
{
    problem = DOWNLOAD_OTHER;
    problem_errno = 0;
    if (destination_file_name.empty() && !data_callback) {
        report_error("Error in tavi_http_downloader::download(), NULL destination file name and "
                     "NULL download data callback.",
                     REPORT_MISUSE);
        return 0;
    }
    // Without an address set_connection() resolved, the zero address would reach this machine.
    if (address_count < 1) {
        report_error("Error in tavi_http_downloader::download(), no server address set.",
                     REPORT_MISUSE);
        return 0;
    }
    match_ssl_mode();

    retries = 0;
    wire_body_bytes = 0;
    // Retrying, and so resuming, needs max_idle_retries above zero. Without it a failed attempt's
    // file is removed in fail_transfer().
    keep_part_ = max_idle_retries > 0;
    // A part an earlier run left, or none.
    resume_at_ = keep_part_ ? pending_resume_ : 0;
    whole_size_ = pending_size_;
    most_held_ = resume_at_;
    snprintf(validator_, sizeof validator_, "%s", pending_validator_);
    // A resumed part is a file this download will change, so the failure paths treat it as
    // created.
    file_created_ = resume_at_ > 0;
    // The pending values are cleared once taken, so a later download() does not resume the same
    // part again unless resume_part() is called anew.
    pending_resume_ = 0;
    pending_size_ = -1;
    pending_validator_[0] = '\0';
    int idle = 0;
    // Allows one restart from byte 0 per download() call.
    bool started_over = false;
    // Counted across the whole chain, so http_max_redirects limits the chain rather than each hop.
    redirects = 0;
    while (true) {
        if (attempt(host, path)) {
            if (!redirect_status_)
                return 1;
            if (!follow_redirect(host, path))
                break;
            // Host and path now point into the member final_url, which stays valid for the next
            // attempt.
            host = final_url.host_header;
            path = final_url.path;
            continue;
        }
        if (!keep_part_ || !retry_after_failure(&idle, &started_over))
            break;
        retries++;
    }
    // A part is of no use unless a later request can continue it; a body kept whole is left as
    // without retries.
    bool resumable = keep_part_on_failure && resume_at_ > 0 && validator_[0] &&
                     (problem == DOWNLOAD_UNREACHABLE || problem == DOWNLOAD_CONNECTION_LOST);
    // Example: with keep_part_on_failure set, 5000 bytes held under a validator and the connection
    // lost, the file stays. After a refusal, or with no validator, it is unlinked.
    if (keep_part_ && file_created_ && !whole_kept_ && !resumable)
        unlink(destination_file_name.c_str());
    return 0;
}

// Brings the socket's SSL mode in line with use_ssl and verify_name. SSL off gives plain TCP. A
// verify name gives verified SSL, re-enabled only when the socket's name differs. Otherwise
// unverified SSL is used, rebuilt if SSL was off or was verified against some name.
void tavi_http_downloader::match_ssl_mode()
{
    if (!use_ssl) {
        (void)socket.disable_ssl();
    } else if (verify_name[0]) {
        if (strcmp(socket.verify_name, verify_name) != 0)
            (void)socket.enable_verified_ssl(verify_name);
    } else if (!socket.ssl_enabled || socket.verify_name[0]) {
        (void)socket.disable_ssl();
        (void)socket.enable_ssl();
    }
}

// Rebuilds the URL just asked and resolves the Location value against it. It refuses past
// http_max_redirects, on a target that cannot be parsed or resolved, and on a step from https to
// http. Otherwise it points the connection at the new URL. Returns 1 to go on, else 0 with the
// cause noted.
int tavi_http_downloader::follow_redirect(const char *host, const char *path)
{
    char asked[http_url_max_length + 1];
    snprintf(asked, sizeof asked, "%s://%s%s", use_ssl ? "https" : "http", host, path);
    http_url base, next;
    const char *why = "";
    if (redirects >= http_max_redirects) {
        report_errorf(REPORT_RUNTIME,
                      "Error in tavi_http_downloader::download(), '%s' redirects (%d) once more "
                      "after %d redirects, giving up.",
                      asked, redirect_status_, redirects);
        return note_problem(DOWNLOAD_REFUSED);
    }
    if (!http_url_parse(asked, &base, &why) || !http_url_resolve(base, location_, &next, &why)) {
        report_errorf(REPORT_RUNTIME,
                      "Error in tavi_http_downloader::download(), the redirect (%d) from '%s' to "
                      "'%s' cannot be followed: %s.",
                      redirect_status_, asked, location_, why);
        return note_problem(DOWNLOAD_REFUSED);
    }
    if (base.use_ssl && !next.use_ssl) {
        report_errorf(REPORT_RUNTIME,
                      "Error in tavi_http_downloader::download(), refusing the redirect (%d) from "
                      "'%s' to '%s': it leaves HTTPS.",
                      redirect_status_, asked, next.text);
        return note_problem(DOWNLOAD_REFUSED);
    }
    log_at(1, "Redirected (%d) from '%s' to '%s'.\n", redirect_status_, asked, next.text);
    redirects++;
    // final_url is a member so the host_header and path that download() takes from it outlive this
    // call.
    final_url = next;
    if (!set_connection(final_url)) {
        report_errorf(REPORT_CONNECTION,
                      "Error in tavi_http_downloader::download(), no address for '%s'.",
                      final_url.host);
        return note_problem(DOWNLOAD_UNREACHABLE);
    }
    // The new URL may change scheme or host, so the SSL mode and verify name are matched again
    // before the next connect.
    match_ssl_mode();
    return 1;
}

// Announces a part an earlier run left: the bytes held, its validator and the whole size. Invalid
// input leaves nothing pending, so the next download() starts at byte 0. That covers nothing held,
// a part as big as the whole, or a validator that is missing, empty or too long. Example:
// resume_part(4096, v, 10000) makes the next request ask from byte 4096.
void tavi_http_downloader::resume_part(int bytes, const char *validator, int size)
{
    pending_resume_ = 0;
    pending_size_ = -1;
    pending_validator_[0] = '\0';
    if (bytes <= 0 || bytes >= size || !validator || !*validator ||
        strlen(validator) >= sizeof pending_validator_)
        return;
    pending_resume_ = bytes;
    pending_size_ = size;
    snprintf(pending_validator_, sizeof pending_validator_, "%s", validator);
}

// Decides after a failed attempt whether to try again. Final failures never retry, and only an
// unreachable server, a lost connection or a refused continuation qualify. A refused continuation
// restarts from byte 0 once. An attempt that grew the file past any before resets the idle count
// and retries at once. Otherwise it waits with backoff until max_idle_retries waits are spent.
bool tavi_http_downloader::retry_after_failure(int *idle, bool *started_over)
{
    if (final_failure_ ||
        (problem != DOWNLOAD_UNREACHABLE && problem != DOWNLOAD_CONNECTION_LOST && !start_over_))
        return false;
    if (start_over_) {
        // The server cannot continue the part it sent: once more from the start.
        if (*started_over)
            return false;
        *started_over = true;
        resume_at_ = 0;
    } else if (received_bytes > most_held_) {
        // Progress is the file growing past what any attempt held: a server that breaks at the
        // same place every time, starting over, makes none.
        most_held_ = received_bytes;
        *idle = 0;
    } else {
        if (*idle >= max_idle_retries)
            return false;
        // The wait doubles with each idle retry, plus up to a tenth more as jitter. Example: with
        // retry_first_wait_ms at 1000 the waits are 1000, 2000, 4000 ms, each plus 0..100, 0..200,
        // 0..400.
        int wait = retry_first_wait_ms << *idle;
        // A linear congruential step mixed with the clock; bits above the lowest eight pick the
        // jitter.
        jitter_state_ = jitter_state_ * 1103515245u + 12345u + unsigned(clock());
        wait += int((jitter_state_ >> 8) % unsigned(wait / 10 + 1));
        ++*idle;
        retry_sleep(wait);
    }
    // Without a validator no request can make sure the rest belongs to the same file.
    if (!validator_[0])
        resume_at_ = 0;
    report_errorf(REPORT_RUNTIME,
                  "Warning in tavi_http_downloader::download(), trying again from byte %d.",
                  resume_at_);
    return true;
}

// One request and its answer. It resets per-attempt flags and starts the deadline, then connects
// within the shorter of connect_timeout_ms and the deadline. It builds the extra header lines,
// runs the processor through send and receive, and closes socket and file. Returns 1 only when the
// answer completed or redirected and the file closed cleanly.
int tavi_http_downloader::attempt(const char *host, const char *path)
{
    problem = DOWNLOAD_NO_PROBLEM;
    problem_errno = 0;
    response_complete_ = false;
    start_over_ = false;
    final_failure_ = false;
    whole_kept_ = false;
    part_opened_ = false;
    redirect_status_ = 0;
    // The counts describe this download's answer alone, from before it begins.
    received_bytes = 0;
    total_bytes = -1;
    deadline_.start(clock(), limits);
    int connect_ms = int(std::min<int64_t>(connect_timeout_ms, deadline_.ms_left(clock())));
    if (!connect_to_server(connect_ms)) {
        report_error("Error in tavi_http_downloader::download(), connect failed.",
                     REPORT_CONNECTION);
        note_problem(DOWNLOAD_UNREACHABLE);
        // A half-made SSL connection keeps its descriptor: give it back now, not at destruction.
        socket.close();
        return 0;
    }

    int result = 0;
    char file_buffer[file_buffer_size];
    // Points at this stack buffer only for the attempt and is cleared before returning, so no
    // later setvbuf() receives a dead frame.
    file_buffer_ = file_buffer;
    char range[64 + validator_size + proxy_authorization_size];
    range[0] = '\0';
    // Example: resume_at_ 5000 with validator v sends "Range: bytes=5000-" and "If-Range: v". A
    // server whose file no longer matches v answers 200 with the whole body, which continue_part()
    // accepts.
    if (resume_at_ > 0)
        snprintf(range, sizeof range, "Range: bytes=%d-\r\nIf-Range: %s\r\n", resume_at_,
                 validator_);
    // Through a proxy without a tunnel the request names the whole URL, and carries the proxy's
    // credentials.
    bool forwarded = proxy.variable && !use_ssl;
    // Owns the forwarded URL text. path and forwarded_url_ point into it, which is why
    // forwarded_url_ is cleared before returning.
    fixed_string whole_url;
    if (forwarded) {
        whole_url.append_format("http://%s%s", host, path && *path ? path : "/");
        path = whole_url.c_str();
        forwarded_url_ = path;
        if (proxy.authorization[0])
            snprintf(range + strlen(range), sizeof range - strlen(range),
                     "Proxy-Authorization: %s\r\n", proxy.authorization);
    }
    {
        // Lives only in this block. Its callbacks reach this object through user_data.
        tavi_http_data_processor_oline processor;
        processor.user_data = this;
        processor.message_received_callback = callback_message_received;
        processor.content_data_received_callback = callback_content_data_received;
        processor.message_complete_callback = callback_message_complete;
        processor.content_body_get_tx_data_callback = callback_content_body_get_tx_data;
        processor.close_callback = callback_close;
        processor.send_close = 1;
        processor.user_agent = user_agent;
        processor.extra_request_lines = range;
        if (!processor.start_http_GET(host, path))
            report_error("Error in tavi_http_downloader::download(), unable to start HTTP GET?",
                         REPORT_RUNTIME);
        else if (!send_request(processor))
            note_problem(DOWNLOAD_CONNECTION_LOST);
        else
            result = receive_response(processor);
    }
    // A redirect or the close callback may already have closed it.
    if (socket.state != TCP_STATE_UNCONNECTED)
        socket.close();
    // Normally closed with the complete answer; after a failure, closed here.
    if (destination_file && !close_destination_file())
        result = 0;
    file_buffer_ = nullptr;
    forwarded_url_ = nullptr;
    // note_problem() keeps only the first cause, so DOWNLOAD_OTHER applies only when nothing more
    // specific was noted.
    if (result)
        problem = DOWNLOAD_NO_PROBLEM;
    else
        note_problem(DOWNLOAD_OTHER);
    // What is in the file now is what the next attempt continues.
    if (!result && keep_part_ && part_opened_)
        resume_at_ = received_bytes;
    return result;
}

// Connects to one of the resolved addresses within timeout_ms. For HTTPS through a proxy it
// connects plain, opens the tunnel, then starts verified TLS. Each later step gets the time the
// earlier ones left, at least 1 ms. Example: a 10000 ms limit and a 3000 ms connect give the
// tunnel 7000; if the tunnel takes 6500, TLS gets 500.
int tavi_http_downloader::connect_to_server(int timeout_ms)
{
    bool tunnel = proxy.variable && use_ssl;
    // The proxy is reached in plain TCP; TLS with the server follows inside the tunnel.
    if (tunnel)
        (void)socket.disable_ssl();
    int64_t started = monotonic_ms();
    if (happy_eyeballs_connect(socket, addresses, address_count, port, timeout_ms) <= 0) {
        // Only a failure that left the socket unconnected is reported as the proxy being
        // unreachable.
        if (proxy.variable && socket.state == TCP_STATE_UNCONNECTED)
            proxy_report_unreachable(proxy, net_error_text(socket.last_write_error));
        return 0;
    }
    if (!tunnel)
        return 1;
    // The tunnel and the handshake through it have what the connect left of its time.
    int left = std::max(1, timeout_ms - int(monotonic_ms() - started));
    if (!proxy_open_tunnel(socket, proxy, tunnel_target, user_agent, left))
        return 0;
    left = std::max(1, timeout_ms - int(monotonic_ms() - started));
    return socket.start_verified_ssl(verify_name, left) > 0;
}

// Pulls request bytes from the processor in block_size pieces and writes each fully. A write of
// zero bytes is tolerated until stall_limit_ms passes with nothing moved, and every round is
// checked against the deadline. Returns 1 once the processor has nothing more or the socket is no
// longer connected.
int tavi_http_downloader::send_request(tavi_http_data_processor_oline &processor)
{
    char buffer[block_size];
    long long last_moved = clock();
    while (socket.get_state() == TCP_STATE_CONNECTED) {
        int length = processor.read_output(buffer, block_size);
        if (length == 0)
            break;
        if (length < 0) {
            report_error("Error in tavi_http_downloader::download(), no request to send.",
                         REPORT_RUNTIME);
            return 0;
        }
        int sent = 0;
        while (sent < length) {
            int written = socket.blocking_write(buffer + sent, length - sent, wait_ms(last_moved));
            if (written < 0) {
                report_error("Error in tavi_http_downloader::download(), blocking write failed.",
                             REPORT_RUNTIME);
                return 0;
            }
            if (written > 0) {
                sent += written;
                last_moved = clock();
            } else if (clock() - last_moved >= stall_limit_ms) {
                report_stall();
                return 0;
            }
            if (!within_deadline())
                return 0;
        }
    }
    return 1;
}

// With a rate limit, each read takes about a tenth of a second's allowance, at least 1024 bytes
// and at most read_size. The rate used is never below download_rate_floor. Example: a 50000
// bytes/s limit above the floor gives 5000-byte reads.
int tavi_http_downloader::paced_read_size()
{
    if (rate_limit_bytes_per_s <= 0)
        return read_size;
    int rate = std::max(rate_limit_bytes_per_s, int(download_rate_floor));
    return std::clamp(rate / 10, 1024, int(read_size));
}

// Token bucket holding at most a tenth of a second's bytes. Tokens refill at the rate per elapsed
// ms, the read's bytes are taken out, and any debt is slept off. Example at 50000 bytes/s:
// capacity is 5000. A 5000-byte read on a full bucket leaves 0 and no sleep. A second at once
// leaves -5000, so it sleeps 100 ms and the bucket is back at 0.
void tavi_http_downloader::pace(int count)
{
    if (rate_limit_bytes_per_s <= 0)
        return;
    double rate = std::max(rate_limit_bytes_per_s, int(download_rate_floor));
    double capacity = rate / 10;
    int64_t now = clock();
    pace_tokens_ = std::min(capacity, pace_tokens_ + double(now - pace_refilled_) * rate / 1000);
    pace_refilled_ = now;
    pace_tokens_ -= count;
    if (pace_tokens_ >= 0)
        return;
    // In debt: wait until the bucket has filled up to zero again.
    int wait = int(-pace_tokens_ * 1000 / rate + 0.999);
    pace_sleep(wait);
    pace_tokens_ += double(wait) * rate / 1000;
    pace_refilled_ += wait;
}

// Reads until the answer is complete or fails. Each round checks for a closed socket and the
// deadline, reads at the paced size within wait_ms(), and feeds the bytes to the processor in
// block_size slices. A read of 0 is a quiet spell, failing only past stall_limit_ms; a negative
// read goes to connection_ended().
int tavi_http_downloader::receive_response(tavi_http_data_processor_oline &processor)
{
    char buffer[read_size];
    long long last_moved = clock();
    // A full bucket at the start of every answer: a tenth of a second's worth.
    pace_tokens_ = std::max(rate_limit_bytes_per_s, int(download_rate_floor)) / 10.0;
    // Bucket state is reset at every answer, so a retry does not inherit an earlier debt.
    pace_refilled_ = clock();
    while (true) {
        // The close callback ends the connection as soon as the answer is complete.
        if (socket.get_state() == TCP_STATE_UNCONNECTED)
            return response_complete_ || redirect_status_ ? 1 : fail_transfer(closed_early);
        // Judged before each read, so a server that trickles is cut however often bytes come.
        if (!within_deadline())
            return fail_transfer(nullptr);
        int count = socket.blocking_read(buffer, paced_read_size(), wait_ms(last_moved));
        if (count == 0) {
            if (clock() - last_moved < stall_limit_ms)
                continue;
            report_stall();
            return fail_transfer(nullptr);
        }
        if (count < 0)
            return connection_ended(processor);
        pace(count);
        last_moved = clock();
        // Counts bytes toward the deadline's minimum-bytes-per-window check.
        deadline_.received(count);
        for (int at = 0; at < count; at += block_size) {
            int processed =
                processor.process_all_data(buffer + at, std::min(block_size, count - at));
            if (processed < 0) {
                report_error("Error in tavi_http_downloader::download(), http data fetch failed.",
                             REPORT_RUNTIME);
                // A handler that refused the answer has said why; else the answer was malformed.
                return note_problem(DOWNLOAD_REFUSED);
            }
            if (processed == 0)
                return response_complete_ || redirect_status_ ? 1 : 0;
            // The answer is complete and the connection closed: what follows is not ours.
            if (socket.state == TCP_STATE_UNCONNECTED)
                break;
        }
    }
}

// Keeps the first cause of a failure, so a later, more general note never overwrites it. Always
// returns 0, so callers can return its result as their failure.
int tavi_http_downloader::note_problem(download_problem cause, int error)
{
    if (problem == DOWNLOAD_NO_PROBLEM) {
        problem = cause;
        problem_errno = error;
    }
    return 0;
}

// Handles a failed read. With no socket error the server closed in order: the processor is told
// input ended, which completes a body delimited by the close. With an error, the outcome depends
// on whether every announced byte arrived. That is never the case when total_bytes is negative,
// since received_bytes is not.
int tavi_http_downloader::connection_ended(tavi_http_data_processor_oline &processor)
{
    if (socket.last_read_error == 0) {
        // The server ended the connection in order. That is the end of a body that has neither
        // a length nor chunks; any other answer not yet complete is cut short.
        if (!response_complete_)
            (void)processor.end_of_input();
        return response_complete_ ? 1 : fail_transfer(closed_early);
    }
    bool all = received_bytes == total_bytes;
    if (data_callback) {
        // With every byte handed to the owner, a retry would only deliver them again, so the
        // failure is final. A short delivery may still retry.
        final_failure_ = all;
        report_error(all ? "Error in tavi_http_downloader::download(), blocking read failed but "
                           "all data received."
                         : "Error in tavi_http_downloader::download(), blocking read failed, not "
                           "all bytes read.",
                     REPORT_RUNTIME);
        return note_problem(DOWNLOAD_CONNECTION_LOST);
    }
    if (all) {
        // The file holds the whole body: whole_kept_ stops download() from unlinking it, and
        // final_failure_ stops retries.
        final_failure_ = true;
        whole_kept_ = true;
        report_error("Error in tavi_http_downloader::download(), blocking read failed but file "
                     "seems ok.  Keeping file.",
                     REPORT_RUNTIME);
        return note_problem(DOWNLOAD_CONNECTION_LOST);
    }
    return fail_transfer("Error in tavi_http_downloader::download(), blocking read failed, "
                         "unknown file state.  Deleting file.");
}

// Reports a broken transfer, records a lost connection and deals with the file. With retries on,
// the file is only closed so a later attempt can continue it; a failing close makes the failure
// final. Without retries the file is closed and removed. In callback mode no file is touched.
int tavi_http_downloader::fail_transfer(const char *report)
{
    if (report)
        report_error(report, REPORT_RUNTIME);
    // Every caller is a transfer that broke, went quiet or ended early.
    note_problem(DOWNLOAD_CONNECTION_LOST);
    // Only a file this download created or truncated is removed: a failure before the answer
    // began leaves whatever was at that name alone.
    if (!data_callback && file_created_ && keep_part_) {
        if (destination_file && !close_destination_file())
            final_failure_ = true;
    } else if (!data_callback && file_created_) {
        if (destination_file) {
            fclose(destination_file);
            destination_file = nullptr;
        }
        unlink(destination_file_name.c_str());
        file_created_ = false;
    }
    return 0;
}

// Compares the announced length with expect_body_size, passing when either is unknown (negative).
// Example: expecting 1000 while the answer announces 1200 is refused before any byte is written.
int tavi_http_downloader::announced_size_expected()
{
    if (expect_body_size < 0 || total_bytes < 0 || total_bytes == expect_body_size)
        return 1;
    report_errorf(REPORT_RUNTIME,
                  "Error in tavi_http_downloader::callback_message_received(), the answer "
                  "announces %d bytes where %d were expected.  Aborting download.",
                  total_bytes, expect_body_size);
    return note_problem(DOWNLOAD_REFUSED);
}

// Starts a whole answer. Any status but 200 is refused. The digest restarts whenever earlier bytes
// reached this download or an earlier run held a part. In callback mode the owner is likewise
// asked to drop what it took. In file mode the file is created or truncated.
int tavi_http_downloader::open_destination_file(int status)
{
    if (status != 200 && data_callback) {
        report_error("Warning in tavi_http_downloader::callback_message_received(), download "
                     "failed in callback mode.",
                     REPORT_RUNTIME);
        return note_problem(DOWNLOAD_REFUSED);
    }
    if (status != 200) {
        report_errorf(REPORT_RUNTIME,
                      "Warning in tavi_http_downloader::callback_message_received(), download "
                      "failed for file '%s'.  Aborting download.",
                      destination_file_name.c_str());
        return note_problem(DOWNLOAD_REFUSED);
    }
    // A whole body after bytes of an earlier attempt (or run) went into the digest: it starts
    // afresh.
    if (body_digest && (wire_body_bytes > 0 || most_held_ > 0) && !body_digest->restart()) {
        report_error("Error in tavi_http_downloader::callback_message_received(), unable to "
                     "restart the digest.  Bailing.",
                     REPORT_RUNTIME);
        final_failure_ = true;
        return note_problem(DOWNLOAD_OTHER);
    }
    if (data_callback) {
        // The owner took bytes of an earlier answer: they go before this one's first byte.
        if ((wire_body_bytes > 0 || most_held_ > 0) &&
            (!restart_callback || !restart_callback(callback_data))) {
            report_error("Error in tavi_http_downloader::callback_message_received(), the "
                         "answer starts over and the data taken cannot.  Bailing.",
                         REPORT_RUNTIME);
            final_failure_ = true;
            return note_problem(DOWNLOAD_REFUSED);
        }
        part_opened_ = true;
        return 1;
    }
    // Close-on-exec: a program this process becomes has no use for the half-written file.
    destination_file = fopen(destination_file_name.c_str(), "wbe");
    if (!destination_file) {
        int error = errno;
        report_errorf(REPORT_RUNTIME,
                      "Warning in tavi_http_downloader::callback_message_received(), unable to "
                      "open output file '%s'.  Aborting download.",
                      destination_file_name.c_str());
        return note_problem(DOWNLOAD_WRITE_FAILED, error);
    }
    // Gives the file the attempt's stack buffer, so writes mostly reach disk at
    // close_destination_file().
    if (file_buffer_)
        setvbuf(destination_file, file_buffer_, _IOFBF, file_buffer_size);
    // Tells the failure paths that this name now holds this download's bytes and may be removed.
    file_created_ = true;
    part_opened_ = true;
    return 1;
}

// Checks the answer to a resumed request. A 200 means the server sent the whole body, which is
// written from scratch. A 206 must state exactly the missing range of the same whole size.
// Example: resume_at_ 5000 of 12000 fits only "bytes 5000-11999/12000", with no length or a length
// of 7000.
int tavi_http_downloader::continue_part(tavi_http_data_processor_oline *processor)
{
    int status = processor->status_code();
    if (status == 200)
        return open_destination_file(status);
    // Read as long long, so stated values are compared as given rather than cut to int.
    long long first = -1, last = -1, size = -1;
    int used = 0;
    const char *range = processor->content_range();
    bool fits = status == 206 &&
                sscanf(range, "bytes %lld-%lld/%lld%n", &first, &last, &size, &used) == 3 &&
                range[used] == '\0' && first == resume_at_ && size == whole_size_ &&
                last == size - 1 &&
                (processor->content_length() < 0 || processor->content_length() == size - first);
    // Other statuses go to open_destination_file(), which refuses them. A 416 never fits, since
    // fits requires 206, so it always starts over.
    if (status != 206 && status != 416)
        return open_destination_file(status);
    if (!fits) {
        report_errorf(REPORT_RUNTIME,
                      "Warning in tavi_http_downloader::callback_message_received(), the answer "
                      "(%d, range '%s') does not continue the %d bytes of '%s'.  Starting over.",
                      status, range, resume_at_, destination_file_name.c_str());
        start_over_ = true;
        return note_problem(DOWNLOAD_REFUSED);
    }
    // The part on disk is exactly resume_at_ bytes: whatever else is there goes. (In
    // data-callback mode the owner holds the part: the rest simply follows it.)
    if (!data_callback && (truncate(destination_file_name.c_str(), off_t(resume_at_)) != 0 ||
                           !(destination_file = fopen(destination_file_name.c_str(), "abe")))) {
        int error = errno;
        report_errorf(REPORT_RUNTIME,
                      "Warning in tavi_http_downloader::callback_message_received(), unable to "
                      "open output file '%s'.  Aborting download.",
                      destination_file_name.c_str());
        final_failure_ = true;
        return note_problem(DOWNLOAD_WRITE_FAILED, error);
    }
    if (file_buffer_ && destination_file)
        setvbuf(destination_file, file_buffer_, _IOFBF, file_buffer_size);
    // Counts continue from the part, so progress, the overflow check and the next resume point all
    // cover the whole file.
    received_bytes = resume_at_;
    total_bytes = whole_size_;
    part_opened_ = true;
    return 1;
}

// Closing flushes the buffered bytes. errno is saved right after fclose(), and a failure is
// recorded as a final write failure.
int tavi_http_downloader::close_destination_file()
{
    // Buffered bytes reach the file only now: a full disk can show here first.
    int closed = fclose(destination_file) == 0;
    int error = errno;
    destination_file = nullptr;
    if (!closed) {
        note_problem(DOWNLOAD_WRITE_FAILED, error);
        final_failure_ = true;
    }
    if (!closed)
        report_error("Warning in tavi_http_downloader::callback_message_complete(), unable to "
                     "write all data to disk.  Bailing.",
                     REPORT_RUNTIME);
    return closed;
}

// Runs when the status line and headers arrive. It resets the counts to this answer, stops at a
// followed redirect, checks the announced size and reports statuses that likely come from a
// forwarding proxy. It then picks how the body is taken: a fresh whole answer when retries are on,
// a continuation when a part is held, else a plain open.
int tavi_http_downloader::callback_message_received(tavi_http_data_processor_oline *processor,
                                                    void *self)
{
    tavi_http_downloader *d = owner(self);
    d->deadline_.head_received();
    d->received_bytes = 0;
    // The announced length; continue_part() replaces it with the whole size.
    d->total_bytes = processor->content_length();
    int status = processor->status_code();
    if (follow_redirects && is_redirect(status) && processor->location()[0]) {
        // Its body is of no use: the connection ends here, and the next request goes where
        // it points.
        d->redirect_status_ = status;
        snprintf(d->location_, sizeof d->location_, "%s", processor->location());
        // Closing here makes receive_response() see an unconnected socket and return 1 with
        // redirect_status_ set.
        d->socket.close();
        return 1;
    }
    if (status == 200 && !d->announced_size_expected())
        return 0;
    // Through a proxy these are most likely its own (an update site asks for no credentials):
    // say so, naming it.
    bool from_proxy = status == 407 || (status == 401 && d->proxy.authorization[0]) ||
                      (status >= 500 && status <= 599);
    if (d->proxy.variable && !d->use_ssl && from_proxy) {
        fixed_string what;
        what.append_format("the request for '%s'", d->forwarded_url_);
        proxy_report_refusal(d->proxy, what.c_str(), status);
    }
    if (!d->data_callback && d->destination_file_name.empty()) {
        report_error("Error in tavi_http_downloader::callback_message_received(), NULL "
                     "destination file name and NULL download data callback.",
                     REPORT_MISUSE);
        return 0;
    }
    // With retries on, any 200 is a whole new answer, even after a Range request, so the resume
    // point drops to 0.
    if (d->keep_part_ && status == 200) {
        // The answer a later attempt may continue: its size and its validator.
        d->resume_at_ = 0;
        d->whole_size_ = d->total_bytes;
        // An ETag is preferred, with Last-Modified as the fallback. If both are empty the
        // validator is empty, and retry_after_failure() then restarts from byte 0.
        const char *validator =
            processor->etag()[0] ? processor->etag() : processor->last_modified();
        snprintf(d->validator_, sizeof d->validator_, "%s", validator);
        // Told once the file holds nothing of another answer.
        int opened = d->open_destination_file(status);
        if (opened && d->answer_callback)
            d->answer_callback(d->callback_data, d->validator_, d->whole_size_);
        return opened;
    }
    if (d->resume_at_ > 0)
        return d->continue_part(processor);
    return d->open_destination_file(status);
}

// Delivers a slice of body. A redirect's body is ignored. The slice is checked against int
// overflow and expect_body_size and fed to the digest, then handed to the owner or written to the
// file, with progress reported. Returning 0 stops the processor.
int tavi_http_downloader::callback_content_data_received(tavi_http_data_processor_oline *,
                                                         void *self, const char *bytes, int count)
{
    tavi_http_downloader *d = owner(self);
    if (d->redirect_status_)
        return 1;
    if (count <= 0)
        return 0;
    if (count > INT_MAX - d->received_bytes) {
        report_error("Error in tavi_http_downloader::callback_content_data_received(), body of "
                     "2 GiB or more.  Bailing.",
                     REPORT_RUNTIME);
        return 0;
    }
    if (d->expect_body_size >= 0 && count > d->expect_body_size - d->received_bytes) {
        report_errorf(REPORT_RUNTIME,
                      "Error in tavi_http_downloader::callback_content_data_received(), body "
                      "longer than the %d bytes expected.  Aborting download.",
                      d->expect_body_size);
        return d->note_problem(DOWNLOAD_REFUSED);
    }
    if (d->body_digest && !d->body_digest->update(bytes, size_t(count))) {
        report_error("Error in tavi_http_downloader::callback_content_data_received(), unable to "
                     "digest the data.  Bailing.",
                     REPORT_RUNTIME);
        return 0;
    }
    d->wire_body_bytes += count;
    // Only an answer starting at byte 0 gets this first report of 0 bytes; a continuation already
    // starts at resume_at_.
    if (d->received_bytes == 0 && d->progress_callback)
        d->progress_callback(d->callback_data, 0, d->total_bytes);
    if (d->data_callback) {
        int result = d->data_callback(d->callback_data, bytes, count);
        if (!result)
            d->note_problem(DOWNLOAD_OTHER);
        // A 0 from the owner still counts these bytes as received before the failure goes back to
        // the processor.
        d->received_bytes += count;
        if (d->progress_callback)
            d->progress_callback(d->callback_data, d->received_bytes, d->total_bytes);
        return result;
    }
    if (!d->destination_file) {
        report_error("Warning in tavi_http_downloader::callback_content_data_received(), attempt "
                     "to download data via callback, only no callback set.",
                     REPORT_RUNTIME);
        return 0;
    }
    if (fwrite(bytes, 1, size_t(count), d->destination_file) < size_t(count)) {
        d->note_problem(DOWNLOAD_WRITE_FAILED, errno);
        report_error("Warning in tavi_http_downloader::callback_content_data_received(), unable "
                     "to write all data to disk.  Bailing.",
                     REPORT_RUNTIME);
        return 0;
    }
    d->received_bytes += count;
    if (d->progress_callback)
        d->progress_callback(d->callback_data, d->received_bytes, d->total_bytes);
    return 1;
}

// The file is closed, and so flushed, before the answer counts as complete, so a disk error fails
// the attempt.
int tavi_http_downloader::callback_message_complete(tavi_http_data_processor_oline *, void *self)
{
    tavi_http_downloader *d = owner(self);
    if (d->destination_file && !d->close_destination_file())
        return 0;
    d->response_complete_ = true;
    return 1;
}

// A GET has no request body; a call is reported as misuse and -1 goes back to the processor.
int tavi_http_downloader::callback_content_body_get_tx_data(tavi_http_data_processor_oline *,
                                                            void *, char *, int)
{
    report_error("Error in tavi_http_downloader::callback_content_body_get_tx_data(), this "
                 "callback should never be invoked.",
                 REPORT_MISUSE);
    return -1;
}

void tavi_http_downloader::callback_close(tavi_http_data_processor_oline *, void *self)
{
    // After this, receive_response() sees the unconnected socket and finishes.
    owner(self)->socket.close();
}
