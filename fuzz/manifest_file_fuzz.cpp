// A whole local manifest from arbitrary bytes through load_file: the result counts the records
// kept, every record obeys the syntax, and saving them and loading the saved file gives the same
// records again.
#include "fuzz/fuzz_input.h"
#include "support/debug_log.h"
#include "updater/file_manifest.h"

#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

struct record_view {
    std::string hash, name;
    int32_t size;
    bool operator==(const record_view &o) const
    {
        return hash == o.hash && name == o.name && size == o.size;
    }
};

std::vector<record_view> records_of(const fenu_file_manifest &manifest)
{
    std::vector<record_view> out;
    for (const manifest_record *r = manifest.first_record(); r; r = r->link)
        out.push_back({r->hash ? r->hash : "(none)", r->name ? r->name : "(none)", r->size});
    return out;
}

// A directory of this process for the saved files, in memory when the machine has /dev/shm.
const std::string &scratch_directory()
{
    static std::string path = [] {
        char pattern[] = "/dev/shm/manifest-fuzz-XXXXXX";
        char fallback[] = "/tmp/manifest-fuzz-XXXXXX";
        const char *made = mkdtemp(pattern);
        return std::string(made ? made : mkdtemp(fallback));
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    report_error_disable();
    // The input as a file: an anonymous one, named through /proc.
    int input = memfd_create("manifest", MFD_CLOEXEC);
    if (input < 0)
        return 0;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(input, data + done, size - done);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    std::string input_path = "/proc/self/fd/" + std::to_string(input);

    fenu_file_manifest manifest;
    int loaded = manifest.load_file(input_path.c_str());
    close(input);
    fuzz_check(loaded == -1 || loaded == manifest.record_count());
    std::vector<record_view> records = records_of(manifest);
    for (const record_view &r : records) {
        fuzz_check(r.hash.size() >= size_t(manifest_hash_min_prefix));
        fuzz_check(manifest_name_is_safe(r.name.c_str()));
        fuzz_check(r.name.find_first_of("\n\r") == std::string::npos);
        fuzz_check(manifest.find_record(r.name.c_str()) != nullptr);
    }

    // Saved and loaded again, the records come back the same, but for those whose saved line
    // (the size in ten columns) would be too long to be read whole: those are left out.
    std::vector<record_view> kept;
    for (const record_view &r : records) {
        char size_text[16];
        int size_length = snprintf(size_text, sizeof size_text, "%10d", int(r.size));
        if (r.hash.size() + 1 + size_t(size_length) + 1 + r.name.size() <
            size_t(manifest_line_buffer_size - 1))
            kept.push_back(r);
    }
    std::string saved = scratch_directory() + "/m.lst";
    fuzz_check(manifest.save_file(saved.c_str()) == 1);
    fenu_file_manifest again;
    fuzz_check(again.load_file(saved.c_str()) == int(kept.size()));
    fuzz_check(records_of(again) == kept);
    return 0;
}
