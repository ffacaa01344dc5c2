// The text every file manifest begins with, written out once for the tests. It is not taken from
// the updater: a change to the updater's text must show as a failing test, not pass unseen.
#pragma once

#include <string>

namespace test_util {

// The four comment lines and the empty line every manifest starts with.
inline const std::string manifest_header =
    "# This is an automatically generated file - do not modify\n"
    "# It contains a list of the files currently managed by the\n"
    "# updater.  Changing or deleting it may cause your next\n"
    "# update to download far more things than it needs.\n"
    "\n";

} // namespace test_util
