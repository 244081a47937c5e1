// Vendor requests of the main image and the power rule.
#include "fake_hal.h"

namespace {

void request(std::uint8_t type, std::uint8_t req, std::uint16_t value = 0, std::uint16_t length = 0) {
    struct fw_setup s = {type, req, value, 0, length};
    requests_handle(&s);
}

void vendor_out(std::uint8_t req, std::uint16_t value = 0, std::uint16_t length = 0) {
    request(0x40, req, value, length);
}
Bytes vendor_in(std::uint8_t req, std::uint16_t value, std::uint16_t length) {
    fake.ep0_sent.clear();
    request(0xC0, req, value, length);
    return concat(fake.ep0_sent);
}

struct CounterCase {
    const char *name;
    int opens;
    int closes;
    int expected;
};

class FwOpenCounterTest : public FwTest, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(FwOpenCounterTest, Saturates) {
    const auto &c = GetParam();
    for (int i = 0; i < c.opens; ++i)
        vendor_out(0xB1);
    for (int i = 0; i < c.closes; ++i)
        vendor_out(0xB2);
    EXPECT_EQ(requests_open_count(), c.expected);
    EXPECT_EQ(fake.acks, c.opens + c.closes);
    EXPECT_EQ(fake.stalls, 0);
    EXPECT_TRUE(fake.ep0_sent.empty());
}

INSTANTIATE_TEST_SUITE_P(FwCounts, FwOpenCounterTest,
                         ::testing::Values(CounterCase{"close_at_zero", 0, 1, 0},
                                           CounterCase{"open_close_close", 1, 2, 0},
                                           CounterCase{"two_opens", 2, 0, 2},
                                           CounterCase{"up_to_255", 255, 0, 255},
                                           CounterCase{"stops_at_255", 300, 0, 255},
                                           CounterCase{"down_from_255", 300, 1, 254}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FwTest, SerialMemoryRequestReadsTheChipAgain) {
    fake.serial_memory = text("ABCDEFGHI");
    EXPECT_EQ(vendor_in(0xB0, 0, 9), text("ABCDEFGHI"));
    // Raw bytes, not the cleaned serial number, and as they are now.
    fake.serial_memory = {'X', 0x00, 0xFF, '1', '2', '3', '4', '5', '6'};
    EXPECT_EQ(vendor_in(0xB0, 0, 64), (Bytes{'X', 0x00, 0xFF, '1', '2', '3', '4', '5', '6'}));
    EXPECT_EQ(fake.i2c_reads.size(), 2u);
    EXPECT_EQ(fake.acks, 2);
    EXPECT_EQ(vendor_in(0xB0, 0, 4), (Bytes{'X', 0x00, 0xFF, '1'}));
    EXPECT_EQ(fake.ep0_sent[0].size(), 4u);
}

TEST_F(FwTest, CpuControlRequestAnswersOneByte) {
    fake.cpucs = 0x05;
    EXPECT_EQ(vendor_in(0xA6, 0, 1), Bytes{0x05});
    fake.cpucs = 0x9A;
    EXPECT_EQ(vendor_in(0xA6, 0, 8), Bytes{0x9A});
}

struct MemoryCase {
    std::uint8_t request;
    std::uint16_t address;
    std::size_t length;
};

class FwMemoryRequestTest : public FwTest, public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(FwMemoryRequestTest, WritesThenReadsBack) {
    const auto &c = GetParam();
    Bytes data(c.length);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    for (std::size_t at = 0; at < data.size(); at += 64)
        fake.ep0_out_data.emplace_back(data.begin() + at, data.begin() + std::min(at + 64, data.size()));
    vendor_out(c.request, c.address, static_cast<std::uint16_t>(c.length));
    EXPECT_EQ(Bytes(fake.xdata.begin() + c.address, fake.xdata.begin() + c.address + c.length), data);
    EXPECT_EQ(fake.xdata[c.address + c.length], 0) << "wrote past the data stage";
    EXPECT_EQ(fake.acks, 1);

    EXPECT_EQ(vendor_in(c.request, c.address, static_cast<std::uint16_t>(c.length)), data);
    for (const auto &p : fake.ep0_sent)
        EXPECT_LE(p.size(), 64u);
    EXPECT_EQ(fake.stalls, 0);
}

INSTANTIATE_TEST_SUITE_P(FwRequests, FwMemoryRequestTest,
                         ::testing::Values(MemoryCase{0xA3, 0x1000, 16}, MemoryCase{0xA3, 0x2000, 150},
                                           MemoryCase{0xA2, 0x0400, 1}, MemoryCase{0xA2, 0x3000, 64}),
                         [](const auto &info) {
                             return (info.param.request == 0xA2 ? std::string("A2_") : std::string("A3_")) +
                                    std::to_string(info.param.length) + "_bytes";
                         });

TEST_F(FwTest, RestartRequestAnswersThenReEnumerates) {
    fake.now_ms = 100;
    EXPECT_EQ(vendor_in(0xA8, 0, 1), Bytes{0x07});
    std::vector<FakeEvent> expected = {{"ep0_send", 100}, {"ack", 100},       {"delay 1000", 100},
                                       {"disconnect", 1100}, {"delay 1500", 1100}, {"connect", 2600}};
    EXPECT_EQ(fake.events, expected);
}

TEST_F(FwTest, OtherRequestsStall) {
    struct Case {
        std::uint8_t type, request;
    };
    for (Case c : {Case{0x40, 0xB3}, Case{0xC0, 0xA0}, Case{0x40, 0x00}, Case{0xC0, 0xA9},
                   Case{0x40, 0xA4}, Case{0x20, 0xB1}, Case{0x00, 0x05}, Case{0x80, 0x07}}) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.type) << " " << int(c.request));
        fake.stalls = 0;
        fake.acks = 0;
        request(c.type, c.request, 0, 0);
        EXPECT_EQ(fake.stalls, 1);
        EXPECT_EQ(fake.acks, 0);
    }
    EXPECT_EQ(requests_open_count(), 0) << "a class request 0xB1 is not the open request";
}

TEST_F(FwTest, ConfigurationCanBeSetAndRead) {
    request(0x00, 0x09, 1);
    EXPECT_EQ(fake.acks, 1);
    fake.ep0_sent.clear();
    request(0x80, 0x08, 0, 1);
    EXPECT_EQ(concat(fake.ep0_sent), Bytes{1});
    request(0x00, 0x09, 2);
    EXPECT_EQ(fake.stalls, 1);
}

struct PowerCase {
    int opens;
    int sense;
    int expected;
};

class FwPowerRuleTest : public FwTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(FwPowerRuleTest, OutputFollowsSenseOnlyWhileOpen) {
    const auto &c = GetParam();
    for (int i = 0; i < c.opens; ++i)
        vendor_out(0xB1);
    fake.power_control = 1 - c.expected; // start from the other level
    fake.power_sense = c.sense;
    requests_apply_power_rule();
    EXPECT_EQ(fake.power_control, c.expected);
}

INSTANTIATE_TEST_SUITE_P(FwLevels, FwPowerRuleTest,
                         ::testing::Values(PowerCase{0, 0, 0}, PowerCase{0, 1, 0}, PowerCase{1, 0, 0},
                                           PowerCase{1, 1, 1}, PowerCase{3, 1, 1}, PowerCase{3, 0, 0}),
                         [](const auto &info) {
                             return "open" + std::to_string(info.param.opens) + "_sense" +
                                    std::to_string(info.param.sense);
                         });

TEST_F(FwTest, PowerDropsWhenTheLastOpenCloses) {
    fake.power_sense = 1;
    vendor_out(0xB1);
    vendor_out(0xB1);
    requests_apply_power_rule();
    EXPECT_EQ(fake.power_control, 1);
    vendor_out(0xB2);
    requests_apply_power_rule();
    EXPECT_EQ(fake.power_control, 1);
    vendor_out(0xB2);
    requests_apply_power_rule();
    EXPECT_EQ(fake.power_control, 0);
}

} // namespace
