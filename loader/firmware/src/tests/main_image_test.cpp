// The main image's start-up and main loop, as the host sees them.
#include "fake_hal.h"

extern "C" {
#include "main_image.h"
}

namespace {

void host_setup(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t length) {
    fake.setups.push_back(setup_packet(type, request, value, 0, length));
}

Bytes utf16(const char *s) {
    Bytes out{static_cast<std::uint8_t>(2 + 2 * std::strlen(s)), 0x03};
    for (; *s; ++s) {
        out.push_back(static_cast<std::uint8_t>(*s));
        out.push_back(0);
    }
    return out;
}

TEST_F(FwTest, StartLeavesTheBusWaitsAndComesBack) {
    fake.now_ms = 7;
    fake.serial_memory = text("MTR000042");
    // External RAM holds anything at power-up: the string must be built by the start.
    std::fill(std::begin(fw_serial_string), std::end(fw_serial_string), 0xA5);
    main_image_start();
    EXPECT_EQ(fake.inits, 1);
    std::vector<FakeEvent> expected = {{"disconnect", 7}, {"delay 1500", 7}, {"connect", 1507}};
    EXPECT_EQ(fake.events, expected);
    ASSERT_EQ(fake.i2c_reads.size(), 1u);

    host_setup(0x80, 0x06, 0x0302, 255);
    main_image_step();
    EXPECT_EQ(concat(fake.ep0_sent), utf16("MTR000042"));
}

TEST_F(FwTest, StartSkipsReEnumerationAfterASetupRequest) {
    fake.serial_memory = {'A', 'B', 'C', 0x01, 'D', 'E', 'F', 'G', 'H'};
    host_setup(0x80, 0x06, 0x0302, 255);
    main_image_start();
    EXPECT_TRUE(fake.events_named("disconnect").empty());
    EXPECT_TRUE(fake.events_named("connect").empty());
    EXPECT_EQ(fake.now_ms, 0u);
    main_image_step();
    EXPECT_EQ(concat(fake.ep0_sent), utf16("ABC______"));
    EXPECT_TRUE(fake.setups.empty());
}

TEST_F(FwTest, LoopBridgesBothDirections) {
    main_image_start();
    fake.events.clear();
    fake.bulk_out.push_back(text("MES\r"));
    fake.serial_in.assign({'4', '2', '\r', '\n'});
    main_image_step();
    EXPECT_EQ(fake.serial_out, text("MES\r"));
    EXPECT_EQ(concat(fake.bulk_in), text("42\r\n"));
}

TEST_F(FwTest, LoopAppliesThePowerRuleAfterOpen) {
    main_image_start();
    fake.power_sense = 1;
    main_image_step();
    EXPECT_EQ(fake.power_control, 0) << "closed meter keeps the output low";
    host_setup(0x40, 0xB1, 0, 0);
    main_image_step();
    EXPECT_EQ(requests_open_count(), 1);
    EXPECT_EQ(fake.power_control, 1);
    fake.power_sense = 0;
    main_image_step();
    EXPECT_EQ(fake.power_control, 0);
}

TEST_F(FwTest, PowerOnRequestThroughTheLoop) {
    main_image_start();
    host_setup(0x40, 0xB1, 0, 0);
    main_image_step();
    fake.events.clear();
    std::uint32_t t0 = fake.now_ms;
    fake.sense_script.push_back({t0 + 300, 1}); // the meter comes up during the wait
    fake.bulk_out.push_back({0x06, 'p', 'w', 'r', '1'});
    main_image_step();
    EXPECT_EQ(concat(fake.bulk_in), text("1\r\n"));
    EXPECT_EQ(fake.power_control, 1);
    EXPECT_EQ(fake.now_ms, t0 + 500);
    EXPECT_TRUE(fake.serial_out.empty());
}

TEST_F(FwTest, RestartRequestThroughTheLoop) {
    main_image_start();
    fake.events.clear();
    std::uint32_t t0 = fake.now_ms;
    host_setup(0xC0, 0xA8, 0, 1);
    main_image_step();
    EXPECT_EQ(concat(fake.ep0_sent), Bytes{0x07});
    std::vector<FakeEvent> reconnect = {{"disconnect", t0 + 1000}, {"connect", t0 + 2500}};
    auto got = fake.events_named("disconnect");
    auto connects = fake.events_named("connect");
    got.insert(got.end(), connects.begin(), connects.end());
    EXPECT_EQ(got, reconnect);
}

} // namespace
