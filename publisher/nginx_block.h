// The nginx server block that serves a published site the way the launcher asks for it.
#pragma once

#include <string>

// The text of a `server { ... }` block for nginx's http context: plain HTTP on port 80 for the
// host `server_name`, files sent as stored from `site_dir` + update_site_folder_path, everything
// else 404. `site_dir` must be absolute. Returns 1 with the text in *out; 0 with a reason in
// *out when the path holds a byte that nginx cannot take in a quoted string ('$', a control
// byte) or the server name is not a host name.
[[nodiscard]] int nginx_server_block(const std::string &site_dir, const std::string &server_name,
                                     std::string *out);
