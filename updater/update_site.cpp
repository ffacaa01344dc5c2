// Reading the update site's URL list and making request paths in its download folder.
#include "updater/update_site.h"

#include "support/char_class.h"
#include "support/debug_log.h"

#include <cstdlib>
#include <cstring>
#include <string>

int update_site_list_parse(const char *text, update_site_list *list)
{
    list->count = 0;
    if (!text)
        return 0;
    const char *at = text;
    while (true) {
        while (is_space_or_tab(*at))
            at++;
        if (!*at)
            break;
        const char *end = at;
        while (*end && !is_space_or_tab(*end))
            end++;
        fixed_string word;
        word.append(at, int32_t(end - at));
        at = end;
        if (list->count == update_site_max_urls) {
            report_errorf(REPORT_RUNTIME,
                          "Update site URL '%s' is not used: a list holds at most %d URLs.",
                          word.c_str(), update_site_max_urls);
            continue;
        }
        const char *why = nullptr;
        if (!http_url_parse(word.c_str(), &list->urls[list->count], &why)) {
            report_errorf(REPORT_RUNTIME, "Update site URL '%s' is not used: %s.", word.c_str(),
                          why);
            continue;
        }
        list->count++;
    }
    return list->count;
}

int update_site_list_load(const char *built_in, update_site_list *list)
{
    const char *chosen = getenv(update_site_url_variable);
    const char *first = chosen;
    while (first && is_space_or_tab(*first))
        first++;
    if (!first || !*first)
        return update_site_list_parse(built_in, list);
    log_at(1, "Using the update site URLs of %s in place of the built-in ones: '%s'.\n",
           update_site_url_variable, chosen);
    return update_site_list_parse(chosen, list);
}

void update_site_file_path(const http_url &site, const char *name, fixed_string *path)
{
    size_t length = strlen(site.path);
    while (length > 0 && site.path[length - 1] == '/')
        length--;
    path->clear();
    path->append(site.path, int32_t(length));
    if (!name || name[0] != '/')
        path->append('/');
    path->append(name);
}

int update_site_of_manifest(const http_url &manifest_url, const char *name, http_url *site)
{
    // "." is the manifest's own folder, and each '/' inside the name one folder further up.
    std::string up = ".";
    for (const char *p = name + strspn(name, "/"); *p; p++)
        if (*p == '/')
            up += "/..";
    return http_url_resolve(manifest_url, up.c_str(), site, nullptr);
}
