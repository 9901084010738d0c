// The fixture the sweep tests share: the CRC tables are built once, and each
// test runs over a table of streams or failures.
#ifndef UNPACK_TESTS_SWEEP_FIXTURE_H
#define UNPACK_TESTS_SWEEP_FIXTURE_H

#include <gtest/gtest.h>

#include "unpack_decoder.h"

namespace unpack {
namespace fuzz {

template <typename Case>
class SweepFixture : public ::testing::TestWithParam<Case> {
};

}  // namespace fuzz
}  // namespace unpack

#endif
