// Fuzz target for the HTTP receive side as a server: any bytes, fed whole and in pieces, give the
// same callbacks, results and answers (100, 400 or a small response), and never more body than
// announced.
#include "http_exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    http_fuzz::run_both_ways(data, size, true);
    return 0;
}
