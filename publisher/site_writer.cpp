// Folders, hard links, copies and whole-file replacement in the site.
#include "publisher/site_writer.h"

#include "updater/file_digest.h"
#include "support/char_class.h"
#include "support/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

site_system_calls site_calls = {::linkat, ::write, ::rename, ::fsync, ::unlinkat};

namespace {

// Temporary names: prefix, process id, "-", attempt, suffix.
const char temporary_prefix[] = ".publish-";
const char temporary_suffix[] = ".tmp";

const char *const changed_text = "was changed in the release while it was being published";

bool fail(site_error *error, int code, const std::string &what)
{
    error->error = code;
    error->what = what;
    return false;
}

// A name for a temporary file in `folder`, different for each `attempt`.
std::string temporary_name(const std::string &folder, int attempt)
{
    return path_join(folder, temporary_prefix + std::to_string(long(getpid())) + "-" +
                                 std::to_string(attempt) + temporary_suffix);
}

// Skips one or more decimal digits at `text`; null when there is none.
const char *skip_digits(const char *text)
{
    const char *start = text;
    while (is_decimal_digit(*text))
        text++;
    return text == start ? nullptr : text;
}

// Removes the leftovers in the open folder `descriptor`, named `path`, and below it; closes
// `descriptor`. The count removed, or -1 as remove_leftover_temporaries says.
int remove_leftovers_in(int descriptor, const std::string &path, site_error *error)
{
    DIR *listing = fdopendir(descriptor);
    if (!listing) {
        fail(error, errno, "cannot read the folder " + path);
        close(descriptor);
        return -1;
    }
    // Names first, changes after: removing entries while reading the folder may skip others.
    std::vector<std::string> leftovers, folders;
    errno = 0;
    while (const dirent *entry = readdir(listing)) {
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(dirfd(listing), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        if (S_ISDIR(st.st_mode))
            folders.push_back(name);
        else if (S_ISREG(st.st_mode) && is_site_temporary_name(name))
            leftovers.push_back(name);
        errno = 0;
    }
    bool ok = errno == 0 || fail(error, errno, "cannot read the folder " + path);
    int removed = 0;
    for (const std::string &name : leftovers) {
        // unlinkat removes a name, never what a link there points to.
        if (site_calls.unlinkat(dirfd(listing), name.c_str(), 0) == 0)
            removed++;
        else if (errno != ENOENT && ok)
            ok = fail(error, errno, "cannot remove " + path_join(path, name));
    }
    for (const std::string &name : folders) {
        int inner =
            openat(dirfd(listing), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        site_error inner_error;
        int count = -1;
        if (inner < 0)
            fail(&inner_error, errno, "cannot read the folder " + path_join(path, name));
        else
            count = remove_leftovers_in(inner, path_join(path, name), &inner_error);
        if (count >= 0)
            removed += count;
        else if (ok)
            ok = fail(error, inner_error.error, inner_error.what);
    }
    closedir(listing);
    return ok ? removed : -1;
}

// Writes all of `length` bytes, retrying short writes. False with errno set.
bool write_all(int descriptor, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t done = site_calls.write(descriptor, data, length);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            if (done == 0)
                errno = EIO;
            return false;
        }
        data += done;
        length -= size_t(done);
    }
    return true;
}

// Creates a new temporary file in `folder` for writing; its descriptor and name, or -1.
int create_temporary(const std::string &folder, mode_t mode, std::string *name)
{
    for (int attempt = 0; attempt < site_temporary_attempts; attempt++) {
        *name = temporary_name(folder, attempt);
        int descriptor = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (descriptor >= 0 || errno != EEXIST)
            return descriptor;
    }
    errno = EEXIST;
    return -1;
}

// Flushes, closes and renames the temporary file over `target`; removes it on failure.
bool finish_temporary(int descriptor, const std::string &temporary, const std::string &target,
                      mode_t mode, site_error *error)
{
    bool ok =
        fchmod(descriptor, mode) == 0 || fail(error, errno, "cannot set the mode of " + temporary);
    ok = ok && (site_calls.fsync(descriptor) == 0 ||
                fail(error, errno, "cannot flush " + temporary + " to disk"));
    if (close(descriptor) != 0 && ok)
        ok = fail(error, errno, "cannot write " + temporary);
    ok = ok && (site_calls.rename(temporary.c_str(), target.c_str()) == 0 ||
                fail(error, errno, "cannot rename " + temporary + " to " + target));
    if (!ok)
        unlink(temporary.c_str());
    return ok;
}

// Copies the open `source` to a temporary file beside `target`, digesting what it copies.
bool copy_file(int source, const std::string &target, const struct stat &st, const char *hash,
               site_error *error)
{
    mode_t mode = (st.st_mode & S_IXUSR) ? 0755 : site_file_mode;
    std::string temporary;
    int descriptor = create_temporary(path_parent(target), mode, &temporary);
    if (descriptor < 0)
        return fail(error, errno, "cannot create a temporary file beside " + target);
    char *block = static_cast<char *>(malloc(digest_read_block));
    sha256_digest digest;
    bool ok = (block && digest.ready()) || fail(error, ENOMEM, "cannot copy to " + target);
    while (ok) {
        ssize_t got = read(source, block, digest_read_block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            ok = fail(error, errno, "cannot read the release file");
        else if (got == 0)
            break;
        else if (!digest.update(block, size_t(got)))
            ok = fail(error, 0, "cannot digest the copy " + temporary);
        else if (!write_all(descriptor, block, size_t(got)))
            ok = fail(error, errno, "cannot write " + temporary);
    }
    free(block);
    char copied[sha256_hex_length + 1];
    if (ok && !digest.finish(copied))
        ok = fail(error, 0, "cannot digest the copy " + temporary);
    if (ok && strcmp(copied, hash) != 0)
        ok = fail(error, 0, changed_text);
    if (!ok) {
        close(descriptor);
        unlink(temporary.c_str());
        return false;
    }
    return finish_temporary(descriptor, temporary, target, mode, error);
}

// Hard-links `source` to a temporary name beside `target` and renames it over the target.
// 1 when done, 0 when the file system refuses links here (nothing left behind), -1 on failure.
int link_file(const std::string &source, const std::string &target, const file_identity &digested,
              site_error *error)
{
    std::string temporary;
    int attempt = 0;
    for (; attempt < site_temporary_attempts; attempt++) {
        temporary = temporary_name(path_parent(target), attempt);
        if (site_calls.linkat(AT_FDCWD, source.c_str(), AT_FDCWD, temporary.c_str(),
                              AT_SYMLINK_FOLLOW) == 0)
            break;
        if (errno != EEXIST)
            return 0; // another file system, a refusal to link: copy instead
    }
    if (attempt == site_temporary_attempts) {
        fail(error, EEXIST, "cannot create a temporary link beside " + target);
        return -1;
    }
    struct stat st;
    bool ok =
        lstat(temporary.c_str(), &st) == 0 || fail(error, errno, "cannot examine " + temporary);
    ok = ok && (same_identity(identity_of(st), digested) || fail(error, 0, changed_text));
    ok = ok && (site_calls.rename(temporary.c_str(), target.c_str()) == 0 ||
                fail(error, errno, "cannot rename " + temporary + " to " + target));
    // rename() between two links of one file does nothing: the temporary name would stay.
    if (!ok || lstat(temporary.c_str(), &st) == 0)
        unlink(temporary.c_str());
    return ok ? 1 : -1;
}

} // namespace

file_identity identity_of(const struct stat &st)
{
    file_identity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = int64_t(st.st_size);
    id.modified_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
}

bool same_identity(const file_identity &a, const file_identity &b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified_ns == b.modified_ns;
}

int make_folders(const std::string &path, site_error *error)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return 1;
        return fail(error, ENOTDIR, "cannot make the folder " + path);
    }
    std::string parent = path_parent(path);
    if (parent != path && !make_folders(parent, error))
        return 0;
    if (mkdir(path.c_str(), site_folder_mode) == 0) {
        // Whatever the umask: the web server must be able to enter the folder.
        if (chmod(path.c_str(), site_folder_mode) != 0)
            return fail(error, errno, "cannot set the mode of the folder " + path);
    } else if (errno != EEXIST) {
        return fail(error, errno, "cannot make the folder " + path);
    }
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(error, ENOTDIR, "cannot make the folder " + path);
    return 1;
}

int place_file(const std::string &source, const std::string &target, const file_identity &digested,
               const char *hash, placed_as *how, site_error *error)
{
    struct stat st;
    if (stat(target.c_str(), &st) == 0 && st.st_dev == digested.device &&
        st.st_ino == digested.inode) {
        // rename() between two links of one file does nothing and leaves the temporary behind.
        if (!same_identity(identity_of(st), digested))
            return fail(error, 0, changed_text);
        *how = placed_as::unchanged;
        return 1;
    }
    int linked = link_file(source, target, digested, error);
    if (linked != 0) {
        *how = placed_as::linked;
        return linked > 0;
    }
    int descriptor = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return fail(error, errno, "cannot open the release file");
    bool ok = fstat(descriptor, &st) == 0 || fail(error, errno, "cannot examine the release file");
    ok = ok && (same_identity(identity_of(st), digested) || fail(error, 0, changed_text));
    ok = ok && copy_file(descriptor, target, st, hash, error);
    close(descriptor);
    if (ok)
        *how = placed_as::copied;
    return ok;
}

bool is_site_temporary_name(const char *name)
{
    size_t prefix = sizeof temporary_prefix - 1;
    if (strncmp(name, temporary_prefix, prefix) != 0)
        return false;
    const char *rest = skip_digits(name + prefix);
    if (!rest || *rest != '-')
        return false;
    rest = skip_digits(rest + 1);
    return rest && strcmp(rest, temporary_suffix) == 0;
}

int remove_leftover_temporaries(const std::string &path, site_error *error)
{
    int descriptor = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        fail(error, errno, "cannot read the folder " + path);
        return -1;
    }
    return remove_leftovers_in(descriptor, path, error);
}

int sync_folder(const std::string &path, site_error *error)
{
    int descriptor = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return fail(error, errno, "cannot open the folder " + path);
    bool ok = site_calls.fsync(descriptor) == 0 ||
              fail(error, errno, "cannot flush the folder " + path + " to disk");
    close(descriptor);
    return ok;
}

int replace_file(const std::string &target, const void *data, size_t length, site_error *error)
{
    std::string temporary;
    int descriptor = create_temporary(path_parent(target), site_file_mode, &temporary);
    if (descriptor < 0)
        return fail(error, errno, "cannot create a temporary file beside " + target);
    if (!write_all(descriptor, static_cast<const char *>(data), length)) {
        fail(error, errno, "cannot write " + temporary);
        close(descriptor);
        unlink(temporary.c_str());
        return 0;
    }
    if (!finish_temporary(descriptor, temporary, target, site_file_mode, error))
        return 0;
    return sync_folder(path_parent(target), error);
}
