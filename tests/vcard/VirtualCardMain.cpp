#include "VirtualCardKit.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

namespace {

class CardEnvironment : public testing::Environment {
public:
    void SetUp() override { TestSupport::VirtualCardKit::Start(); }
    void TearDown() override { TestSupport::VirtualCardKit::Stop(); }
};

} // namespace

int main(int argc, char** argv)
{
    // The agent tests wait on loopback servers in this event loop.
    QCoreApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new CardEnvironment);
    return RUN_ALL_TESTS();
}
