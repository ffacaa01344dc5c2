// The server block printed by --print-nginx.
#include "publisher/nginx_block.h"

#include "publisher/release_checks.h"
#include "updater/update_site.h"

namespace {

// nginx reads variables in a quoted string; there is no way to write a literal '$'.
bool quotable(const std::string &path)
{
    // Control characters and DEL are refused as well as '$', since the path goes into the
    // configuration as one quoted line.
    for (unsigned char c : path)
        if (c == '$' || c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// Only '"' and '\' are escaped: a/"b becomes "a/\"b".
std::string quoted(const std::string &path)
{
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Up to 253 characters of letters, digits, '.', '-' and '_'; an empty name is refused, which
// covers a missing default.
bool is_host_name(const std::string &name)
{
    if (name.empty() || name.size() > 253)
        return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

int nginx_server_block(const std::string &site_dir, const std::string &server_name,
                       const nginx_tls *tls, std::string *out)
{
    // The paths have been made absolute by the caller; a relative one is refused here all the
    // same.
    if (site_dir.empty() || site_dir[0] != '/') {
        *out = "the site folder must be an absolute path";
        return 0;
    }
    if (!quotable(site_dir)) {
        *out = "nginx cannot serve a folder whose path holds '$' or a control character";
        return 0;
    }
    if (!is_host_name(server_name)) {
        *out = "'" + server_name + "' is not a host name";
        return 0;
    }
    std::string https;
    if (tls) {
        // The certificate and the key pass the same test, and the first one that fails is named.
        for (const std::string *file : {&tls->certificate, &tls->key}) {
            if (file->empty() || (*file)[0] != '/' || !quotable(*file)) {
                *out = "nginx cannot read the TLS file '" + *file +
                       "': it needs an absolute path without '$' or a control character";
                return 0;
            }
        }
        https = "    listen 443 ssl;\n"
                "    listen [::]:443 ssl;\n"
                "    ssl_certificate " +
                quoted(tls->certificate) +
                ";\n"
                "    ssl_certificate_key " +
                quoted(tls->key) +
                ";\n"
                "    ssl_protocols TLSv1.2 TLSv1.3;\n";
    }
    std::string root = site_dir;
    // Trailing slashes are dropped but "/" is kept: "/srv/site//" becomes "/srv/site".
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    // The update folder gets a prefix location, the manifest an exact one, and every other path
    // gets 404.
    const std::string folder = std::string(update_site_folder_path) + "/";
    const std::string manifest = folder + update_site_manifest_name;
    // Files go out byte for byte with a Content-Length: the launcher asks for identity
    // encoding, accepts nothing but 200, and needs the length to take a manifest's last line.
    *out = "# The Morvelle update site: the launcher fetches " + manifest + "\n" +
           (tls ? "# and the files it lists from this server, by plain HTTP on port 80 or HTTPS on "
                  "port 443.\n"
                : "# and the files it lists from this server, by plain HTTP on port 80.\n") +
           std::string("server {\n"
                       "    listen 80;\n"
                       "    listen [::]:80;\n") +
           https + "    server_name " + server_name +
           ";\n"
           "    root " +
           quoted(root) +
           ";\n"
           "\n"
           "    location " +
           folder +
           " {\n"
           "        types { }\n"
           "        default_type application/octet-stream;\n"
           "        gzip off;\n"
           "        autoindex off;\n"
           "        try_files $uri =404;\n"
           "    }\n"
           "    # Asked for at every start: caches must check it again each time.\n"
           "    location = " +
           manifest +
           " {\n"
           "        types { }\n"
           "        default_type application/octet-stream;\n"
           "        gzip off;\n"
           "        add_header Cache-Control \"no-cache\";\n"
           "    }\n"
           "    location / {\n"
           "        return 404;\n"
           "    }\n"
           "}\n";
    // On success *out holds the whole block; on refusal it holds the reason.
    return 1;
}
