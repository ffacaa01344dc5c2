// Cookie records, and the HTTP processor's two cookie lists: storing, finding, removing, parsing
// received "Cookie:" values and writing "Set-Cookie:" lines.
#include "net/http_cookie.h"

#include "net/http_data_processor.h"
#include "support/debug_log.h"
#include "support/string_util.h"

#include <cstring>
#include <new>

namespace {

// Stores `text` in `field` of `size` bytes; see the setters' contract.
int set_field(char *field, int size, const char *text, const char *operation)
{
    if (!text) {
        field[0] = 0;
        return 1;
    }
    size_t length = strlen(text);
    if (length >= size_t(size)) {
        report_errorf(REPORT_RUNTIME,
                      "Error in tavi_http_cookie::%s() - incoming string '%s' too long.", operation,
                      text);
        return 0;
    }
    memcpy(field, text, length + 1);
    return 1;
}

tavi_http_cookie *find_cookie(tavi_http_cookie *list, const char *key)
{
    for (tavi_http_cookie *cookie = list; cookie; cookie = cookie->next)
        if (first_word_equal(cookie->key, key))
            return cookie;
    return nullptr;
}

} // namespace

int tavi_http_cookie::set_key(const char *text)
{
    return set_field(key, http_cookie_key_size, text, "set_key");
}

int tavi_http_cookie::set_domain(const char *text)
{
    return set_field(domain, http_cookie_domain_size, text, "set_domain");
}

int tavi_http_cookie::set_value(const char *text)
{
    return set_field(value, http_cookie_value_size, text, "set_value");
}

void free_cookie_list(tavi_http_cookie *first)
{
    while (first) {
        tavi_http_cookie *next = first->next;
        first->key[0] = first->domain[0] = first->value[0] = 0;
        delete first;
        first = next;
    }
}

// ---- the processor's lists ---------------------------------------------------------------------

int tavi_http_data_processor_oline::set_cookie_prefix(const char *prefix)
{
    return set_field(cookie_prefix_, http_cookie_prefix_size, prefix, "set_cookie_prefix");
}

void tavi_http_data_processor_oline::store_cookie(tavi_http_cookie **list, const char *key,
                                                  const char *value, const char *domain,
                                                  int max_age, int secure)
{
    tavi_http_cookie *cookie = find_cookie(*list, key);
    if (!cookie) {
        cookie = new (std::nothrow) tavi_http_cookie;
        if (!cookie) {
            report_error("Error in tavi_http_data_processor_oline::store_cookie(), out of memory.",
                         REPORT_RESOURCE);
            return;
        }
        cookie->next = *list;
        *list = cookie;
        cookie->set_key(key);
    }
    cookie->set_value(value);
    cookie->set_domain(domain);
    cookie->max_age = max_age;
    cookie->secure = secure;
}

void tavi_http_data_processor_oline::add_outgoing_cookie(const char *key, const char *value,
                                                         const char *domain, int max_age,
                                                         int secure)
{
    store_cookie(&outgoing_cookies_, key, value, domain, max_age, secure);
}

void tavi_http_data_processor_oline::expire_outgoing_cookie(const char *key, const char *domain)
{
    store_cookie(&outgoing_cookies_, key, nullptr, domain, 0, 0);
}

void tavi_http_data_processor_oline::add_received_cookie(const char *key, const char *value)
{
    store_cookie(&received_cookies_, key, value, nullptr, 0, 0);
}

const char *tavi_http_data_processor_oline::find_received_cookie(const char *key) const
{
    tavi_http_cookie *cookie = find_cookie(received_cookies_, key);
    return cookie ? cookie->value : nullptr;
}

const char *tavi_http_data_processor_oline::find_outgoing_cookie(const char *key) const
{
    tavi_http_cookie *cookie = find_cookie(outgoing_cookies_, key);
    return cookie ? cookie->value : nullptr;
}

void tavi_http_data_processor_oline::remove_received_cookie(const char *key)
{
    for (tavi_http_cookie **link = &received_cookies_; *link; link = &(*link)->next) {
        if (first_word_equal((*link)->key, key)) {
            tavi_http_cookie *gone = *link;
            *link = gone->next;
            gone->next = nullptr;
            free_cookie_list(gone);
            return;
        }
    }
}

int tavi_http_data_processor_oline::parse_cookie_header(const char *text)
{
    if (!text || !*text)
        return 0;
    int stored = 0;
    fixed_string name, value;
    const char *p = text;
    while (true) {
        name.clear();
        value.clear();
        bool in_value = false;
        for (; *p && *p != ' ' && *p != ';'; p++) {
            if (!in_value && *p == '=')
                in_value = true;
            else
                (in_value ? value : name).append(*p);
        }
        // The prefix is taken off by the length that matched, which never runs past the name.
        int matched = cookie_prefix_[0] ? first_word_prefix(cookie_prefix_, name.c_str()) : 0;
        if (!cookie_prefix_[0] || matched > 0) {
            add_received_cookie(name.c_str() + matched, value.c_str());
            stored++;
        }
        while (*p == ' ' || *p == ';')
            p++;
        if (!*p)
            return stored;
    }
}

void tavi_http_data_processor_oline::add_cookie_lines(fixed_string &head) const
{
    for (const tavi_http_cookie *cookie = outgoing_cookies_; cookie; cookie = cookie->next) {
        fixed_string line("Set-Cookie: ");
        line.append(cookie_prefix_);
        line.append(cookie->key);
        line.append("=");
        line.append(cookie->value);
        line.append("; Domain=");
        line.append(cookie->domain);
        line.append("; Path=/; Max-Age=");
        line.append_int(cookie->max_age);
        line.append("; HttpOnly");
        if (cookie->secure)
            line.append("; Secure");
        line.append("\r\n");
        head.append(line.c_str());
    }
}
