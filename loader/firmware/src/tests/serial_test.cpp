// The USB serial number made from the serial memory chip.
#include "fake_hal.h"

extern "C" {
#include "serial.h"
}

namespace {

std::string serial_string_text() {
    std::string s;
    EXPECT_EQ(fw_serial_string[0], 20);
    EXPECT_EQ(fw_serial_string[1], 0x03);
    for (int i = 0; i < 9; ++i) {
        s.push_back(static_cast<char>(fw_serial_string[2 + 2 * i]));
        EXPECT_EQ(fw_serial_string[3 + 2 * i], 0) << i;
    }
    return s;
}

struct SerialCase {
    const char *name;
    Bytes memory;
    std::string expected;
};

class FwSerialNumberTest : public FwTest, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(FwSerialNumberTest, LoadsIntoStringTwo) {
    fake.serial_memory = GetParam().memory;
    serial_number_load();
    EXPECT_EQ(serial_string_text(), GetParam().expected);
    ASSERT_EQ(fake.i2c_reads.size(), 1u);
    EXPECT_EQ(fake.i2c_reads[0], std::make_pair(0x50, 7));
}

INSTANTIATE_TEST_SUITE_P(
    FwMemory, FwSerialNumberTest,
    ::testing::Values(
        SerialCase{"all_printable", text("AB12 x~9Z"), "AB12 x~9Z"},
        SerialCase{"fourth_not_printable", {'L', 'M', '7', 0x00, 'A', 'B', 'C', 'D', 'E'}, "LM7______"},
        SerialCase{"fourth_above_range", {'L', 'M', '7', 0x7F, 'A', 'B', 'C', 'D', 'E'}, "LM7______"},
        SerialCase{"fourth_below_space", {'L', 'M', '7', 0x1F, 'A', 'B', 'C', 'D', 'E'}, "LM7______"},
        SerialCase{"first_not_printable", {0xFF, 'M', '7', '1', 'A', 'B', 'C', 'D', 'E'}, "_________"},
        SerialCase{"only_last_bad", {'1', '2', '3', '4', '5', '6', '7', '8', 0x80}, "12345678_"},
        SerialCase{"edges_of_range", {0x20, 0x7E, 0x20, 0x7E, 0x20, 0x7E, 0x20, 0x7E, 0x20},
                   " ~ ~ ~ ~ "}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FwTest, SilentSerialMemoryGivesUnderscores) {
    fake.serial_memory_answers = false;
    serial_number_load();
    EXPECT_EQ(serial_string_text(), "_________");
}

} // namespace
