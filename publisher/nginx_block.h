// The nginx server block that serves a published site the way the launcher asks for it.
#pragma once

#include <string>

// HTTPS beside plain HTTP: the PEM files of the certificate chain and its key (absolute paths).
struct nginx_tls {
    std::string certificate, key;
};

// The text of a `server { ... }` block for nginx's http context: plain HTTP on port 80 for the
// host `server_name` (and with `tls`, HTTPS on port 443 with its files, TLS 1.2 and 1.3), files
// sent as stored from `site_dir` + update_site_folder_path, everything else 404. `site_dir` must
// be absolute. Returns 1 with the text in *out; 0 with a reason in *out when a path holds a byte
// that nginx cannot take in a quoted string ('$', a control byte), a path is not absolute or the
// server name is not a host name.
[[nodiscard]] int nginx_server_block(const std::string &site_dir, const std::string &server_name,
                                     const nginx_tls *tls, std::string *out);
