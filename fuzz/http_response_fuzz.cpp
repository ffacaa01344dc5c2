// Fuzz target for the HTTP receive side as a client: any bytes, after a GET or HEAD, fed whole
// and in pieces, give the same callbacks and results, and never more body than announced.
#include "http_exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    http_fuzz::run_both_ways(data, size, false);
    return 0;
}
