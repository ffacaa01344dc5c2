// First-in first-out byte queue made of fixed-size chunks that are recycled through one
// process-wide pool: a long exchange allocates only while its queue grows past its largest size.
//
// THREADS: the chunk pool is a plain global list without a lock, on purpose (one thread does all
// the networking). Every queue of a process, and every object that holds one, must be used from
// that one thread.
#pragma once

#include "support/fixed_string.h"

#include <cstdint>

// One chunk. A chunk is full when `used` reaches data_size.
struct private_socket_queue_buffer {
    static constexpr int32_t data_size = 4072;

    int32_t used;                      // bytes written into `data`
    int32_t read_position;             // bytes of `data` already read (0..used)
    private_socket_queue_buffer *next; // the following chunk of the queue, or of the pool
    char data[data_size];

    // A chunk from the pool, or a newly allocated one when the pool is empty; reset to empty
    // (used, read position and next 0, first data byte 0). Null when memory ran out.
    static private_socket_queue_buffer *get_buffer();
    // Pushes `chunk` onto the pool; it is never freed. Null is ignored.
    static void release(private_socket_queue_buffer *chunk);

    // Free chunks in the pool now.
    static int32_t pool_size();
    // Chunks ever taken from the heap by this process.
    static int32_t allocated_count();
};

class tavi_socket_data_queue {
public:
    // An empty queue: no chunk, no write chunk, max_buffers -1, buffer count 0.
    tavi_socket_data_queue() = default;
    // Gives every chunk back to the pool.
    ~tavi_socket_data_queue() { release_buffers(); }
    tavi_socket_data_queue(const tavi_socket_data_queue &) = delete;
    tavi_socket_data_queue &operator=(const tavi_socket_data_queue &) = delete;

    // Limit on the number of chunks; zero or negative means no limit. A full queue refuses bytes
    // silently: add_byte gives 0, add_bytes and add_text a short count.
    int32_t max_buffers = -1;

    // ---- adding ------------------------------------------------------------------------------

    // Appends an empty chunk and makes it the write chunk (also when the last chunk still had
    // room). 1 on success; 0 when max_buffers is reached (silently) or memory ran out (reported,
    // category REPORT_RESOURCE), the queue then unchanged.
    int try_create_new_buffer();
    // Stores one byte; 1, or 0 when no chunk could be had.
    int add_byte(char byte);
    // Stores bytes in order until one cannot be stored; the number stored (0 for a count of 0 or
    // less or null data).
    int add_bytes(const void *data, int count);
    // add_bytes of the characters of `text` without its terminator; null stores nothing.
    int add_text(const char *text);

    // ---- taking out --------------------------------------------------------------------------
    // Chunks read to their end go back to the pool at once when full; the partly filled last
    // chunk stays, empty, and keeps receiving bytes. A chunk that is not full but has another
    // behind it (see try_create_new_buffer) is released with a warning (REPORT_MISUSE) once it
    // has no unread byte, and reading goes on behind it.

    // Moves up to `maximum` bytes into `destination`; the number moved (0 when empty, for a
    // maximum of 0 or less, or a null destination).
    int read_block(void *destination, int maximum);
    // Takes one line into `destination` (cleared first): bytes up to a line feed, which is
    // consumed and not stored (a carriage return is stored like any other byte). Returns the
    // number of characters stored, so an empty line and an empty queue both give 0. A line
    // longer than fixed_string::max_length gives max_length characters with a warning
    // (REPORT_MISUSE); the rest of the line stays queued. Data that ends without a line feed
    // gives what there was, taken out of the queue.
    int get_line(fixed_string &destination);
    // Copies every unread byte into `destination` without taking any out. 1 on success (a queue
    // with no unread byte leaves `destination` untouched). 0 with a warning (REPORT_MISUSE) at a
    // zero byte, or when the copy reaches max_length characters, so at most max_length - 1 bytes
    // copy successfully; `destination` then keeps what was copied.
    int copy_text_without_remove(fixed_string &destination) const;

    // ---- emptying ----------------------------------------------------------------------------

    // Gives every chunk back to the pool: no chunk, no write chunk, count 0; max_buffers stays.
    void clear();
    // The same, for an owner that is going away.
    void release_buffers() { clear(); }

    // ---- queries -----------------------------------------------------------------------------

    // Unread bytes in the queue.
    int get_data_length() const;
    // Bytes that may still be added before max_buffers is reached (bytes read out of a chunk
    // still count as taken until the chunk is released), or -1 when there is no limit.
    int get_remaining_space() const;
    // 1 when there is no unread byte (no chunk, or only drained ones), else 0.
    int is_empty() const;

    int32_t buffer_count() const { return buffer_count_; }
    // The oldest chunk (follow `next` for the rest), or null. For inspection only.
    const private_socket_queue_buffer *head() const { return head_; }
    // The chunk that receives the next byte, or null when the last chunk is full or none exists.
    const private_socket_queue_buffer *write_buffer() const { return write_; }

private:
    // Unlinks the head chunk and gives it to the pool.
    void drop_head();
    // Steps past a head chunk read to its end; see the .cpp for the rules. `reader` names the
    // operation in warnings. Returns true when reading may go on with the new head.
    bool release_read_head(const char *reader);
    void skip_empty_head(const char *reader);

    private_socket_queue_buffer *head_ = nullptr;
    private_socket_queue_buffer *write_ = nullptr;
    int32_t buffer_count_ = 0;
};
