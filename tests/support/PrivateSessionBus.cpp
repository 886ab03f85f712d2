// Linked into the binaries that use a session bus: before any test runs, a
// session bus of the process's own, on which nothing can be activated. A
// desktop's services (the real desktop portal above all) are never started by
// a test's call, so the tests behave alike whether or not the machine has them.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "tests/support/PrivateBus.h"

namespace {

class PrivateSessionBus : public testing::Environment {
public:
    void SetUp() override {
        bus_ = std::make_unique<bustest::PrivateBus>();
        if (!bus_->ready())
            std::fprintf(stderr, "private session bus: %s; the inherited bus is used\n", bus_->problem().c_str());
    }
    void TearDown() override { bus_.reset(); }

private:
    std::unique_ptr<bustest::PrivateBus> bus_;
};

[[maybe_unused]] testing::Environment* const kBus = testing::AddGlobalTestEnvironment(new PrivateSessionBus);

}  // namespace
