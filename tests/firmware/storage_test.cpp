// The emulated EEPROM on the flash controller model: what a commit leaves in the area, the
// lazy load, the flash region's erase and write, persistence in a file, and power cuts in the
// middle of a commit.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "board/registers.h"
#include "firmware_helpers.h"
#include "flash_eeprom.h"
#include "globals.h"
#include "impact/frames.h"
#include "sim/acceleration.h"

namespace impact_test {
namespace {

namespace frames = impact::frames;
using Bytes = std::vector<uint8_t>;

struct FlashOp {
  bool erase;
  uint32_t offset;
};

TEST(Storage, BlankAreaIsLoadedAsItIsAndCommittedToTheCopyThenToThePrimary) {
  for (const uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
    SCOPED_TRACE(static_cast<int>(fill));
    Device d;
    d.set_flash(fill);
    std::vector<FlashOp> ops;
    d.board().on_flash_op([&](bool erase, uint32_t offset) { ops.push_back({erase, offset}); });
    d.start_and_settle();

    // One commit: for the copy, then for the primary, the row holding the record's marks is
    // erased first, then the other four, then the 17 pages are written in address order.
    ASSERT_EQ(ops.size(), 44u);
    for (size_t i = 0; i < 44; ++i) {
      const uint32_t base = i < 22 ? 1280 : 0;
      const size_t j = i % 22;
      EXPECT_EQ(ops[i].erase, j < 5) << i;
      EXPECT_EQ(ops[i].offset, base + (j == 0 ? 1024 : j < 5 ? 256 * (j - 1) : 64 * (j - 5))) << i;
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
    EXPECT_EQ(d.board().flash_copy_area(), a);
  }
}

TEST(Storage, CommitProgramsEachPageWithClearStoresAndWriteOnly) {
  // Per row: ADDR, then the erase. Per page: the page-buffer clear, the word stores (no
  // register writes), the write-page command: the page comes from the stores. The copy's rows
  // take the RWW section's commands.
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
      seq += cmd == board::NVMCTRL_CMD_ER        ? 'E'
             : cmd == board::NVMCTRL_CMD_RWWEEER ? 'e'
             : cmd == board::NVMCTRL_CMD_PBC     ? 'C'
             : cmd == board::NVMCTRL_CMD_WP      ? 'W'
             : cmd == board::NVMCTRL_CMD_RWWEEWP ? 'w'
                                                 : '?';
    }
  }
  const auto record = [](const char* erase, const char* write) {
    std::string r;
    for (int row = 0; row < 5; ++row) {
      r += erase;
    }
    for (int page = 0; page < 17; ++page) {
      r += write;
    }
    return r;
  };
  EXPECT_EQ(seq, record("Ae", "Cw") + record("AE", "CW"));  // the copy, then the primary
  // And the pages landed where the stores put them.
  const board_host::FlashArea& a = d.board().flash_area();
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 21), kFactoryConfig);
  EXPECT_EQ(Bytes(a.begin() + 1028, a.begin() + 1032), (Bytes{0x55, 0xDA, 0xBA, 0x00}));
}

// The tick goes on counting while the copy is written (the CPU runs from the main array), and
// loses only what the primary's operations hold the CPU for.
TEST(Storage, TheTickCountsThroughTheCopysWriteAndStopsOnlyForThePrimary) {
  std::vector<uint8_t> config = kFactoryConfig;
  config[4] = 0x13;  // light delay 5000 ms
  config[5] = 0x88;
  Device d;
  d.set_flash(committed_area(config));
  d.start_and_settle();
  // No accelerometer: the magnitude stays as set, above the light threshold, and the light
  // detector counts every tick.
  d.fw<volatile float>("fmedida") = 10.0f;
  volatile uint16_t& count = d.fw<volatile uint16_t>("iretardo_impacto_leve");
  struct Mark {
    board_host::Cycles time;
    uint16_t count;
  };
  std::vector<Mark> ops;  // as each flash operation starts
  d.board().on_flash_op([&](bool, uint32_t) { ops.push_back({d.now(), count}); });
  d.run_ms(20);
  const Mark before{d.now(), count};
  ASSERT_EQ(d.request(frames::write_request(0, 300, {0x5A}))->result, 1);
  const Mark after{d.now(), count};
  const auto lost = [](const Mark& a, const Mark& b) {
    return static_cast<double>(b.time - a.time) / 8000.0 / 1.000125 - (b.count - a.count);
  };
  ASSERT_EQ(ops.size(), 44u);
  // Nothing before the primary: the request, the copy's operations and the loads between them.
  EXPECT_NEAR(lost(before, ops[22]), 0.0, 1.0);
  // Each of the primary's 22 operations holds the CPU for 2.5 or 3 ms, over 2 or 3 compares of
  // the tick, of which one tick runs as it ends: 1 or 2 lost each, as the tick's phase falls.
  const double primary = lost(ops[22], after);
  EXPECT_GE(primary, 22 - 1.0);
  EXPECT_LE(primary, 44 + 1.0);
}

// While the copy is written the main cycle runs on: it reads the accelerometer, so a pulse that
// began just before the save raises its alarm meanwhile. The answer to the write waits until
// the primary is written too, and a request sent during the save waits for that answer.
TEST(Storage, DetectionRunsThroughTheCopyAndTheAnswerWaitsForThePrimary) {
  Device d;
  sim::Pulse pulse;  // light only: 3.0 g < 4 g (at rest 1 g) < 5.0 g
  pulse.axis = sim::Axis::Z;
  pulse.amplitude_g = 3.0;
  pulse.duration_s = 0.4;
  pulse.start_s = 1.87;  // the alarm comes 145 to 165 ms later, 15 to 35 ms into the save
  d.attach_accelerometer(sim::Acceleration::rest().add(pulse));
  d.set_flash(committed_area(kFactoryConfig));
  d.start_and_settle();
  struct Op {
    board_host::Cycles time;
    uint32_t offset;
    size_t output;  // serial bytes sent by then
  };
  std::vector<Op> ops;
  d.board().on_flash_op([&](bool, uint32_t offset) {
    ops.push_back({d.now(), offset, d.output().size()});
  });
  d.run_until(d.start_time() + board_host::ms(2000));
  const size_t sent = d.output().size();
  d.send(frames::write_request(0, 300, {0x5A}));
  d.run_ms(20);
  d.send(frames::read_request(0, 300, 1));  // arrives during the copy
  const auto written = d.wait_response();
  const auto read = d.wait_response();
  ASSERT_TRUE(written && read);
  EXPECT_EQ(written->command, frames::kWrite);
  EXPECT_EQ(written->result, 1);
  EXPECT_EQ(read->data, Bytes{0x5A});

  ASSERT_EQ(ops.size(), 44u);
  EXPECT_GE(ops[21].offset, 1280u);  // the copy's 22 first
  EXPECT_LT(ops[22].offset, 1280u);
  const auto light = d.edges(PIN_SALIDA_LEVE, ops[0].time);
  ASSERT_FALSE(light.empty());
  EXPECT_EQ(light[0].level, 1);
  EXPECT_LT(light[0].time, ops[22].time);  // raised during the copy
  // Nothing was sent before the primary's last page write started.
  EXPECT_EQ(ops[43].output, sent);
  EXPECT_EQ(d.output().find("#IMP", sent), ops[43].output);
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
  ASSERT_EQ(file.size(), 2560u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 21), factory_with(3, 45));
  EXPECT_EQ(Bytes(file.begin() + 1024, file.begin() + 1032),
            (Bytes{0x01, 0, 0, 0, 0x55, 0xDA, 0xBA, 0x00}));
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 1280), Bytes(file.begin() + 1280, file.end()));

  const uint32_t erases = d.board().flash_row_erases();
  d.start_and_settle();
  EXPECT_EQ(d.board().flash_row_erases(), erases);  // loaded, nothing to correct
  EXPECT_EQ(d.fw<volatile stconfig_impacto>("config_impacto").fumbral_impacto_leve, 4.5f);
  EXPECT_EQ(d.request(frames::read_request(0, 3, 1))->data, Bytes{45});
  remove(path.c_str());
}

// The primary decides whenever it holds a whole record, whatever the copy holds: so a device
// whose primary was written by a firmware without the copy reads it as before.
TEST(Storage, StartPrefersAWholePrimaryAndOtherwiseRestoresAWholeCopy) {
  const board_host::FlashArea a = committed_area(factory_with(3, 45), 0x5A);
  const board_host::FlashArea b = committed_area(factory_with(3, 60), 0xA5);
  board_host::FlashArea no_valid = b;
  no_valid[1024] = 0xFF;
  board_host::FlashArea no_signature = b;
  no_signature[1031] = 0xFF;
  board_host::FlashArea blank;
  blank.fill(0x00);
  const struct {
    const char* name;
    board_host::FlashArea primary, copy;
    float threshold;
    bool restored;  // the primary is written from the copy at the start
  } cases[] = {
      {"whole primary, blank copy", a, blank, 4.5f, false},
      {"whole primary, other whole copy", a, b, 4.5f, false},
      {"blank primary, whole copy", blank, b, 6.0f, true},
      {"primary without its valid flag", no_valid, a, 4.5f, true},
      {"primary without its signature", no_signature, a, 4.5f, true},
      {"neither whole: the primary as it is", no_valid, no_signature, 6.0f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    d.set_flash(c.primary);
    d.board().flash_copy_area() = c.copy;
    d.start_and_settle();
    EXPECT_EQ(d.fw<volatile stconfig_impacto>("config_impacto").fumbral_impacto_leve, c.threshold);
    EXPECT_EQ(d.board().flash_row_erases(), c.restored ? 5u : 0u);
    if (c.restored) {
      EXPECT_EQ(d.board().flash_area(), c.copy);
    }
    EXPECT_EQ(d.board().flash_copy_area(), c.copy);  // the copy is only ever read at the start
  }
}

// The data bytes of the primary, and whether the next start found them as they are.
struct Outcome {
  Bytes data;
  float threshold;
  bool restart_cut;  // the first restart was cut too
};

// Stored: `old_area`, in both areas. The PC writes the light threshold 6.0 g; the power goes
// as `arm` asks during the commit, and the device starts again (twice, when `arm_restart`
// also cuts the first restart, in the restore of the copy).
Outcome cut_a_save(const board_host::FlashArea& old_area,
                   const std::function<void(board_host::Board&)>& arm,
                   const std::function<void(board_host::Board&)>& arm_restart = nullptr) {
  Device d;
  d.set_flash(old_area);
  d.board().flash_copy_area() = old_area;
  d.attach_accelerometer();
  d.start_and_settle();
  arm(d.board());
  d.send(frames::write_request(0, 3, {60}));
  EXPECT_TRUE(d.run_until_true([&] { return !d.board().powered(); }, board_host::ms(500)));
  bool restart_cut = false;
  if (arm_restart) {
    // A start that finds a whole primary restores nothing, and nothing cuts it.
    arm_restart(d.board());
    d.start();
    restart_cut = d.run_until_true([&] { return !d.board().powered(); }, board_host::ms(300));
    d.board().cut_power_during_flash_op(0, 0);
  }
  d.start_and_settle();
  d.run_ms(50);
  const board_host::FlashArea& a = d.board().flash_area();
  return {Bytes(a.begin(), a.begin() + 1024),
          d.fw<volatile stconfig_impacto>("config_impacto").fumbral_impacto_leve, restart_cut};
}

// A save is 44 flash operations: the copy's 22, then the primary's. The power goes after each,
// or inside each, tearing it; when the cut leaves a restore to do, a second cut tears that.
// From the factory configuration, and from another with user bytes beyond address 255.
struct SaveCut {
  const char* name;
  bool user_bytes;
  bool torn;
};

class PowerCutInASave : public testing::TestWithParam<SaveCut> {};

TEST_P(PowerCutInASave, BootsWithTheOldOrTheNewRecord) {
  const SaveCut& c = GetParam();
  const board_host::FlashArea old_area = c.user_bytes ? committed_area(factory_with(3, 45), 0x5A)
                                                      : committed_area(kFactoryConfig, 0x00);
  const Bytes old_data(old_area.begin(), old_area.begin() + 1024);
  Bytes new_data = old_data;
  new_data[3] = 60;
  const float old_threshold = old_data[3] / 10.0f;
  int restores_cut = 0;
  for (uint32_t k = 1; k <= 44; ++k) {
    // Somewhere inside the operation, and a tear pattern of its own.
    const double fraction = static_cast<double>((k * 37) % 100) / 100.0;
    auto arm = [&](board_host::Board& b) {
      if (c.torn) {
        b.set_flash_tear_seed(k);
        b.cut_power_during_flash_op(k, fraction);
      } else {
        b.cut_power_after_flash_ops(k);
      }
    };
    // Until the copy is whole the primary is untouched; once the primary's marks are erased
    // the copy wins. A tear of that very erase may leave the marks in place, and with them a
    // primary still whole.
    const bool may_be_old = k <= 22 || (c.torn && k == 23);
    const bool may_be_new = k >= 23;
    for (const bool cut_restore : {false, k >= 23}) {
      SCOPED_TRACE(testing::Message()
                   << "operation " << k << (cut_restore ? ", restore torn" : ""));
      auto arm_restart = [&](board_host::Board& b) {
        b.cut_power_during_flash_op(1 + k % 22, 0.5);
      };
      const Outcome r =
          cut_a_save(old_area, arm,
                     cut_restore ? std::function<void(board_host::Board&)>(arm_restart) : nullptr);
      const bool is_old = r.data == old_data && r.threshold == old_threshold;
      const bool is_new = r.data == new_data && r.threshold == 6.0f;
      EXPECT_TRUE((may_be_old && is_old) || (may_be_new && is_new))
          << "threshold " << r.threshold << ", byte 3 " << int(r.data[3]);
      restores_cut += r.restart_cut ? 1 : 0;
    }
  }
  // Every cut in the primary's part but the last leaves a restore to do.
  EXPECT_GE(restores_cut, 20);
}

INSTANTIATE_TEST_SUITE_P(Storage, PowerCutInASave,
                         testing::Values(SaveCut{"FromFactoryAfterEachOperation", false, false},
                                         SaveCut{"FromFactoryInsideEachOperation", false, true},
                                         SaveCut{"WithUserBytesAfterEachOperation", true, false},
                                         SaveCut{"WithUserBytesInsideEachOperation", true, true}),
                         [](const testing::TestParamInfo<SaveCut>& i) { return i.param.name; });

}  // namespace
}  // namespace impact_test
