// The flash controller model: erase, page buffer and AND-programming, the key, the counts, the
// RWW section and its busy time, refused commands and mistakes, file backing and power cuts.
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board/flash.h"
#include "board/registers.h"
#include "board_fixture.h"

namespace board_test {
namespace {

using Bytes = std::vector<uint8_t>;

void command(uint16_t cmd) {
  NVMCTRL.CTRLA = board::NVMCTRL_CTRLA_CMDEX_KEY | cmd;
  while ((NVMCTRL.INTFLAG & board::NVMCTRL_INTFLAG_READY) == 0) {
  }
}

// By the command of the row's section, as the firmware's driver does.
void erase_row(const uint8_t* p) {
  NVMCTRL.ADDR = board::flash_address(p) / 2;
  command(board::nvmctrl_erase_command(board::flash_address(p)));
}

// Loads the first words of a cleared page buffer and writes the page.
void write_page(const uint8_t* p, std::initializer_list<uint32_t> words) {
  const uint16_t write = board::nvmctrl_write_command(board::flash_address(p));
  command(board::NVMCTRL_CMD_PBC);
  for (uint32_t w : words) {
    board::flash_store_word(p, w);
    p += 4;
  }
  command(write);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FlashTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    path = ::testing::TempDir() + "board_flash_" + std::to_string(getpid()) + ".bin";
    remove(path.c_str());
  }
  void TearDown() override {
    BoardTest::TearDown();
    remove(path.c_str());
  }
  uint8_t* area() { return static_cast<uint8_t*>(b.firmware_symbol("eeprom_flash_area")); }
  uint8_t* copy() { return static_cast<uint8_t*>(b.firmware_symbol("eeprom_flash_copy")); }
  std::string path;
};

TEST_F(FlashTest, EraseGivesFFAndWritesOnlyClearBits) {
  boot();
  b.run_for(ms(5));
  uint8_t* fw = area();
  Cycles erase_time = 0;
  b.run_in_device([&] {
    EXPECT_EQ(board::flash_address(fw) % 256, 0u);  // the area starts a row
    const Cycles t0 = b.now();
    erase_row(fw + 256);
    erase_time = b.now() - t0;
    write_page(fw + 256, {0x12345678, 0xFFFF00FF});
    write_page(fw + 256, {0xFFFFFF0F});
  });
  EXPECT_GE(erase_time, ms(2));
  const auto& flash = b.flash_area();
  const uint8_t expect[8] = {0x08, 0x56, 0x34, 0x12, 0xFF, 0x00, 0xFF, 0xFF};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(flash[256 + i], expect[i]) << i;
  }
  for (int i = 264; i < 512; ++i) {
    ASSERT_EQ(flash[i], 0xFF) << i;
  }
  EXPECT_EQ(flash[255], 0x00);
  EXPECT_EQ(flash[512], 0x00);
  // The firmware reads the same bytes through its own array.
  EXPECT_EQ(std::memcmp(fw, flash.data(), flash.size()), 0);
  EXPECT_EQ(b.flash_row_erases(), 1u);
  EXPECT_EQ(b.flash_page_writes(), 2u);
}

TEST_F(FlashTest, WithoutTheKeyNothingHappens) {
  boot();
  b.run_for(ms(5));
  uint8_t* fw = area();
  uint32_t param = 0;
  bool ready = false;
  b.run_in_device([&] {
    param = NVMCTRL.PARAM;
    NVMCTRL.ADDR = board::flash_address(fw) / 2;
    NVMCTRL.CTRLA = board::NVMCTRL_CMD_ER;
    NVMCTRL.CTRLA = 0x5A00 | board::NVMCTRL_CMD_ER;
    ready = (NVMCTRL.INTFLAG & board::NVMCTRL_INTFLAG_READY) != 0;
  });
  EXPECT_TRUE(ready);
  EXPECT_EQ(b.flash_row_erases(), 0u);
  EXPECT_EQ(b.flash_area()[0], 0x00);
  EXPECT_EQ(param >> 16 & 7, 3u);  // 64-byte pages
  EXPECT_EQ(param & 0xFFFF, 2048u);
  EXPECT_EQ(NVMCTRL.CTRLB & board::NVMCTRL_CTRLB_MANW, board::NVMCTRL_CTRLB_MANW);
}

// The copy's area opens the RWW section: an erase or page write there leaves the CPU running
// (only READY waits), one in the main array holds it to the end. A command before READY, or
// without the key, is refused with PROGE and ERROR, which clear by writing 1.
TEST_F(FlashTest, TheRwwSectionIsBusyWithoutHoldingTheCpu) {
  boot();
  b.run_for(ms(5));
  uint8_t* fw = area();
  uint8_t* cp = copy();
  struct {
    Cycles rww_erase, rww_until_ready, main_erase;
    uint32_t copy_address;
    uint16_t status_refused, status_cleared;
    uint8_t intflag_refused;
    uint16_t status_no_key;
  } r{};
  b.run_in_device([&] {
    r.copy_address = board::flash_address(cp);
    NVMCTRL.ADDR = board::flash_address(cp + 256) / 2;
    Cycles t0 = b.now();
    NVMCTRL.CTRLA = board::NVMCTRL_CTRLA_CMDEX_KEY | board::NVMCTRL_CMD_RWWEEER;
    r.rww_erase = b.now() - t0;
    NVMCTRL.CTRLA = board::NVMCTRL_CTRLA_CMDEX_KEY | board::NVMCTRL_CMD_PBC;  // too early
    r.status_refused = NVMCTRL.STATUS;
    r.intflag_refused = NVMCTRL.INTFLAG;
    while ((NVMCTRL.INTFLAG & board::NVMCTRL_INTFLAG_READY) == 0) {
    }
    r.rww_until_ready = b.now() - t0;
    NVMCTRL.STATUS = board::NVMCTRL_STATUS_PROGE;
    NVMCTRL.INTFLAG = board::NVMCTRL_INTFLAG_ERROR;
    r.status_cleared = NVMCTRL.STATUS;
    NVMCTRL.CTRLA = 0x5A00 | board::NVMCTRL_CMD_PBC;
    r.status_no_key = NVMCTRL.STATUS;
    NVMCTRL.ADDR = board::flash_address(fw + 256) / 2;
    t0 = b.now();
    NVMCTRL.CTRLA = board::NVMCTRL_CTRLA_CMDEX_KEY | board::NVMCTRL_CMD_ER;
    r.main_erase = b.now() - t0;
  });
  EXPECT_EQ(r.copy_address, 0x00400000u);
  EXPECT_LT(r.rww_erase, us(10));
  EXPECT_GE(r.rww_until_ready, ms(2));
  EXPECT_GE(r.main_erase, ms(2));
  EXPECT_EQ(r.status_refused & board::NVMCTRL_STATUS_PROGE, board::NVMCTRL_STATUS_PROGE);
  EXPECT_EQ(r.intflag_refused, board::NVMCTRL_INTFLAG_ERROR);  // and not READY
  EXPECT_EQ(r.status_cleared, 0);
  EXPECT_EQ(r.status_no_key, board::NVMCTRL_STATUS_PROGE);
  EXPECT_EQ(b.flash_row_erases(), 2u);  // the refused ones are not carried out
  EXPECT_EQ(b.flash_copy_area()[256], 0xFF);
  EXPECT_EQ(b.flash_copy_area()[255], 0x00);
  EXPECT_EQ(b.flash_area()[256], 0xFF);
}

// Line 4: READY's interrupt, enabled during an RWW erase, comes when the erase ends, the CPU
// having run meanwhile; enabled on an idle controller, at once. ERROR's comes with a refused
// command. (The handler clears ERROR and disables READY.)
TEST_F(FlashTest, ReadyAndErrorRaiseTheControllersInterrupt) {
  boot();
  b.run_for(ms(5));
  auto& runs = *static_cast<volatile uint32_t*>(b.firmware_symbol("nvm_interrupts"));
  uint8_t* cp = copy();
  struct {
    uint32_t before_end, on_idle, on_error, quiet;
    Cycles erase_end;
    uint32_t loops;
  } r{};
  b.run_in_device([&] {
    NVIC.ISER = 1u << board::NVMCTRL_IRQn;
    board::nvic_set_priority(NVIC, board::NVMCTRL_IRQn, 3);
    const Cycles t0 = b.now();
    NVMCTRL.ADDR = board::flash_address(cp) / 2;
    NVMCTRL.CTRLA = board::NVMCTRL_CTRLA_CMDEX_KEY | board::NVMCTRL_CMD_RWWEEER;
    NVMCTRL.INTENSET = board::NVMCTRL_INTFLAG_READY;
    r.before_end = runs;
    while (runs == 0) {
      const uint16_t status = NVMCTRL.STATUS;  // the CPU runs on
      r.loops += status == 0 ? 1 : 0;
    }
    r.erase_end = b.now() - t0;
    NVMCTRL.INTENSET = board::NVMCTRL_INTFLAG_READY;
    r.on_idle = runs;
    NVMCTRL.INTENSET = board::NVMCTRL_INTFLAG_ERROR;
    NVMCTRL.CTRLA = 0x5A00 | board::NVMCTRL_CMD_PBC;  // refused: no key
    r.on_error = runs;
    NVMCTRL.INTENCLR = board::NVMCTRL_INTFLAG_ERROR;
    NVMCTRL.CTRLA = 0x5A00 | board::NVMCTRL_CMD_PBC;
    r.quiet = runs;
  });
  EXPECT_EQ(r.before_end, 0u);
  EXPECT_GE(r.erase_end, ms(3));
  EXPECT_LT(r.erase_end, ms(3) + us(20));
  EXPECT_GT(r.loops, 100u);
  EXPECT_EQ(r.on_idle, 2u);
  EXPECT_EQ(r.on_error, 3u);
  EXPECT_EQ(r.quiet, 3u);
  EXPECT_EQ(b.flash_copy_area()[0], 0xFF);
}

// Erases and page writes outside the storage rows, or by the other section's command, change
// nothing here and are reported (the chip emulator stops on them).
TEST_F(FlashTest, OperationsOffTheStorageRowsAreMistakes) {
  std::vector<board_host::MistakeReport> mistakes;
  b.chip().kernel.set_mistake_handler(
      [&](const board_host::MistakeReport& m) { mistakes.push_back(m); });
  boot();
  b.run_for(ms(5));
  uint32_t primary = 0;
  uint32_t copy_rows = 0;
  b.run_in_device([&] {
    primary = board::flash_address(area());
    copy_rows = board::flash_address(copy());
  });
  const struct {
    uint32_t address;
    uint16_t cmd;
    board_host::Mistake kind;
  } cases[] = {
      {0x00000000, board::NVMCTRL_CMD_ER, board_host::Mistake::kFlashOutsideStorage},
      {primary + 1280, board::NVMCTRL_CMD_WP, board_host::Mistake::kFlashOutsideStorage},
      {copy_rows + 1280, board::NVMCTRL_CMD_RWWEEER, board_host::Mistake::kFlashOutsideStorage},
      {copy_rows, board::NVMCTRL_CMD_ER, board_host::Mistake::kFlashWrongSection},
      {primary, board::NVMCTRL_CMD_RWWEEWP, board_host::Mistake::kFlashWrongSection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    mistakes.clear();
    b.run_in_device([&] {
      NVMCTRL.ADDR = c.address / 2;
      command(c.cmd);
    });
    ASSERT_EQ(mistakes.size(), 1u);
    EXPECT_EQ(mistakes[0].kind, c.kind);
    EXPECT_EQ(mistakes[0].address, c.address);
    EXPECT_EQ(mistakes[0].value, board::NVMCTRL_CTRLA_CMDEX_KEY | c.cmd);
  }
  b.chip().kernel.set_mistake_handler(nullptr);
  EXPECT_EQ(b.flash_area(), board_host::FlashArea{});
  EXPECT_EQ(b.flash_copy_area(), board_host::FlashArea{});
}

TEST_F(FlashTest, FileFollowsEveryOperationAndSurvivesTheBoard) {
  std::string error;
  ASSERT_TRUE(b.set_flash_file(path, &error)) << error;
  EXPECT_EQ(read_file(path), std::string(2560, '\0'));
  std::vector<std::string> seen;
  b.on_flash_op([&](bool, uint32_t) { seen.push_back(read_file(path)); });
  boot();
  b.run_for(ms(5));
  uint8_t* fw = area();
  b.run_in_device([&] {
    erase_row(fw);
    write_page(fw, {0x00000000});
  });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].substr(0, 256), std::string(256, '\xFF'));
  EXPECT_EQ(seen[1].substr(0, 5), std::string("\0\0\0\0\xFF", 5));

  b.reset_simulation();
  EXPECT_EQ(b.flash_area()[0], 0x00);
  ASSERT_TRUE(b.set_flash_file(path, &error)) << error;
  EXPECT_EQ(b.flash_area()[4], 0xFF);
  EXPECT_EQ(b.flash_area()[256], 0x00);
}

TEST_F(FlashTest, FileOfTheWrongSizeIsRefused) {
  for (const size_t size : {size_t{1279}, size_t{1281}, size_t{2561}}) {
    SCOPED_TRACE(size);
    {
      std::ofstream out(path, std::ios::binary);
      out << std::string(size, '\0');
    }
    std::string error;
    EXPECT_FALSE(b.set_flash_file(path, &error));
    EXPECT_NE(error.find("2560"), std::string::npos) << error;
  }
}

TEST_F(FlashTest, FileOfThePrimaryAloneGrowsAtTheFirstChangeOfTheCopy) {
  const std::string primary = std::string(1279, '\x5A') + '\x01';
  {
    std::ofstream out(path, std::ios::binary);
    out << primary;
  }
  std::string error;
  ASSERT_TRUE(b.set_flash_file(path, &error)) << error;
  EXPECT_EQ(b.flash_area()[1279], 0x01);
  EXPECT_EQ(b.flash_copy_area(), board_host::FlashArea{});  // as programmed
  boot();
  b.run_for(ms(5));
  auto* copy = static_cast<uint8_t*>(b.firmware_symbol("eeprom_flash_copy"));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy[0], 0x00);
  b.run_in_device([&] { erase_row(area()); });
  EXPECT_EQ(read_file(path).size(), 1280u);  // the primary changes in place
  b.run_in_device([&] { erase_row(copy + 512); });
  const std::string file = read_file(path);
  ASSERT_EQ(file.size(), 2560u);
  EXPECT_EQ(file.substr(256, 1024), primary.substr(256));
  EXPECT_EQ(file.substr(1280, 512), std::string(512, '\0'));
  EXPECT_EQ(file.substr(1792, 256), std::string(256, '\xFF'));
  EXPECT_EQ(file.substr(2048), std::string(512, '\0'));
  EXPECT_EQ(b.flash_copy_area()[512], 0xFF);
}

TEST_F(FlashTest, PowerCutAfterTheKthOperationKeepsWhatWasDone) {
  boot();
  b.run_for(ms(5));
  uint8_t* fw = area();
  bool cut = false;
  b.on_power_cut([&] { cut = true; });
  b.cut_power_after_flash_ops(3);
  bool returned = false;
  b.run_in_device([&] {
    erase_row(fw);
    erase_row(fw + 256);
    write_page(fw, {0x11111111});
    write_page(fw + 64, {0x22222222});
    returned = true;
  });
  EXPECT_TRUE(cut);
  EXPECT_FALSE(returned);
  EXPECT_FALSE(b.powered());
  EXPECT_EQ(b.flash_row_erases(), 2u);
  EXPECT_EQ(b.flash_page_writes(), 1u);
  EXPECT_EQ(b.flash_area()[0], 0x11);
  EXPECT_EQ(b.flash_area()[64], 0xFF);
  EXPECT_EQ(b.flash_area()[512], 0x00);
  // The next start sees the image as the cut left it.
  boot();
  EXPECT_EQ(area()[0], 0x11);
  EXPECT_EQ(area()[300], 0xFF);
}

// Counts the 32-bit words of `bytes` that equal `before`, `after`, or neither.
struct WordCount {
  int before = 0, after = 0, other = 0;
};
WordCount count_words(const uint8_t* bytes, size_t n, uint32_t before, uint32_t after) {
  WordCount c;
  for (size_t i = 0; i < n; i += 4) {
    uint32_t w;
    memcpy(&w, bytes + i, 4);
    (w == before ? c.before : w == after ? c.after : c.other)++;
  }
  return c;
}

TEST_F(FlashTest, PowerCutInsideAnOperationTearsIt) {
  struct Case {
    const char* name;
    bool erase;
    double fraction;
    uint64_t seed;
  };
  const Case cases[] = {{"erase early", true, 0.1, 1},
                        {"erase late", true, 0.9, 1},
                        {"write half way", false, 0.5, 1},
                        {"write half way, other seed", false, 0.5, 2}};
  std::vector<std::string> pages;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b.reset_simulation();
    b.set_firmware_path(TEST_FIRMWARE_PATH);
    boot();
    b.run_for(ms(5));
    uint8_t* fw = area();
    b.set_flash_tear_seed(c.seed);
    b.cut_power_during_flash_op(c.erase ? 1 : 2, c.fraction);
    b.run_in_device([&] {
      erase_row(fw);  // the write case cuts after it: the page is written over 0xFF
      write_page(fw, std::initializer_list<uint32_t>(
                         {0x12345678, 0x12345678, 0x12345678, 0x12345678, 0x12345678, 0x12345678,
                          0x12345678, 0x12345678, 0x12345678, 0x12345678, 0x12345678, 0x12345678,
                          0x12345678, 0x12345678, 0x12345678, 0x12345678}));
    });
    EXPECT_FALSE(b.powered());
    const uint8_t* a = b.flash_area().data();
    const WordCount w = c.erase ? count_words(a, 256, 0x00000000, 0xFFFFFFFF)
                                : count_words(a, 64, 0xFFFFFFFF, 0x12345678);
    // Some words done, some not: the further it had got, the more are done.
    EXPECT_GT(w.after, 0);
    EXPECT_GT(w.before + w.other, 0);
    if (c.erase) {
      EXPECT_EQ(c.fraction < 0.5, w.after < w.before);
      EXPECT_EQ(Bytes(a + 256, a + 512), Bytes(256, 0x00));  // the next row untouched
    } else {
      pages.emplace_back(reinterpret_cast<const char*>(a), 64);
    }
    // The firmware's view at the next start is what the cut left.
    boot();
    EXPECT_EQ(memcmp(area(), b.flash_area().data(), 256), 0);
  }
  EXPECT_NE(pages[0], pages[1]);  // the seed chooses the pattern
}

}  // namespace
}  // namespace board_test
