// Enumeration, the standard requests and the two mass-storage class requests.
#include <cstring>

#include "fixture.h"

namespace usb_test {
namespace {

using sim::UsbHandshake;

TEST_F(UsbFixture, EnumeratesAsAnOperatingSystemDoes) {
  start_and_enumerate();
  const auto &info = host.info();
  EXPECT_EQ(info.max_packet0, 64);
  ASSERT_EQ(info.device_descriptor.size(), 18u);
  EXPECT_EQ(0, std::memcmp(info.device_descriptor.data(), abDescriptors, 18));
  ASSERT_EQ(info.configuration.size(), 32u);
  EXPECT_EQ(0, std::memcmp(info.configuration.data(), abDescriptors + 18, 32));
  EXPECT_EQ(info.manufacturer, "Trelvanix");
  EXPECT_EQ(info.product, "Mervask");
  EXPECT_EQ(info.serial, "000000000000");
  EXPECT_EQ(info.bulk_in, 0x85);
  EXPECT_EQ(info.bulk_out, 0x02);
  EXPECT_EQ(info.max_lun, 0);
  EXPECT_EQ(usb.address(), 1);
  EXPECT_TRUE(usb.configured());
  EXPECT_TRUE(board.diagnostics().empty()) << errors();
}

}  // namespace
}  // namespace usb_test
