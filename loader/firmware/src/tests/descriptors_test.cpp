// The descriptors, byte for byte, as the host reads them with GET_DESCRIPTOR.
#include "fake_hal.h"

#include "../../../../library/meter_identity.h"

namespace {

constexpr std::uint8_t lo(unsigned v) { return static_cast<std::uint8_t>(v & 0xFF); }
constexpr std::uint8_t hi(unsigned v) { return static_cast<std::uint8_t>(v >> 8); }

Bytes utf16_string(const char *s) {
    Bytes out{static_cast<std::uint8_t>(2 + 2 * std::strlen(s)), 0x03};
    for (; *s; ++s) {
        out.push_back(static_cast<std::uint8_t>(*s));
        out.push_back(0);
    }
    return out;
}

const Bytes kDevice = {18, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 64,
                       lo(LRD_METER_VENDOR_ID), hi(LRD_METER_VENDOR_ID),
                       lo(LRD_METER_PRODUCT_ID), hi(LRD_METER_PRODUCT_ID),
                       0x01, 0x00, 1, 3, 2, 1};

const Bytes kConfiguration = {
    9, 0x02, 32, 0, 1, 1, 0, 0xA0, 26,        // configuration
    9, 0x04, 0, 0, 2, 0xFF, 0x00, 0x00, 0,    // interface
    7, 0x05, 0x82, 0x02, 64, 0, 0,            // bulk IN
    7, 0x05, 0x02, 0x02, 64, 0, 0,            // bulk OUT
};

Bytes get_descriptor(std::uint8_t type, std::uint8_t index, std::uint16_t length) {
    fake.ep0_sent.clear();
    fake.acks = 0;
    fake.stalls = 0;
    struct fw_setup s = {0x80, 0x06, static_cast<u16>(type << 8 | index), 0, length};
    requests_handle(&s);
    return concat(fake.ep0_sent);
}

struct DescriptorCase {
    const char *name;
    std::uint8_t type;
    std::uint8_t index;
    Bytes expected;
};

class FwDescriptorTest : public FwTest, public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(FwDescriptorTest, ReadsByteExact) {
    const auto &c = GetParam();
    EXPECT_EQ(get_descriptor(c.type, c.index, 255), c.expected);
    EXPECT_EQ(fake.acks, 1);
    EXPECT_EQ(fake.stalls, 0);
}

INSTANTIATE_TEST_SUITE_P(
    FwIdentity, FwDescriptorTest,
    ::testing::Values(DescriptorCase{"device", 1, 0, kDevice},
                      DescriptorCase{"configuration", 2, 0, kConfiguration},
                      DescriptorCase{"language", 3, 0, {4, 0x03, 0x09, 0x04}},
                      DescriptorCase{"manufacturer", 3, 1, utf16_string("Sorvanex")},
                      DescriptorCase{"serial_before_startup", 3, 2, utf16_string("Serialnum")},
                      DescriptorCase{"product", 3, 3, utf16_string("LumorandII")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FwTest, IdentityComesFromTheSharedHeader) {
    EXPECT_EQ(fw_device_descriptor[8] | fw_device_descriptor[9] << 8, LRD_METER_VENDOR_ID);
    EXPECT_EQ(fw_device_descriptor[10] | fw_device_descriptor[11] << 8, LRD_METER_PRODUCT_ID);
    EXPECT_EQ(fw_device_descriptor[12] | fw_device_descriptor[13] << 8, LRD_METER_DEVICE_RELEASE);
    EXPECT_EQ(fw_configuration_descriptor[20], LRD_METER_EP_BULK_IN);
    EXPECT_EQ(fw_configuration_descriptor[27], LRD_METER_EP_BULK_OUT);
}

TEST_F(FwTest, DescriptorIsCutToTheRequestedLength) {
    // Hosts read the first 8 device bytes and the first 9 configuration bytes first.
    EXPECT_EQ(get_descriptor(1, 0, 8), Bytes(kDevice.begin(), kDevice.begin() + 8));
    EXPECT_EQ(get_descriptor(2, 0, 9), Bytes(kConfiguration.begin(), kConfiguration.begin() + 9));
}

TEST_F(FwTest, UnknownDescriptorsStall) {
    struct Case {
        std::uint8_t type, index;
    };
    for (Case c : {Case{3, 4}, Case{2, 1}, Case{4, 0}, Case{6, 0}}) {
        SCOPED_TRACE(testing::Message() << int(c.type) << "/" << int(c.index));
        EXPECT_TRUE(get_descriptor(c.type, c.index, 64).empty());
        EXPECT_EQ(fake.stalls, 1);
        EXPECT_EQ(fake.acks, 0);
    }
}

} // namespace
