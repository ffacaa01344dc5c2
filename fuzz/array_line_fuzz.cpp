// Number-array lines: reading arbitrary lines into int and byte arrays of a size taken from the
// input never touches a slot outside the line's ten, and arrays made from the input are written
// and read back line by line to the same values.
#include "fuzz/fuzz_input.h"
#include "support/debug_log.h"
#include "support/record_file.h"

#include <string>
#include <vector>

namespace {

constexpr int sentinel = 0x5a5a5a5a;

// Reads the lines of `stream` into a heap array of `count` slots, with `line_number_text` as
// every line's number, checking what each call may change.
template <class T, class Read>
void read_lines(FILE *stream, const char *line_number_text, int count, Read read_line)
{
    T *values = static_cast<T *>(malloc(sizeof(T) * size_t(count > 0 ? count : 1)));
    long line = strtol(line_number_text, nullptr, 10);
    for (int calls = 0; calls < 100000; calls++) {
        for (int i = 0; i < count; i++)
            values[i] = T(sentinel);
        long before = ftell(stream);
        int result = read_line(stream, line_number_text, values, count);
        fuzz_check(result == 0 || result == 1);
        fuzz_check(result == (line >= 0 && line < count && line * array_values_per_line < count));
        for (int i = 0; i < count; i++)
            if (!result || i < line * array_values_per_line ||
                i >= (line + 1) * array_values_per_line)
                fuzz_check(values[i] == T(sentinel));
        if (feof(stream) || (ftell(stream) == before && fgetc(stream) == EOF))
            break;
    }
    free(values);
}

// Writes `values` with the array writer and reads them back as the writer's reader would.
template <class T, class Write, class Read>
void round_trip(const std::vector<T> &values, Write write, Read read_line)
{
    char *text = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&text, &length);
    fuzz_check(out && write(out, "v", values.data(), int(values.size())) == 1);
    fclose(out);
    std::vector<T> back(values.size(), T(0));
    FILE *in = fmemopen(text, length ? length : 1, "r");
    fuzz_check(in != nullptr);
    char number[64];
    int lines = 0;
    while (fscanf(in, " v%63[0-9]", number) == 1) {
        fuzz_check(read_line(in, number, back.data(), int(back.size())) == 1);
        lines++;
    }
    fclose(in);
    free(text);
    fuzz_check(lines == int((values.size() + array_values_per_line - 1) / array_values_per_line));
    fuzz_check(back == values);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    report_error_disable();
    if (size < 2)
        return 0;
    // The first byte sizes the arrays; the line number is the text up to the first line feed.
    int count = data[0];
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t line_end = rest.find('\n');
    std::string line_number = rest.substr(0, line_end == std::string::npos ? 32 : line_end);
    line_number = line_number.substr(0, line_number.find('\0'));
    {
        fuzz_stream input(data + 1, size - 1);
        if (input.get())
            read_lines<int>(input.get(), line_number.c_str(), count, fget_int_array_line);
    }
    {
        fuzz_stream input(data + 1, size - 1);
        if (input.get())
            read_lines<char>(input.get(), line_number.c_str(), count, fget_char_array_line);
    }

    std::vector<int> ints;
    for (size_t i = 1; i + 4 <= size; i += 4) {
        uint32_t value;
        memcpy(&value, data + i, 4);
        ints.push_back(int(value));
    }
    round_trip(ints, fput_int_array, fget_int_array_line);
    std::vector<char> bytes(data + 1, data + size);
    round_trip(bytes, fput_char_array, fget_char_array_line);
    return 0;
}
