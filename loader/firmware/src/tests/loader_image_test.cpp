// The loader image: 0xA3 writes, everything else stalls.
#include "fake_hal.h"

extern "C" {
#include "loader_image.h"
}

namespace {

TEST_F(FwTest, LoaderWritesTheDataStage) {
    Bytes data(100);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(0xA0 + i);
    fake.ep0_out_data.emplace_back(data.begin(), data.begin() + 64);
    fake.ep0_out_data.emplace_back(data.begin() + 64, data.end());
    fake.setups.push_back(setup_packet(0x40, 0xA3, 0x4000, 0, 100));
    loader_image_step();
    EXPECT_EQ(Bytes(fake.xdata.begin() + 0x4000, fake.xdata.begin() + 0x4064), data);
    EXPECT_EQ(fake.xdata[0x3FFF], 0);
    EXPECT_EQ(fake.xdata[0x4064], 0);
    EXPECT_EQ(fake.acks, 1);
    EXPECT_EQ(fake.stalls, 0);
}

TEST_F(FwTest, LoaderServesNothingElse) {
    struct Case {
        std::uint8_t type, request;
    };
    for (Case c : {Case{0xC0, 0xA3}, Case{0x40, 0xA2}, Case{0x40, 0xB1}, Case{0xC0, 0xB0},
                   Case{0x80, 0x06}, Case{0xC0, 0xA8}, Case{0x00, 0x09}}) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.type) << " " << int(c.request));
        fake.stalls = 0;
        fake.setups.push_back(setup_packet(c.type, c.request, 0x1000, 0, 1));
        loader_image_step();
        EXPECT_EQ(fake.stalls, 1);
        EXPECT_TRUE(fake.ep0_sent.empty());
    }
    EXPECT_EQ(fake.acks, 0);
    EXPECT_TRUE(fake.events_named("disconnect").empty());
}

TEST_F(FwTest, LoaderIdlesWithoutSetup) {
    loader_image_step();
    EXPECT_TRUE(fake.events.empty());
}

} // namespace
