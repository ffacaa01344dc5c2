// "launcher.cfg" end to end: arbitrary bytes as the file, loaded by load_system_config_file. The
// file is left alone exactly when it held this launcher's version; otherwise it is replaced by the
// file the launcher writes, which then loads to the same settings without being written again.
#include "fuzz/fuzz_input.h"
#include "launcher/system_config.h"
#include "support/config_directory.h"
#include "support/debug_log.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

std::string read_whole(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_whole(const std::string &path, const uint8_t *data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), std::streamsize(size));
}

std::string written_file(int flag)
{
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<launcher_config>\n"
           "  <launcher_version>1.096-g64-rc4</launcher_version>\n"
           "  <beta_test_enable>" +
           std::to_string(flag) + "</beta_test_enable>\n</launcher_config>\n\n";
}

// The configuration directory of this process: a fresh HOME, in memory when there is /dev/shm.
const std::string &config_path()
{
    static std::string path = [] {
        char pattern[] = "/dev/shm/config-fuzz-XXXXXX";
        char fallback[] = "/tmp/config-fuzz-XXXXXX";
        const char *home = mkdtemp(pattern);
        if (!home)
            home = mkdtemp(fallback);
        fuzz_check(home != nullptr);
        setenv("HOME", home, 1);
        fuzz_check(tavi_client_set_up_config_directory("Morvelle") == 1);
        return std::string(tavi_client_get_config_directory()) + "/" + system_config_file_name;
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    log_level = 0;
    report_error_disable();
    const std::string &path = config_path();
    // The version text read last stays until a file holds another: start from one that is not
    // this launcher's, so that each input is judged on its own.
    static const std::string foreign = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                                       "<launcher_config><launcher_version>0</launcher_version>"
                                       "<beta_test_enable>0</beta_test_enable></launcher_config>\n";
    write_whole(path, reinterpret_cast<const uint8_t *>(foreign.data()), foreign.size());
    load_system_config_file();
    fuzz_check(get_beta_test_enable() == 0 && strcmp(loaded_launcher_version_text(), "0") == 0);
    write_whole(path, data, size);

    load_system_config_file();
    const char *version = loaded_launcher_version_text();
    bool current = version && strcmp(version, launcher_version_text()) == 0;
    int flag = get_beta_test_enable();
    std::string after = read_whole(path);
    if (current)
        fuzz_check(after == std::string(reinterpret_cast<const char *>(data), size));
    else
        fuzz_check(after == written_file(flag));

    // What is there now is not written again; a file the launcher wrote loads to the same flag.
    load_system_config_file();
    fuzz_check(read_whole(path) == after);
    if (!current) {
        set_beta_test_enable(flag == 0 ? 1 : 0);
        write_whole(path, reinterpret_cast<const uint8_t *>(after.data()), after.size());
        load_system_config_file();
        fuzz_check(get_beta_test_enable() == flag);
        fuzz_check(read_whole(path) == after);
    }
    return 0;
}
