// Cookie records and the HTTP processor's cookie lists: setters and their limits, storing and
// updating, received "Cookie:" values with and without a prefix, finding and removing.
#include "net/http_data_processor.h"

#include "tests/common/http_recorder.h"
#include "tests/common/log_capture.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using processor = tavi_http_data_processor_oline;

// The received list as "key=value" texts, newest first.
std::vector<std::string> received(const processor &p)
{
    std::vector<std::string> list;
    for (const tavi_http_cookie *c = p.received_cookies(); c; c = c->next)
        list.push_back(std::string(c->key) + "=" + c->value);
    return list;
}

} // namespace

TEST(HttpCookie, SettersKeepTheFieldWhenTheTextDoesNotFit)
{
    test_util::log_capture log;
    tavi_http_cookie cookie;
    struct {
        int (tavi_http_cookie::*set)(const char *);
        char *field;
        const char *name;
        size_t limit;
    } fields[] = {
        {&tavi_http_cookie::set_key, cookie.key, "set_key", 63},
        {&tavi_http_cookie::set_domain, cookie.domain, "set_domain", 63},
        {&tavi_http_cookie::set_value, cookie.value, "set_value", 255},
    };
    for (auto &f : fields) {
        SCOPED_TRACE(f.name);
        log.clear();
        std::string fits(f.limit, 'f'), too_long(f.limit + 1, 'x');
        EXPECT_EQ((cookie.*f.set)(fits.c_str()), 1);
        EXPECT_EQ(std::string(f.field), fits);
        EXPECT_EQ((cookie.*f.set)(too_long.c_str()), 0);
        EXPECT_EQ(std::string(f.field), fits);
        EXPECT_EQ(log.text(), "Error in tavi_http_cookie::" + std::string(f.name) +
                                  "() - incoming string '" + too_long + "' too long.\n");
        EXPECT_EQ((cookie.*f.set)(nullptr), 1);
        EXPECT_STREQ(f.field, "");
    }

    processor p;
    log.clear();
    EXPECT_EQ(p.set_cookie_prefix("ab_"), 1);
    std::string long_prefix(32, 'p');
    EXPECT_EQ(p.set_cookie_prefix(long_prefix.c_str()), 0);
    EXPECT_STREQ(p.cookie_prefix(), "ab_");
    EXPECT_EQ(log.text(), "Error in tavi_http_cookie::set_cookie_prefix() - incoming string '" +
                              long_prefix + "' too long.\n");
    EXPECT_EQ(p.set_cookie_prefix(std::string(31, 'p').c_str()), 1);
    EXPECT_EQ(p.set_cookie_prefix(nullptr), 1);
    EXPECT_STREQ(p.cookie_prefix(), "");
}

TEST(HttpCookie, ParsingReceivedValues)
{
    struct {
        const char *prefix;
        const char *text;
        int stored;
        std::vector<std::string> list; // newest first
    } cases[] = {
        {"ab_", "ab_sid=1; other=2; AB_x=3", 2, {"x=3", "sid=1"}},
        {"", "a=1;b=c=d", 2, {"b=c=d", "a=1"}},
        {"", "a b=2", 2, {"b=2", "a="}},
        {"", " a=1", 2, {"a=1", "="}},
        {"", ";;a=1;  ;b=2; ", 3, {"b=2", "a=1", "="}},
        {"", "a=1,b=2", 1, {"a=1,b=2"}},
        {"", "", 0, {}},
        {"ab_", "ab_=empty", 1, {"=empty"}},
        {"ab_", "ab=short", 0, {}},
        // A prefix with a blank matches by its first word and never reaches past the name.
        {"a b", "a=1", 1, {"=1"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        processor p;
        ASSERT_EQ(p.set_cookie_prefix(c.prefix), 1);
        EXPECT_EQ(p.parse_cookie_header(c.text), c.stored);
        EXPECT_EQ(received(p), c.list);
    }
    processor p;
    EXPECT_EQ(p.parse_cookie_header(nullptr), 0);
    EXPECT_EQ(p.received_cookies(), nullptr);
}

TEST(HttpCookie, StoreUpdatesByFirstWordFindAndRemove)
{
    test_util::log_capture log;
    processor p;
    EXPECT_EQ(p.find_received_cookie("sid"), nullptr);
    p.add_received_cookie("sid", "1");
    p.add_received_cookie("Sid", "2"); // the same record
    p.add_received_cookie("other", "3");
    EXPECT_EQ(received(p), (std::vector<std::string>{"other=3", "sid=2"}));
    EXPECT_STREQ(p.find_received_cookie("SID"), "2");
    EXPECT_STREQ(p.find_received_cookie("sid trailing words"), "2");
    EXPECT_EQ(p.find_received_cookie("si"), nullptr);
    p.remove_received_cookie("nothing");
    p.remove_received_cookie("SID");
    EXPECT_EQ(received(p), (std::vector<std::string>{"other=3"}));
    p.remove_received_cookie("other");
    EXPECT_EQ(p.received_cookies(), nullptr);
    EXPECT_EQ(log.text(), "");

    // Outgoing records keep domain, age and the secure flag; expiring one empties its value.
    p.add_outgoing_cookie("k", "v", "d", 300, 1);
    EXPECT_STREQ(p.find_outgoing_cookie("K"), "v");
    p.expire_outgoing_cookie("k", "d");
    const tavi_http_cookie *c = p.outgoing_cookies();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->next, nullptr);
    EXPECT_STREQ(c->value, "");
    EXPECT_EQ(c->max_age, 0);
    EXPECT_EQ(c->secure, 0);
    EXPECT_EQ(p.find_received_cookie("k"), nullptr);

    // A key that does not fit is reported; the record stays, with an empty key.
    std::string long_key(64, 'k');
    p.add_outgoing_cookie(long_key.c_str(), "v2", std::string(64, 'd').c_str(), 1, 0);
    EXPECT_EQ(log.text(), "Error in tavi_http_cookie::set_key() - incoming string '" + long_key +
                              "' too long.\n"
                              "Error in tavi_http_cookie::set_domain() - incoming string '" +
                              std::string(64, 'd') + "' too long.\n");
    c = p.outgoing_cookies();
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->key, "");
    EXPECT_STREQ(c->value, "v2");
    EXPECT_STREQ(c->domain, "");
    EXPECT_STREQ(p.find_outgoing_cookie(""), "v2");
}

TEST(HttpCookie, CookieLinesOfReceivedMessagesAccumulate)
{
    processor p;
    test_util::http_recorder recorder;
    recorder.attach(p);
    ASSERT_EQ(p.set_cookie_prefix("m_"), 1);
    std::string requests = "GET / HTTP/1.1\r\nCookie: m_a=1; x=2\r\nCookie:\r\n\r\n"
                           "GET / HTTP/1.1\r\nCookie: M_b=2;m_a=3\r\n\r\n";
    ASSERT_EQ(p.process_all_data(requests.data(), int(requests.size())), 1);
    EXPECT_EQ(recorder.complete_count, 2);
    EXPECT_EQ(received(p), (std::vector<std::string>{"b=2", "a=3"}));
    // "Set-Cookie:" lines are not read.
    std::string response = "HTTP/1.1 200 OK\r\nSet-Cookie: m_c=4\r\nContent-Length: 0\r\n\r\n";
    processor client;
    client.set_cookie_prefix("m_");
    test_util::http_recorder client_recorder;
    client_recorder.attach(client);
    ASSERT_EQ(client.start_http_GET("h", "/"), 1);
    ASSERT_EQ(client.process_all_data(response.data(), int(response.size())), 1);
    EXPECT_EQ(client.received_cookies(), nullptr);
}
