// The chunked byte queue and its process-wide chunk pool.
#include "net/socket_data_queue.h"

#include "support/debug_log.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace {

// The free chunks, linked through `next`. No lock: see the header.
private_socket_queue_buffer *queue_buffer_pool = nullptr;
int32_t queue_buffer_pool_size = 0;
int32_t queue_buffers_allocated = 0;

bool is_full(const private_socket_queue_buffer *chunk)
{
    return chunk->used >= private_socket_queue_buffer::data_size;
}

int32_t unread(const private_socket_queue_buffer *chunk)
{
    return chunk->used - chunk->read_position;
}

void warn(const char *operation, const char *what)
{
    report_errorf(REPORT_MISUSE, "Warning in tavi_socket_data_queue::%s(), %s", operation, what);
}

} // namespace

// ---- the pool ----------------------------------------------------------------------------------

private_socket_queue_buffer *private_socket_queue_buffer::get_buffer()
{
    private_socket_queue_buffer *chunk = queue_buffer_pool;
    if (chunk) {
        queue_buffer_pool = chunk->next;
        queue_buffer_pool_size--;
    } else {
        chunk = new (std::nothrow) private_socket_queue_buffer;
        if (!chunk)
            return nullptr;
        queue_buffers_allocated++;
    }
    chunk->used = 0;
    chunk->read_position = 0;
    chunk->next = nullptr;
    chunk->data[0] = 0;
    return chunk;
}

void private_socket_queue_buffer::release(private_socket_queue_buffer *chunk)
{
    if (!chunk)
        return;
    chunk->next = queue_buffer_pool;
    queue_buffer_pool = chunk;
    queue_buffer_pool_size++;
}

int32_t private_socket_queue_buffer::pool_size() { return queue_buffer_pool_size; }

int32_t private_socket_queue_buffer::allocated_count() { return queue_buffers_allocated; }

// ---- adding ------------------------------------------------------------------------------------

int tavi_socket_data_queue::try_create_new_buffer()
{
    if (max_buffers > 0 && buffer_count_ >= max_buffers)
        return 0;
    private_socket_queue_buffer *chunk = private_socket_queue_buffer::get_buffer();
    if (!chunk) {
        report_error("Error in tavi_socket_data_queue::try_create_new_buffer(), memory allocation "
                     "fail in private_socket_queue_buffer::get_buffer().",
                     REPORT_RESOURCE);
        return 0;
    }
    if (!head_) {
        head_ = chunk;
    } else {
        private_socket_queue_buffer *last = head_;
        while (last->next)
            last = last->next;
        last->next = chunk;
    }
    write_ = chunk;
    buffer_count_++;
    return 1;
}

int tavi_socket_data_queue::add_byte(char byte) { return add_bytes(&byte, 1); }

int tavi_socket_data_queue::add_bytes(const void *data, int count)
{
    if (!data || count <= 0)
        return 0;
    const char *from = static_cast<const char *>(data);
    int stored = 0;
    while (stored < count) {
        if (!write_ && !try_create_new_buffer())
            break;
        int32_t room = private_socket_queue_buffer::data_size - write_->used;
        int32_t run = count - stored < room ? count - stored : room;
        memcpy(write_->data + write_->used, from + stored, size_t(run));
        write_->used += run;
        stored += run;
        if (is_full(write_))
            write_ = nullptr;
    }
    return stored;
}

int tavi_socket_data_queue::add_text(const char *text)
{
    if (!text)
        return 0;
    size_t length = strlen(text);
    return add_bytes(text, length > INT32_MAX ? INT32_MAX : int(length));
}

// ---- taking out --------------------------------------------------------------------------------

void tavi_socket_data_queue::drop_head()
{
    private_socket_queue_buffer *chunk = head_;
    head_ = chunk->next;
    if (write_ == chunk)
        write_ = nullptr;
    private_socket_queue_buffer::release(chunk);
    buffer_count_--;
}

// The head has no unread byte. A full head goes back to the pool. A partly filled head is the
// last chunk as long as the queue is whole: it stays to receive more bytes. When another chunk
// follows it anyway (try_create_new_buffer was called while it had room), it is warned about and
// released too, so that the bytes behind it stay readable; so are empty chunks behind it.
// Returns true when the new head has bytes to read.
bool tavi_socket_data_queue::release_read_head(const char *reader)
{
    while (head_ && unread(head_) == 0) {
        if (!is_full(head_)) {
            if (!head_->next)
                return false;
            warn(reader, "more buffers in list than expected.");
        }
        drop_head();
    }
    return head_ != nullptr;
}

// Before reading: a head without unread bytes that is followed by other chunks is warned about
// and dropped, so that reading starts at the bytes behind it.
void tavi_socket_data_queue::skip_empty_head(const char *reader)
{
    while (head_ && head_->next && unread(head_) == 0) {
        warn(reader, "top buffer empty in list of other buffers.");
        drop_head();
    }
}

int tavi_socket_data_queue::read_block(void *destination, int maximum)
{
    if (!destination || maximum <= 0 || !head_)
        return 0;
    skip_empty_head("read_block");
    char *to = static_cast<char *>(destination);
    int moved = 0;
    while (moved < maximum && head_) {
        int32_t run = unread(head_);
        if (run > maximum - moved)
            run = maximum - moved;
        memcpy(to + moved, head_->data + head_->read_position, size_t(run));
        head_->read_position += run;
        moved += run;
        if (unread(head_) > 0 || !release_read_head("read_block"))
            break;
    }
    return moved;
}

int tavi_socket_data_queue::get_line(fixed_string &destination)
{
    if (!head_)
        return 0;
    skip_empty_head("get_line");
    destination.clear();
    while (head_ && unread(head_) > 0) {
        char byte = head_->data[head_->read_position];
        // A full destination takes no more bytes, but the line feed that ends exactly there is
        // still consumed: only a longer line is cut.
        if (byte != '\n' && destination.size() >= fixed_string::max_length) {
            warn("get_line", "dest buffer full.");
            return destination.size();
        }
        head_->read_position++;
        if (unread(head_) == 0)
            release_read_head("get_line");
        if (byte == '\n')
            break;
        destination.append(byte);
    }
    return destination.size();
}

int tavi_socket_data_queue::copy_text_without_remove(fixed_string &destination) const
{
    if (!head_)
        return 1;
    if (unread(head_) == 0 && head_->next)
        warn("copy_text_without_remove", "top buffer empty in list of other buffers.");
    bool any = false;
    for (const private_socket_queue_buffer *chunk = head_; chunk; chunk = chunk->next)
        any = any || unread(chunk) > 0;
    if (!any)
        return 1;
    destination.clear();
    for (const private_socket_queue_buffer *chunk = head_; chunk; chunk = chunk->next) {
        for (int32_t i = chunk->read_position; i < chunk->used; i++) {
            if (chunk->data[i] == 0) {
                warn("copy_text_without_remove", "bailing on data zero.");
                return 0;
            }
            destination.append(chunk->data[i]);
            if (destination.size() >= fixed_string::max_length) {
                warn("copy_text_without_remove", "dest buffer full.");
                return 0;
            }
        }
    }
    return 1;
}

// ---- emptying and queries ----------------------------------------------------------------------

void tavi_socket_data_queue::clear()
{
    while (head_) {
        private_socket_queue_buffer *chunk = head_;
        head_ = chunk->next;
        private_socket_queue_buffer::release(chunk);
    }
    write_ = nullptr;
    buffer_count_ = 0;
}

int tavi_socket_data_queue::get_data_length() const
{
    if (!head_)
        return 0;
    if (unread(head_) == 0 && head_->next)
        warn("read_block", "top buffer empty in list of other buffers.");
    int64_t total = 0;
    for (const private_socket_queue_buffer *chunk = head_; chunk; chunk = chunk->next)
        total += unread(chunk);
    return total > INT32_MAX ? INT32_MAX : int(total);
}

int tavi_socket_data_queue::get_remaining_space() const
{
    if (max_buffers <= 0)
        return -1;
    int64_t space = int64_t(max_buffers) * private_socket_queue_buffer::data_size;
    for (const private_socket_queue_buffer *chunk = head_; chunk; chunk = chunk->next)
        space -= chunk->used;
    if (space < 0) {
        warn("get_remaining_space", "negative available space?");
        return 0;
    }
    return space > INT32_MAX ? INT32_MAX : int(space);
}

int tavi_socket_data_queue::is_empty() const
{
    for (const private_socket_queue_buffer *chunk = head_; chunk; chunk = chunk->next)
        if (unread(chunk) > 0)
            return 0;
    return 1;
}
