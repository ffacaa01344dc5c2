// URL parsing, one row per URL: the parts taken, or the reason for a refusal.
#include "net/http_url.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct url_case {
    std::string text;
    // Taken: "host|host_header|port|ssl|path"; refused: "!" and the reason.
    std::string expected;
};

// Flattens one parse into the expected-string format so each row needs only one comparison. A
// refusal becomes "!" plus the reason. If the parser refuses without setting a reason, "(no
// reason)" is used, so the row fails visibly instead of reading a null pointer.
std::string describe(const std::string &text)
{
    http_url url;
    // The reason pointer starts null so that a refusal which never sets it can be detected.
    const char *why = nullptr;
    if (!http_url_parse(text.c_str(), &url, &why))
        return std::string("!") + (why ? why : "(no reason)");
    // This check runs only on success: the parsed URL's text must equal the input byte for byte.
    EXPECT_EQ(std::string(url.text), text);
    return std::string(url.host) + "|" + url.host_header + "|" + std::to_string(url.port) + "|" +
           std::to_string(url.use_ssl) + "|" + url.path;
}

} // namespace

TEST(HttpUrl, PartsAndRefusals)
{
    // At 254 bytes this host is one byte past the 253-byte host accepted among the successful
    // rows, so the two rows together pin the host length limit.
    const std::string long_host(254, 'a');
    const url_case cases[] = {
        {"http://updates.morvelle.example/downloads/pelter_v3",
         "updates.morvelle.example|updates.morvelle.example|80|0|/downloads/pelter_v3"},
        {"https://cdn.example-studio.com/morvelle/pelter_v3/",
         "cdn.example-studio.com|cdn.example-studio.com|443|1|/morvelle/pelter_v3/"},
        {"HTTP://Host", "Host|Host|80|0|"},
        {"HtTpS://h/", "h|h|443|1|/"},
        {"http://h:8080/a", "h|h:8080|8080|0|/a"},
        {"http://h:80/a", "h|h|80|0|/a"},
        {"https://h:80/a", "h|h:80|80|1|/a"},
        {"https://h:443", "h|h|443|1|"},
        {"http://h:/a", "h|h|80|0|/a"},
        {"http://h:65535", "h|h:65535|65535|0|"},
        {"http://h:00081/", "h|h:81|81|0|/"},
        {"http://127.0.0.1:8081/x", "127.0.0.1|127.0.0.1:8081|8081|0|/x"},
        {"http://[::1]/d", "::1|[::1]|80|0|/d"},
        {"http://[::1]:8443/d", "::1|[::1]:8443|8443|0|/d"},
        {"https://[2001:db8::7]", "2001:db8::7|[2001:db8::7]|443|1|"},
        {"http://[::ffff:127.0.0.1]:81/", "::ffff:127.0.0.1|[::ffff:127.0.0.1]:81|81|0|/"},
        {"http://a_b-c.d/%41~!$&'()*+,;=:@", "a_b-c.d|a_b-c.d|80|0|/%41~!$&'()*+,;=:@"},
        {"http://h//double//", "h|h|80|0|//double//"},
        {"http://" + std::string(253, 'a'),
         std::string(253, 'a') + "|" + std::string(253, 'a') + "|80|0|"},

        {"", "!the URL does not begin with http:// or https://"},
        {"ftp://h/", "!the URL does not begin with http:// or https://"},
        {"http:/h/", "!the URL does not begin with http:// or https://"},
        {"updates.morvelle.example/downloads", "!the URL does not begin with http:// or https://"},
        {"http://", "!the URL names no host"},
        {"http:///a", "!the URL names no host"},
        {"http://:80/a", "!the URL names no host"},
        {"http://user:pw@h/", "!the URL holds a user name"},
        {"http://h/a?b=1", "!the URL holds a query or fragment"},
        {"http://h/a#top", "!the URL holds a query or fragment"},
        {"http://h/a b", "!the URL holds a space, a control byte or a byte above ASCII"},
        {"http://h/\t", "!the URL holds a space, a control byte or a byte above ASCII"},
        {"http://h/\x7f", "!the URL holds a space, a control byte or a byte above ASCII"},
        {"http://h/\xc3\xa9", "!the URL holds a space, a control byte or a byte above ASCII"},
        {"http://h\"/", "!the host name holds a byte a name cannot hold"},
        {"http://h%41/", "!the host name holds a byte a name cannot hold"},
        {"http://h:0/", "!the port is not in 1 to 65535"},
        {"http://h:65536/", "!the port is not in 1 to 65535"},
        {"http://h:99999999999999999999/", "!the port is not in 1 to 65535"},
        {"http://h:8a/", "!the port is not a number"},
        {"http://h:-1/", "!the port is not a number"},
        {"http://h:80:81/", "!the port is not a number"},
        {"http://[::1/", "!the IPv6 address has no closing bracket"},
        {"http://[::1/]", "!the IPv6 address has no closing bracket"},
        {"http://[]/", "!the text in brackets is not an IPv6 address"},
        {"http://[127.0.0.1]/", "!the text in brackets is not an IPv6 address"},
        {"http://[fe80::1%25lo]/", "!the text in brackets is not an IPv6 address"},
        {"http://[::1]x/", "!the IPv6 address is followed by something other than a port"},
        {"http://::1/", "!the URL names no host"},
        {"http://" + long_host, "!the host name is too long"},
        {"http://h/" + std::string(2040, 'p'), "!the URL is too long"},
    };
    // Streaming the input text labels any failing row with the URL that caused it.
    for (const url_case &c : cases)
        EXPECT_EQ(describe(c.text), c.expected) << c.text;
    http_url url;
    // With a null text and a null reason pointer, the parser returns 0 rather than needing
    // somewhere to store a reason.
    EXPECT_EQ(http_url_parse(nullptr, &url, nullptr), 0);
    // A refusal must still return 0 when no reason pointer is supplied.
    EXPECT_EQ(http_url_parse("ftp://x", &url, nullptr), 0);
}

namespace {

struct resolve_case {
    std::string base;
    std::string reference;
    std::string expected; // the resolved URL's text, or "!" and the reason
};

// Parses the base, resolves the reference against it, and returns the resolved text or "!" plus
// the reason, in the same form as describe.
std::string resolve(const std::string &base_text, const std::string &reference)
{
    http_url base, resolved;
    // The check is non-fatal and streams the base, so a base that fails to parse is named while
    // the other rows still run.
    EXPECT_EQ(http_url_parse(base_text.c_str(), &base, nullptr), 1) << base_text;
    const char *why = nullptr;
    if (!http_url_resolve(base, reference.c_str(), &resolved, &why))
        return std::string("!") + (why ? why : "(no reason)");
    return resolved.text;
}

} // namespace

TEST(HttpUrl, LocationsResolveAgainstTheUrlAsked)
{
    // The base has a non-default port and a file name as its last segment. This lets rows show the
    // port carried over and the file replaced: "m2.gz" resolves to ".../pelter_v3/m2.gz", and ".."
    // resolves to "/d/".
    const std::string b = "http://h:8080/d/pelter_v3/m.gz";
    // The rows show how references resolve. Scheme-relative references take the base's scheme,
    // absolute paths keep the base host and port, and dot segments are removed. Extra ".."
    // segments stop at the root, as "../../../../m.gz" gives "/m.gz". A fragment is dropped, so
    // "#only" counts as empty, but a query is refused.
    const resolve_case cases[] = {
        // Absolute URLs, any scheme case; their dot segments go as well.
        {b, "https://cdn.example/x/m.gz", "https://cdn.example/x/m.gz"},
        {b, "HTTP://other:81/a/./b/../m.gz", "HTTP://other:81/a/m.gz"},
        {b, "http://other", "http://other"},
        {b, "//cdn.example/x", "http://cdn.example/x"},
        {"https://h/a/b", "//cdn.example:8443/x", "https://cdn.example:8443/x"},
        // Absolute paths keep the host and its port.
        {b, "/new/m.gz", "http://h:8080/new/m.gz"},
        {b, "/a/../../b/./c", "http://h:8080/b/c"},
        {b, "/", "http://h:8080/"},
        {"http://[::1]:81/a/b", "/c", "http://[::1]:81/c"},
        // Relative paths start in the base's folder.
        {b, "m2.gz", "http://h:8080/d/pelter_v3/m2.gz"},
        {b, "./v4/m.gz", "http://h:8080/d/pelter_v3/v4/m.gz"},
        {b, "../v4/m.gz", "http://h:8080/d/v4/m.gz"},
        {b, "../../../../m.gz", "http://h:8080/m.gz"},
        {b, "..", "http://h:8080/d/"},
        {b, ".", "http://h:8080/d/pelter_v3/"},
        {"http://h/d/", "x", "http://h/d/x"},
        {"http://h", "x", "http://h/x"},
        {"https://h/a", "b", "https://h/b"},
        // A fragment is dropped.
        {b, "/x#part", "http://h:8080/x"},
        {b, "y#", "http://h:8080/d/pelter_v3/y"},

        {b, "", "!the reference is empty"},
        {b, "#only", "!the reference is empty"},
        {b, "/x?a=1", "!the URL holds a query or fragment"},
        {b, "https://c/x?sig=1", "!the URL holds a query or fragment"},
        {b, "ftp://c/x", "!the reference names a scheme other than http or https"},
        {b, "mailto:a@b", "!the reference names a scheme other than http or https"},
        {b, "/a b", "!the URL holds a space, a control byte or a byte above ASCII"},
        {b, "https://user@c/x", "!the URL holds a user name"},
        {b, "http:///x", "!the URL names no host"},
        {b, "/" + std::string(2100, 'p'), "!the URL is too long"},
    };
    // Both base and reference are streamed so a failing row shows its whole input.
    for (const resolve_case &c : cases)
        EXPECT_EQ(resolve(c.base, c.reference), c.expected) << c.base << " + " << c.reference;
    http_url base, resolved;
    // This assertion is fatal because resolving from a base that failed to parse would make the
    // following check meaningless.
    ASSERT_EQ(http_url_parse(b.c_str(), &base, nullptr), 1);
    // A null reference returns 0 even when no reason pointer is given.
    EXPECT_EQ(http_url_resolve(base, nullptr, &resolved, nullptr), 0);
}
