// An http_url (or a list of one) from its text, for tests and benchmarks that give the updater
// a site.
#pragma once

#include "net/http_url.h"
#include "updater/update_site.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace test_util {

// The parsed `text`. A text the parser refuses is a mistake in the calling program, which then
// ends at once, naming the text.
inline http_url site_url(const std::string &text)
{
    http_url url{};
    const char *why = nullptr;
    if (!http_url_parse(text.c_str(), &url, &why)) {
        fprintf(stderr, "site_url: '%s' is refused: %s\n", text.c_str(), why);
        abort();
    }
    return url;
}

// http://`host``path`.
inline http_url site_url(const std::string &host, const std::string &path)
{
    return site_url("http://" + host + path);
}

// A list of the one site http://`host``path`.
inline update_site_list site_list(const std::string &host, const std::string &path)
{
    update_site_list sites;
    sites.urls[0] = site_url(host, path);
    sites.count = 1;
    return sites;
}

} // namespace test_util
