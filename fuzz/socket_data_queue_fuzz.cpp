// Fuzz target for the byte queue: random operations on one queue beside a std::deque<char>
// model; every result, every byte that comes out and the chunk structure must agree with it.
#include "net/socket_data_queue.h"
#include "support/debug_log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

namespace {

void check_at(bool condition, int line)
{
    if (!condition) {
        fprintf(stderr, "check failed at line %d\n", line);
        abort();
    }
}
#define check(condition) check_at(condition, __LINE__)

constexpr int chunk_size = private_socket_queue_buffer::data_size;

// Reads the operation stream: one byte picks the operation, the next ones its arguments.
class input {
public:
    input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    int byte() { return at_ < size_ ? data_[at_++] : 0; }
    // A length that reaches past chunk boundaries now and then.
    int length()
    {
        int scale = byte();
        int low = byte();
        switch (scale & 3) {
        case 0:
            return low;
        case 1:
            return chunk_size - 8 + (low & 15);
        case 2:
            return low * 41;
        default:
            return 5990 + (low & 15);
        }
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

void check_structure(const tavi_socket_data_queue &queue, const std::deque<char> &model)
{
    int chunks = 0;
    long unread = 0;
    const private_socket_queue_buffer *last = nullptr;
    for (const private_socket_queue_buffer *c = queue.head(); c; c = c->next) {
        check(c->used >= 0 && c->used <= chunk_size);
        check(c->read_position >= 0 && c->read_position <= c->used);
        // A full chunk is released as soon as it has been read to its end.
        check(c->used < chunk_size || c->read_position < chunk_size);
        unread += c->used - c->read_position;
        last = c;
        chunks++;
    }
    check(chunks == queue.buffer_count());
    check(queue.write_buffer() == (last && last->used < chunk_size ? last : nullptr));
    check(unread == long(model.size()));
    check(queue.get_data_length() == int(model.size()));
    check(queue.is_empty() == int(model.empty()));
    if (queue.max_buffers <= 0)
        check(queue.get_remaining_space() == -1);
    // This queue is the only user of the pool: every chunk ever made is in one or the other.
    check(private_socket_queue_buffer::allocated_count() ==
          private_socket_queue_buffer::pool_size() + chunks);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    report_error_disable();
    input in(data, size);
    tavi_socket_data_queue queue;
    std::deque<char> model;
    std::string buffer;
    uint8_t next_byte = 0;

    for (int steps = 0; in.more() && steps < 200; steps++) {
        switch (in.byte() % 11) {
        case 0: { // add_bytes of a pattern that holds line feeds and zero bytes
            int n = in.length();
            int stride = in.byte();
            buffer.assign(size_t(n), '\0');
            for (int i = 0; i < n; i++) {
                buffer[size_t(i)] = char(next_byte);
                next_byte = uint8_t(next_byte + 1 + (stride & 7));
            }
            int stored = queue.add_bytes(buffer.data(), n);
            check(stored >= 0 && stored <= n);
            // Short only at the limit, which the queue then has reached.
            check(stored == n ||
                  (queue.max_buffers > 0 && queue.buffer_count() >= queue.max_buffers &&
                   !queue.write_buffer()));
            model.insert(model.end(), buffer.begin(), buffer.begin() + stored);
            break;
        }
        case 1: { // add_byte
            char b = char(in.byte());
            int stored = queue.add_byte(b);
            check(stored == 1 || (stored == 0 && queue.max_buffers > 0));
            if (stored)
                model.push_back(b);
            break;
        }
        case 2: { // add_text of a short text
            char text[8];
            int n = in.byte() % 8;
            for (int i = 0; i < n; i++)
                text[i] = char('a' + in.byte() % 26);
            text[n] = 0;
            int stored = queue.add_text(text);
            check(stored <= n && (stored == n || queue.max_buffers > 0));
            model.insert(model.end(), text, text + stored);
            break;
        }
        case 3:
        case 4: { // read_block
            int maximum = in.length() - 3;
            buffer.assign(size_t(maximum > 0 ? maximum : 1), '\0');
            int moved = queue.read_block(buffer.data(), maximum);
            long expected = maximum <= 0 ? 0 : std::min<long>(maximum, long(model.size()));
            check(moved == expected);
            for (int i = 0; i < moved; i++) {
                check(buffer[size_t(i)] == model.front());
                model.pop_front();
            }
            break;
        }
        case 5: { // get_line
            fixed_string line;
            int got = queue.get_line(line);
            size_t take = 0;
            while (take < model.size() && model[take] != '\n' &&
                   take < size_t(fixed_string::max_length))
                take++;
            check(got == int(take) && line.size() == int(take));
            for (size_t i = 0; i < take; i++) {
                check(line.c_str()[i] == model.front());
                model.pop_front();
            }
            if (!model.empty() && model.front() == '\n')
                model.pop_front();
            break;
        }
        case 6: { // copy_text_without_remove
            fixed_string copy("untouched");
            int ok = queue.copy_text_without_remove(copy);
            if (model.empty()) {
                check(ok == 1 && std::string(copy.c_str()) == "untouched");
                break;
            }
            size_t i = 0;
            while (i < model.size() && model[i] != 0 && i + 1 < size_t(fixed_string::max_length))
                i++;
            bool whole = i == model.size();
            check(ok == int(whole));
            for (size_t k = 0; k < size_t(copy.size()); k++)
                check(copy.c_str()[k] == model[k]);
            break;
        }
        case 7:
            queue.clear();
            model.clear();
            break;
        case 8: {
            int limit = in.byte() % 6 - 1;
            queue.max_buffers = limit;
            break;
        }
        case 9: {
            int before = queue.buffer_count();
            int made = queue.try_create_new_buffer();
            check(made == 1 || queue.max_buffers > 0);
            check(queue.buffer_count() == before + made);
            break;
        }
        default: {
            int space = queue.get_remaining_space();
            check(queue.max_buffers <= 0 ? space == -1 : space >= 0);
            break;
        }
        }
        check_structure(queue, model);
    }
    queue.release_buffers();
    check(queue.buffer_count() == 0 && queue.head() == nullptr);
    return 0;
}
