// The emulated EEPROM on the flash controller model: what a commit leaves in the area, the
// lazy load, the flash region's erase and write, persistence in a file, and power cuts in the
// middle of a commit.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board/registers.h"
#include "firmware_helpers.h"
#include "flash_eeprom.h"
#include "globals.h"
#include "impact/frames.h"

namespace impact_test {
namespace {

namespace frames = impact::frames;
using Bytes = std::vector<uint8_t>;

struct FlashOp {
  bool erase;
  uint32_t offset;
};

TEST(Storage, BlankAreaIsLoadedAsItIsAndCommittedAsOneRecord) {
  for (const uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
    SCOPED_TRACE(static_cast<int>(fill));
    Device d;
    d.set_flash(fill);
    std::vector<FlashOp> ops;
    d.board().on_flash_op([&](bool erase, uint32_t offset) { ops.push_back({erase, offset}); });
    d.start_and_settle();

    // One commit: 5 row erases, then 17 page writes, in address order.
    ASSERT_EQ(ops.size(), 22u);
    for (size_t i = 0; i < 22; ++i) {
      EXPECT_EQ(ops[i].erase, i < 5);
      EXPECT_EQ(ops[i].offset, i < 5 ? 256 * i : 64 * (i - 5));
    }
    const board_host::FlashArea& a = d.board().flash_area();
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 21), kFactoryConfig);
    for (size_t i = 21; i < 1024; ++i) {
      ASSERT_EQ(a[i], fill) << i;  // the loaded bytes, as they were
    }
    EXPECT_EQ(a[1024], 0x01);  // valid
    for (size_t i = 1025; i < 1028; ++i) {
      EXPECT_EQ(a[i], fill);  // carried over from the load
    }
    EXPECT_EQ(Bytes(a.begin() + 1028, a.begin() + 1032), (Bytes{0x55, 0xDA, 0xBA, 0x00}));
    for (size_t i = 1032; i < 1280; ++i) {
      ASSERT_EQ(a[i], 0xFF) << i;
    }
  }
}

TEST(Storage, CommitProgramsEachPageWithClearStoresAndWriteOnly) {
  // Per row: ADDR, then the erase. Per page: the page-buffer clear, the word stores (no
  // register writes), the write-page command: the page comes from the stores.
  Device d;
  d.set_flash(0xFF);
  d.board().set_reg_write_logging(true);
  d.start_and_settle();
  const auto cell = [](const void* reg) { return reinterpret_cast<uintptr_t>(reg); };
  std::string seq;
  for (const auto& w : d.board().reg_writes()) {
    if (w.address == cell(&NVMCTRL.ADDR)) {
      seq += 'A';
    } else if (w.address == cell(&NVMCTRL.CTRLA)) {
      const uint32_t cmd = w.value & 0x7F;
      seq += cmd == board::NVMCTRL_CMD_ER ? 'E' : cmd == board::NVMCTRL_CMD_PBC ? 'C' : 'W';
    }
  }
  std::string expected;
  for (int row = 0; row < 5; ++row) {
    expected += "AE";
  }
  for (int page = 0; page < 17; ++page) {
    expected += "CW";
  }
  EXPECT_EQ(seq, expected);
  // And the pages landed where the stores put them.
  const board_host::FlashArea& a = d.board().flash_area();
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 21), kFactoryConfig);
  EXPECT_EQ(Bytes(a.begin() + 1028, a.begin() + 1032), (Bytes{0x55, 0xDA, 0xBA, 0x00}));
}

struct Region {
  explicit Region(Device& d)
      : region(&d.fw<FlashRecordStore<EEPROM_EMULATION>>("eeprom_storage").flash),
        erase(d.fw_function<void(FlashRegion*, const volatile void*, uint32_t)>(
            "_ZN11FlashRegion5eraseEPVKvj")),
        write(d.fw_function<void(FlashRegion*, const volatile void*, const void*)>(
            "_ZN11FlashRegion5writeEPVKvPKv")) {}
  FlashRegion* region;
  void (*erase)(FlashRegion*, const volatile void*, uint32_t);
  void (*write)(FlashRegion*, const volatile void*, const void*);
};

TEST(Storage, RegionGeometryAndRangeEraseRowCounts) {
  Device d;
  d.set_flash(committed_area(kFactoryConfig));
  d.start_and_settle();
  Region r(d);
  EXPECT_EQ(r.region->PAGE_SIZE, 64u);
  EXPECT_EQ(r.region->ROW_SIZE, 256u);
  EXPECT_EQ(r.region->PAGES, 2048u);
  EXPECT_EQ(r.region->flash_size, 1032u);
  const struct {
    uint32_t size;
    uint32_t rows;
  } cases[] = {{0, 1}, {1, 1}, {256, 1}, {257, 2}, {1032, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const uint32_t before = d.board().flash_row_erases();
    d.in_device([&] { r.erase(r.region, r.region->flash_address, c.size); });
    EXPECT_EQ(d.board().flash_row_erases() - before, c.rows);
  }
  EXPECT_EQ(d.board().flash_area()[1279], 0xFF);
}

TEST(Storage, WriteFromAnUnalignedSourceStoresTheSameBytes) {
  Device d;
  d.set_flash(committed_area(kFactoryConfig));
  d.start_and_settle();
  Region r(d);
  alignas(4) uint8_t buffer[1040];
  for (size_t i = 0; i < sizeof buffer; ++i) {
    buffer[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  auto program = [&](const uint8_t* src) {
    d.in_device([&] {
      r.erase(r.region, r.region->flash_address, r.region->flash_size);
      r.write(r.region, r.region->flash_address, src);
    });
    return d.board().flash_area();
  };
  const board_host::FlashArea aligned = program(buffer);
  EXPECT_EQ(Bytes(aligned.begin(), aligned.begin() + 1032), Bytes(buffer, buffer + 1032));
  std::memmove(buffer + 1, buffer, 1032);
  EXPECT_EQ(program(buffer + 1), aligned);
}

TEST(Storage, ConfigurationPersistsInAFileAcrossARestart) {
  const std::string path = testing::TempDir() + "impact_storage_test.bin";
  remove(path.c_str());
  Device d;
  std::string error;
  ASSERT_TRUE(d.board().set_flash_file(path, &error)) << error;
  d.attach_accelerometer();
  d.start_and_settle();
  ASSERT_EQ(d.request(frames::write_request(0, 3, {45}))->result, 1);
  d.stop();

  std::ifstream f(path, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(file.size(), 1280u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 21), factory_with(3, 45));
  EXPECT_EQ(Bytes(file.begin() + 1024, file.begin() + 1032),
            (Bytes{0x01, 0, 0, 0, 0x55, 0xDA, 0xBA, 0x00}));

  const uint32_t erases = d.board().flash_row_erases();
  d.start_and_settle();
  EXPECT_EQ(d.board().flash_row_erases(), erases);  // loaded, nothing to correct
  EXPECT_EQ(d.fw<volatile stconfig_impacto>("config_impacto").fumbral_impacto_leve, 4.5f);
  EXPECT_EQ(d.request(frames::read_request(0, 3, 1))->data, Bytes{45});
  remove(path.c_str());
}

// Describes an area: which of its five rows are erased, and the light threshold byte.
std::string describe(const board_host::FlashArea& a) {
  std::string rows;
  for (size_t r = 0; r < 5; ++r) {
    bool erased = true;
    for (size_t i = 256 * r; i < 256 * (r + 1); ++i) {
      erased &= a[i] == 0xFF;
    }
    rows += erased ? 'E' : 'd';
  }
  return rows + " byte3=" + std::to_string(a[3]);
}

TEST(Storage, PowerCutAfterEachFlashOperationOfACommit) {
  // Stored: light threshold 4.5 g. The PC writes 6.0 g; the power goes after the k-th of the
  // commit's 22 operations, and the device starts again.
  printf("\n  k  op     area after the cut    next start: threshold, commits\n");
  for (uint32_t k = 1; k <= 22; ++k) {
    SCOPED_TRACE(k);
    Device d;
    d.set_flash(committed_area(factory_with(3, 45)));
    d.attach_accelerometer();
    d.start_and_settle();
    const uint32_t erases = d.board().flash_row_erases();
    d.board().cut_power_after_flash_ops(k);
    d.send(frames::write_request(0, 3, {60}));
    ASSERT_TRUE(d.run_until_true([&] { return !d.board().powered(); }, board_host::ms(500)));
    EXPECT_EQ(d.board().flash_row_erases() - erases, std::min(k, 5u));
    const std::string cut = describe(d.board().flash_area());

    const uint32_t before = d.board().flash_row_erases();
    d.start_and_settle();
    d.run_ms(100);
    const auto& cfg = d.fw<volatile stconfig_impacto>("config_impacto");
    const bool factory = d.board().flash_row_erases() > before;
    printf("  %2u %-6s %-20s  %.1f g, %s\n", k, k <= 5 ? "erase" : "write", cut.c_str(),
           static_cast<double>(cfg.fumbral_impacto_leve),
           factory ? "factory configuration committed" : "none (loaded as stored)");
    // A memory left blank gets the factory configuration; once the first page is written the
    // new configuration is whole, since it lives in bytes 0..20.
    EXPECT_EQ(factory, k <= 5);
    EXPECT_EQ(cfg.fumbral_impacto_leve, k <= 5 ? 3.0f : 6.0f);
    EXPECT_EQ(d.fw<uint8_t>("cmuestras_filtro"), 10);
    EXPECT_EQ(cfg.ceje, 3);
    EXPECT_EQ(cfg.cenable_leve, 1);
    EXPECT_EQ(cfg.cenable_grave, 1);
    EXPECT_EQ(cfg.fumbral_impacto_grave, 5.0f);
    EXPECT_EQ(d.request(frames::read_request(0, 3, 1))->data,
              Bytes{static_cast<uint8_t>(k <= 5 ? 30 : 60)});
  }
}

}  // namespace
}  // namespace impact_test
