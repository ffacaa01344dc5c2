// Linked into the end-to-end programs, which start real launchers: a launcher looks up its update
// server and calls it. Before main, the program moves into a network namespace of its own with
// loopback alone, so that nothing it starts can send a packet beyond this machine; every test
// fails when that could not be done.
#include "tests/common/private_network.h"

#include <gtest/gtest.h>
#include <string>

namespace {

class offline_environment : public ::testing::Environment {
public:
    explicit offline_environment(std::string error) : error_(std::move(error)) {}
    void SetUp() override
    {
        ASSERT_EQ(error_, "") << "the launcher must not reach beyond loopback, and a private "
                                 "network namespace could not be made (this needs root)";
    }

private:
    std::string error_;
};

// Before main no thread or process of the program exists yet, as unshare() needs.
const bool offline = [] {
    ::testing::AddGlobalTestEnvironment(
        new offline_environment(test_util::enter_private_network()));
    return true;
}();

} // namespace
