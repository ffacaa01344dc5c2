// Host name lookups that end by a deadline. The system resolver waits for a DNS server that
// never answers through all its tries (10 s and more with the usual settings); here the lookup
// runs on a thread of its own and the caller stops waiting when its time is up.
#pragma once

#include <netdb.h>

// The longest a lookup of the downloader's may take.
constexpr int name_lookup_timeout_ms = 5000;

// getaddrinfo(host, nullptr, hints) through socket_calls.getaddrinfo, waiting at most
// `timeout_ms`. Returns getaddrinfo's result: 0 with *result set (free it with freeaddrinfo), or
// its error code with *result null; EAI_AGAIN when the time ran out, the lookup then left to end
// on its thread, which frees whatever it finds. When no thread can be started (reported by
// tavi_thread_create) the lookup runs on the calling thread, without a deadline.
int lookup_host(const char *host, const addrinfo *hints, addrinfo **result, int timeout_ms);
