// The update site's layout, in one place for the launcher, the updater and the publisher: the
// folder a release is published into, the names of its manifest and signature there, and the
// list of URLs (mirrors) at which launchers look for that folder.
#pragma once

#include "net/http_url.h"
#include "support/fixed_string.h"

// The manifest a launcher reads, in the download folder.
constexpr const char *update_site_manifest_name = "manifest_linux64_executables.txt.gz";
// Beside it in a signed release, its detached signature: the manifest's name with this appended.
constexpr const char *update_site_signature_suffix = ".sig";
constexpr const char *update_site_signature_name = "manifest_linux64_executables.txt.gz.sig";
// The download folder below the root of a published site, and its path on a server that serves
// that root (the default URL's path).
constexpr const char *update_site_folder = "downloads/pelter_v3";
constexpr const char *update_site_folder_path = "/downloads/pelter_v3";
// The environment variable whose URLs, when it is set and not blank, replace the built-in ones.
constexpr const char *update_site_url_variable = "MORVELLE_UPDATE_URL";
// URLs beyond this many in one list are dropped (reported).
constexpr int update_site_max_urls = 8;

// The download folder's URLs, tried in order.
struct update_site_list {
    http_url urls[update_site_max_urls];
    int count = 0;
};

// Fills `list` with the URLs of `text`, separated by spaces or tabs, in order. A word that is no
// http:// or https:// URL, and words beyond update_site_max_urls, are reported (category
// REPORT_RUNTIME) and left out. Returns the number taken (0 for a null or blank text).
int update_site_list_parse(const char *text, update_site_list *list);

// The list a launcher uses: the text of update_site_url_variable when that is set and not blank
// (one log line says so), else `built_in`. Returns the number of URLs taken.
int update_site_list_load(const char *built_in, update_site_list *list);

// The request path of `name` in the folder `site` names: the URL's path without trailing '/',
// then '/' unless `name` begins with one, then `name`.
void update_site_file_path(const http_url &site, const char *name, fixed_string *path);

// The folder of a site whose manifest, asked for as `name` in it, came from `manifest_url` (after
// redirects): `manifest_url` without `name`'s segments. 1 with `site` filled, else 0.
[[nodiscard]] int update_site_of_manifest(const http_url &manifest_url, const char *name,
                                          http_url *site);
