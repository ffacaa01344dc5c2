// The chunked byte queue: a table of steps with the whole structure checked after each (chunks,
// their used lengths and read positions, the write chunk, the pool), lines, copies, limits, the
// pool's reuse, and running out of memory.
#include "net/socket_data_queue.h"

#include "tests/common/address_limit.h"
#include "tests/common/forked_call.h"
#include "tests/common/log_capture.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <utility>
#include <vector>

namespace {

constexpr int full = private_socket_queue_buffer::data_size;

// Takes every chunk out of the process-wide pool and keeps it until destroyed, so that a test
// sees the pool start empty and can count exactly what goes back into it.
class empty_pool {
public:
    empty_pool()
    {
        hold_.max_buffers = -1;
        while (private_socket_queue_buffer::pool_size() > 0)
            EXPECT_EQ(hold_.try_create_new_buffer(), 1);
    }

private:
    tavi_socket_data_queue hold_;
};

enum class op { add, add_line, read, line, copy, clear, new_buffer, set_max, length, space, empty };

struct step {
    op what;
    int argument;                            // bytes to add (add_line: with its line feed) /
                                             // read maximum / max_buffers
    int result;                              // what the call returns
    std::vector<std::pair<int, int>> chunks; // (used, read position) from the head on
    int pool;                                // free chunks in the pool afterwards
    const char *warning = nullptr;           // the one report this step makes, if any
};

// Runs a table of steps on one queue. Added bytes are a running pattern (without line feeds but
// for the one that ends an added line), and a model string of the unread bytes checks every byte
// that comes out.
class queue_runner {
public:
    void run(const std::vector<step> &steps)
    {
        for (size_t i = 0; i < steps.size(); i++) {
            SCOPED_TRACE("step " + std::to_string(i));
            const step &s = steps[i];
            log_.clear();
            EXPECT_EQ(perform(s), s.result);
            check_structure(s);
            if (s.warning)
                EXPECT_EQ(log_.text(), std::string(s.warning) + "\n");
            else
                EXPECT_EQ(log_.text(), "");
        }
    }

    tavi_socket_data_queue queue;
    std::string model; // the unread bytes, oldest first

private:
    int perform(const step &s)
    {
        switch (s.what) {
        case op::add:
        case op::add_line: {
            std::string bytes;
            for (int k = 0; k < s.argument; k++)
                bytes += char('A' + (next_byte_++ % 23));
            if (s.what == op::add_line && !bytes.empty())
                bytes.back() = '\n';
            int stored = queue.add_bytes(bytes.data(), int(bytes.size()));
            model += bytes.substr(0, size_t(stored > 0 ? stored : 0));
            next_byte_ -= s.argument - stored;
            return stored;
        }
        case op::read: {
            std::string out(size_t(s.argument > 0 ? s.argument : 1), '\0');
            int moved = queue.read_block(out.data(), s.argument);
            if (moved > 0) {
                EXPECT_EQ(out.substr(0, size_t(moved)), model.substr(0, size_t(moved)));
                model.erase(0, size_t(moved));
            }
            return moved;
        }
        case op::line: {
            // The bytes up to the first line feed, which is taken out with them.
            fixed_string line;
            int stored = queue.get_line(line);
            size_t feed = model.find('\n');
            std::string expected = model.substr(0, feed);
            EXPECT_EQ(std::string(line.c_str(), size_t(line.size())), expected);
            model.erase(0, feed == std::string::npos ? model.size() : feed + 1);
            return stored;
        }
        case op::copy: {
            fixed_string copy;
            int ok = queue.copy_text_without_remove(copy);
            EXPECT_EQ(std::string(copy.c_str(), size_t(copy.size())),
                      model.substr(0, size_t(copy.size())));
            return ok;
        }
        case op::clear:
            queue.clear();
            model.clear();
            return 0;
        case op::new_buffer:
            return queue.try_create_new_buffer();
        case op::set_max:
            queue.max_buffers = s.argument;
            return 0;
        case op::length:
            return queue.get_data_length();
        case op::space:
            return queue.get_remaining_space();
        case op::empty:
            return queue.is_empty();
        }
        return -99;
    }

    void check_structure(const step &s)
    {
        std::vector<std::pair<int, int>> seen;
        const private_socket_queue_buffer *last = nullptr;
        for (const private_socket_queue_buffer *c = queue.head(); c; c = c->next) {
            seen.emplace_back(c->used, c->read_position);
            last = c;
        }
        EXPECT_EQ(seen, s.chunks);
        EXPECT_EQ(queue.buffer_count(), int(seen.size()));
        EXPECT_EQ(private_socket_queue_buffer::pool_size(), s.pool);
        // The write chunk is the last chunk unless that one is full.
        const private_socket_queue_buffer *expected_write =
            last && last->used < full ? last : nullptr;
        EXPECT_EQ(queue.write_buffer(), expected_write);
        int unread = 0;
        for (auto &c : seen)
            unread += c.first - c.second;
        EXPECT_EQ(unread, int(model.size()));
    }

    test_util::log_capture log_;
    int next_byte_ = 0;
};

std::string line_of(int length) { return std::string(size_t(length), 'x') + "\n"; }

} // namespace

TEST(SocketDataQueue, NewQueue)
{
    tavi_socket_data_queue queue;
    EXPECT_EQ(queue.max_buffers, -1);
    EXPECT_EQ(queue.buffer_count(), 0);
    EXPECT_EQ(queue.head(), nullptr);
    EXPECT_EQ(queue.write_buffer(), nullptr);
    EXPECT_EQ(queue.is_empty(), 1);
    EXPECT_EQ(queue.get_data_length(), 0);
    EXPECT_EQ(queue.get_remaining_space(), -1);
    char byte;
    EXPECT_EQ(queue.read_block(&byte, 1), 0);
    fixed_string line("kept");
    EXPECT_EQ(queue.get_line(line), 0);
}

TEST(SocketDataQueue, ChunkBoundaries)
{
    empty_pool pool;
    queue_runner r;
    r.run({
        {op::add, 4071, 4071, {{4071, 0}}, 0},
        {op::add, 1, 1, {{full, 0}}, 0},         // full: no write chunk any more
        {op::add, 1, 1, {{full, 0}, {1, 0}}, 0}, // the next byte makes a second chunk
        {op::length, 0, full + 1, {{full, 0}, {1, 0}}, 0},
        {op::empty, 0, 0, {{full, 0}, {1, 0}}, 0},
        {op::read, 4071, 4071, {{full, 4071}, {1, 0}}, 0},
        {op::read, 1, 1, {{1, 0}}, 1},  // a full chunk read to its end goes to the pool
        {op::read, 10, 1, {{1, 1}}, 1}, // a partly filled one stays, empty
        {op::empty, 0, 1, {{1, 1}}, 1},
        {op::read, 10, 0, {{1, 1}}, 1},
        {op::add, 4071, 4071, {{full, 1}}, 1},                    // and receives the next bytes
        {op::add, 4073, 4073, {{full, 1}, {full, 0}, {1, 0}}, 0}, // one from the pool, one new
        {op::read, 0, 0, {{full, 1}, {full, 0}, {1, 0}}, 0},
        {op::read, -5, 0, {{full, 1}, {full, 0}, {1, 0}}, 0},
        {op::read, 9000, 4071 + full + 1, {{1, 1}}, 2},
        {op::add, 3 * full, 3 * full, {{full, 1}, {full, 0}, {full, 0}, {1, 0}}, 0},
        {op::read, 2 * full, 2 * full, {{full, 1}, {1, 0}}, 2},
        {op::clear, 0, 0, {}, 4},
        {op::empty, 0, 1, {}, 4},
        {op::add, 5, 5, {{5, 0}}, 3},
    });
}

TEST(SocketDataQueue, OneBufferLimit)
{
    empty_pool pool;
    queue_runner r;
    r.run({
        {op::set_max, 1, 0, {}, 0},
        {op::space, 0, full, {}, 0},
        {op::add, full + 1, full, {{full, 0}}, 0}, // the byte beyond is refused silently
        {op::space, 0, 0, {{full, 0}}, 0},
        {op::add, 1, 0, {{full, 0}}, 0},
        {op::new_buffer, 0, 0, {{full, 0}}, 0},
        {op::read, 100, 100, {{full, 100}}, 0},
        {op::space, 0, 0, {{full, 100}}, 0}, // read bytes count until the chunk goes
        {op::read, full, full - 100, {}, 1},
        {op::space, 0, full, {}, 1},
        {op::add, 10, 10, {{10, 0}}, 0},
        {op::space, 0, full - 10, {{10, 0}}, 0},
        {op::set_max, 0, 0, {{10, 0}}, 0}, // zero means no limit
        {op::space, 0, -1, {{10, 0}}, 0},
        {op::add, full, full, {{full, 0}, {10, 0}}, 0},
        {op::set_max, 1, 0, {{full, 0}, {10, 0}}, 0},
        {op::space,
         0,
         0,
         {{full, 0}, {10, 0}},
         0,
         "Warning in tavi_socket_data_queue::get_remaining_space(), negative available space?"},
        {op::set_max, 2147483647, 0, {{full, 0}, {10, 0}}, 0},
        {op::space, 0, 2147483647, {{full, 0}, {10, 0}}, 0},
    });
}

TEST(SocketDataQueue, Lines)
{
    struct {
        const char *name;
        std::string data;
        std::vector<int> results; // successive get_line results
        std::string rest;         // unread bytes left afterwards
        bool warns;
    } cases[] = {
        {"carriage return is kept", "abc\r\n", {4}, "", false},
        {"lone line feed", "\n", {0}, "", false},
        {"no line feed", "abc", {3}, "", false},
        {"empty queue", "", {0}, "", false},
        {"two lines", "ab\ncd\n", {2, 2, 0}, "", false},
        {"6000 characters", line_of(6000), {5999}, "x\n", true},
        {"5999 characters fit", line_of(5999) + "y\n", {5999, 1}, "", false},
        {"line across chunks", std::string(4070, 'a') + "bcde\nf", {4074, 1}, "", false},
        {"line feed last in a chunk", std::string(4071, 'a') + "\nz", {4071, 1}, "", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_util::log_capture log;
        tavi_socket_data_queue queue;
        ASSERT_EQ(queue.add_bytes(c.data.data(), int(c.data.size())), int(c.data.size()));
        std::string taken;
        for (int expected : c.results) {
            fixed_string line;
            EXPECT_EQ(queue.get_line(line), expected);
            EXPECT_EQ(line.size(), expected);
            taken += std::string(line.c_str(), size_t(line.size()));
        }
        std::string rest(size_t(queue.get_data_length()), '\0');
        EXPECT_EQ(queue.read_block(rest.data(), int(rest.size())), int(rest.size()));
        EXPECT_EQ(rest, c.rest);
        // Everything taken was the data without its line feeds, in order.
        std::string without_feeds;
        for (char ch : c.data.substr(0, c.data.size() - c.rest.size()))
            if (ch != '\n')
                without_feeds += ch;
        EXPECT_EQ(taken, without_feeds);
        EXPECT_EQ(log.text(), c.warns ? "Warning in tavi_socket_data_queue::get_line(), dest "
                                        "buffer full.\n"
                                      : "");
    }
}

TEST(SocketDataQueue, CopyWithoutRemove)
{
    struct {
        const char *name;
        std::string data;
        int result;
        std::string copied;
        const char *warning;
    } cases[] = {
        {"text", "GET / HTTP/1.1\r\n", 1, "GET / HTTP/1.1\r\n", nullptr},
        {"across chunks", std::string(5000, 'q'), 1, std::string(5000, 'q'), nullptr},
        {"zero byte", std::string("ab\0cd", 5), 0, "ab",
         "Warning in tavi_socket_data_queue::copy_text_without_remove(), bailing on data zero."},
        {"5998 bytes", std::string(5998, 'w'), 1, std::string(5998, 'w'), nullptr},
        {"5999 bytes fill it", std::string(5999, 'w'), 0, std::string(5999, 'w'),
         "Warning in tavi_socket_data_queue::copy_text_without_remove(), dest buffer full."},
        {"more", std::string(7000, 'w'), 0, std::string(5999, 'w'),
         "Warning in tavi_socket_data_queue::copy_text_without_remove(), dest buffer full."},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_util::log_capture log;
        tavi_socket_data_queue queue;
        ASSERT_EQ(queue.add_bytes(c.data.data(), int(c.data.size())), int(c.data.size()));
        fixed_string copy("old");
        EXPECT_EQ(queue.copy_text_without_remove(copy), c.result);
        EXPECT_EQ(std::string(copy.c_str(), size_t(copy.size())), c.copied);
        EXPECT_EQ(log.text(), c.warning ? std::string(c.warning) + "\n" : "");
        // Nothing left the queue.
        EXPECT_EQ(queue.get_data_length(), int(c.data.size()));
        std::string all(c.data.size(), '\0');
        EXPECT_EQ(queue.read_block(all.data(), int(all.size())), int(all.size()));
        EXPECT_EQ(all, c.data);
    }

    // No unread byte, whether the queue never had a chunk or was read empty: success, and the
    // destination is left as it was.
    tavi_socket_data_queue never;
    fixed_string untouched("before");
    EXPECT_EQ(never.copy_text_without_remove(untouched), 1);
    EXPECT_STREQ(untouched.c_str(), "before");
    tavi_socket_data_queue drained;
    ASSERT_EQ(drained.add_text("abc"), 3);
    char out[3];
    ASSERT_EQ(drained.read_block(out, 3), 3);
    EXPECT_EQ(drained.copy_text_without_remove(untouched), 1);
    EXPECT_STREQ(untouched.c_str(), "before");
}

TEST(SocketDataQueue, ExtraBufferBehindAPartlyFilledOne)
{
    // try_create_new_buffer while the last chunk still has room leaves a partly filled chunk in
    // the middle. Its bytes and those behind it still come out, in order, with a warning.
    empty_pool pool;
    queue_runner r;
    r.run({
        {op::add, 10, 10, {{10, 0}}, 0},
        {op::new_buffer, 0, 1, {{10, 0}, {0, 0}}, 0},
        {op::add, 5, 5, {{10, 0}, {5, 0}}, 0},
        {op::read, 4, 4, {{10, 4}, {5, 0}}, 0},
        {op::read,
         100,
         11,
         {{5, 5}},
         1,
         "Warning in tavi_socket_data_queue::read_block(), more buffers in list than expected."},
        // A drained head with a chunk behind it.
        {op::new_buffer, 0, 1, {{5, 5}, {0, 0}}, 0},
        {op::add, 3, 3, {{5, 5}, {3, 0}}, 0},
        {op::empty, 0, 0, {{5, 5}, {3, 0}}, 0},
        {op::length,
         0,
         3,
         {{5, 5}, {3, 0}},
         0,
         "Warning in tavi_socket_data_queue::read_block(), top buffer empty in list of other "
         "buffers."},
        {op::copy,
         0,
         1,
         {{5, 5}, {3, 0}},
         0,
         "Warning in tavi_socket_data_queue::copy_text_without_remove(), top buffer empty in "
         "list of other buffers."},
        {op::read,
         100,
         3,
         {{3, 3}},
         1,
         "Warning in tavi_socket_data_queue::read_block(), top buffer empty in list of other "
         "buffers."},
        // The same for a line: it comes out whole from the chunk behind the drained head.
        {op::new_buffer, 0, 1, {{3, 3}, {0, 0}}, 0},
        {op::add_line, 6, 6, {{3, 3}, {6, 0}}, 0},
        {op::add, 2, 2, {{3, 3}, {8, 0}}, 0},
        {op::line,
         0,
         5,
         {{8, 6}},
         1,
         "Warning in tavi_socket_data_queue::get_line(), top buffer empty in list of other "
         "buffers."},
        {op::line, 0, 2, {{8, 8}}, 1}, // what follows has no line feed: it comes out as it is
    });

    test_util::log_capture log;
    tavi_socket_data_queue queue;
    ASSERT_EQ(queue.add_text("ab"), 2);
    ASSERT_EQ(queue.try_create_new_buffer(), 1);
    ASSERT_EQ(queue.add_text("c\nd"), 3);
    fixed_string line;
    EXPECT_EQ(queue.get_line(line), 3);
    EXPECT_STREQ(line.c_str(), "abc");
    EXPECT_EQ(log.text(), "Warning in tavi_socket_data_queue::get_line(), more buffers in list "
                          "than expected.\n");
    EXPECT_EQ(queue.get_line(line), 1);
    EXPECT_STREQ(line.c_str(), "d");
}

TEST(SocketDataQueue, SecondFillAllocatesNothing)
{
    empty_pool pool;
    const std::string data(5 * full + 123, 'z');
    std::string out(data.size(), '\0');
    tavi_socket_data_queue queue;

    int32_t before = private_socket_queue_buffer::allocated_count();
    ASSERT_EQ(queue.add_bytes(data.data(), int(data.size())), int(data.size()));
    EXPECT_EQ(private_socket_queue_buffer::allocated_count(), before + 6);
    ASSERT_EQ(queue.read_block(out.data(), int(out.size())), int(out.size()));
    EXPECT_EQ(private_socket_queue_buffer::pool_size(), 5); // the partly filled one stays
    queue.clear();
    EXPECT_EQ(private_socket_queue_buffer::pool_size(), 6);

    // Refilled and drained again, by this queue and by another one: nothing new is allocated.
    for (int round = 0; round < 3; round++) {
        tavi_socket_data_queue other;
        tavi_socket_data_queue &q = round == 1 ? other : queue;
        ASSERT_EQ(q.add_bytes(data.data(), int(data.size())), int(data.size()));
        EXPECT_EQ(private_socket_queue_buffer::pool_size(), 0);
        ASSERT_EQ(q.read_block(out.data(), int(out.size())), int(out.size()));
        EXPECT_EQ(out, data);
        q.release_buffers();
    }
    EXPECT_EQ(private_socket_queue_buffer::allocated_count(), before + 6);
    EXPECT_EQ(private_socket_queue_buffer::pool_size(), 6);

    // A queue that goes away gives its chunks back.
    {
        tavi_socket_data_queue short_lived;
        ASSERT_EQ(short_lived.add_bytes(data.data(), 2 * full), 2 * full);
        EXPECT_EQ(private_socket_queue_buffer::pool_size(), 4);
    }
    EXPECT_EQ(private_socket_queue_buffer::pool_size(), 6);
}

TEST(SocketDataQueue, TextAndNullArguments)
{
    tavi_socket_data_queue queue;
    EXPECT_EQ(queue.add_text(nullptr), 0);
    EXPECT_EQ(queue.add_bytes(nullptr, 5), 0);
    EXPECT_EQ(queue.add_bytes("abc", 0), 0);
    EXPECT_EQ(queue.add_bytes("abc", -1), 0);
    EXPECT_EQ(queue.buffer_count(), 0);
    EXPECT_EQ(queue.add_text("hello"), 5);
    EXPECT_EQ(queue.add_byte('!'), 1);
    char out[16] = {};
    EXPECT_EQ(queue.read_block(nullptr, 5), 0);
    EXPECT_EQ(queue.read_block(out, int(sizeof out)), 6);
    EXPECT_STREQ(out, "hello!");
}

TEST(SocketDataQueue, OutOfMemoryIsReportedAndLeavesTheQueueUsable)
{
    if (!test_util::address_limit_supported)
        GTEST_SKIP() << "the sanitizer's allocator does not let malloc fail";
    auto result = test_util::run_forked([] {
        test_util::log_capture log;
        empty_pool pool;
        tavi_socket_data_queue queue;
        std::string block(1 << 20, 'm');
        // Address space given back once the queue has run out, so that the checks below can
        // allocate. Mapped directly: malloc might keep a freed block for itself.
        const size_t ballast_size = 8 << 20;
        void *ballast =
            mmap(nullptr, ballast_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (ballast == MAP_FAILED)
            return std::string("no ballast");
        if (!test_util::limit_address_space(1024 * 1024))
            return std::string("no limit");
        long stored = 0;
        for (int i = 0; i < 64; i++) {
            int n = queue.add_bytes(block.data(), int(block.size()));
            stored += n;
            if (n < int(block.size()))
                break;
        }
        munmap(ballast, ballast_size);
        std::string out;
        out += "short=" + std::to_string(stored < 64L * (1 << 20));
        out += " whole_chunks=" + std::to_string(stored % full == 0);
        out += " length=" + std::to_string(queue.get_data_length() == stored);
        // Reading frees room in the pool; the queue takes bytes again.
        std::string sink(size_t(full), '\0');
        out += " read=" + std::to_string(queue.read_block(sink.data(), full));
        out += " add=" + std::to_string(queue.add_bytes(block.data(), full));
        out += "\n" + log.text();
        return out;
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "short=1 whole_chunks=1 length=1 read=4072 add=4072\n"
                             "Error in tavi_socket_data_queue::try_create_new_buffer(), memory "
                             "allocation fail in private_socket_queue_buffer::get_buffer().\n");
}
