// One cookie of an HTTP processor's received or outgoing list (the lists themselves are kept and
// written by tavi_http_data_processor_oline).
#pragma once

// Field sizes, terminator included: a key or domain holds at most 63 characters, a value 255.
constexpr int http_cookie_key_size = 64;
constexpr int http_cookie_domain_size = 64;
constexpr int http_cookie_value_size = 256;

// A heap record in a singly linked list, newest first. A key occurs at most once per list,
// compared by its first word without regard to case.
struct tavi_http_cookie {
    tavi_http_cookie *next = nullptr;
    int secure = 0;  // the Secure attribute
    int max_age = 0; // the Max-Age attribute, seconds
    char key[http_cookie_key_size] = {};
    char domain[http_cookie_domain_size] = {};
    char value[http_cookie_value_size] = {};

    // Each setter stores the text and returns 1; null empties the field and returns 1. A text
    // that does not fit (63, 63 and 255 characters at most) is reported (REPORT_RUNTIME),
    // leaves the field as it was and returns 0.
    int set_key(const char *text);
    int set_domain(const char *text);
    int set_value(const char *text);
};

// Frees every record of the list from `first` on, emptying each one's texts first.
void free_cookie_list(tavi_http_cookie *first);
