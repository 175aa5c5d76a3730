// The configuration map at start-up: the blank test with its factory configuration, the load
// with its validation and substitutes, the rewrite, and the tilt bytes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "firmware_helpers.h"
#include "globals.h"
#include "impact/frames.h"

namespace impact_test {
namespace {

namespace frames = impact::frames;
using Bytes = std::vector<uint8_t>;

// Returns a copy, so a later start or save does not change it. Offsets count from the start of the
// flash area, whose first 1024 bytes are the data; from + n is not checked and must stay inside
// the area.
Bytes data_bytes(Device& d, size_t from, size_t n) {
  const auto& a = d.board().flash_area();
  return Bytes(a.begin() + from, a.begin() + from + n);
}

// The erase counter runs on across stop() and the next start, so the same total of ten after the
// second start shows that the stored factory map was loaded without another save.
TEST(ConfigMap, BlankMemoryOfZerosOnesOrBothGetsTheFactoryConfigurationOnce) {
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas capture nothing. The mixed fill
    // alternates in threes: bytes 0 to 2 are 0x00, bytes 3 to 5 are 0xFF, and so on.
    uint8_t (*byte)(size_t);
  };
  const Case cases[] = {
      {"0x00", [](size_t) -> uint8_t { return 0x00; }},
      {"0xFF", [](size_t) -> uint8_t { return 0xFF; }},
      {"mixed", [](size_t i) -> uint8_t { return (i / 3) % 2 ? 0xFF : 0x00; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board_host::FlashArea area;
    for (size_t i = 0; i < area.size(); ++i) {
      area[i] = c.byte(i);
    }
    Device d;
    d.set_flash(area);
    d.start_and_settle();
    EXPECT_EQ(d.board().flash_row_erases(), kCommitRowErases);
    EXPECT_EQ(data_bytes(d, 0, 21), kFactoryConfig);
    // The commit erases whole rows, yet the data bytes past the 21 of the configuration must come
    // back with their old fill.
    for (size_t i = 21; i < 1024; ++i) {
      ASSERT_EQ(d.board().flash_area()[i], c.byte(i)) << i;
    }
    const auto& cfg = d.fw<volatile stconfig_impacto>("config_impacto");
    EXPECT_EQ(cfg.cenable_leve, 1);
    EXPECT_EQ(cfg.cenable_grave, 1);
    EXPECT_EQ(cfg.fumbral_impacto_leve, 3.0f);
    EXPECT_EQ(cfg.ctiempo_alarma_impacto_grave, 10);
    // The next start loads it and finds nothing to correct.
    d.stop();
    d.start_and_settle();
    EXPECT_EQ(d.board().flash_row_erases(), kCommitRowErases);
  }
}

// The stray byte lies outside the 21 configuration bytes, yet it is enough to make the zeros count
// as stored values. Zero is valid for the axis, the enables, the delays and the light hold, so
// these stay; both thresholds and the severe hold do not accept it. Filter code 0 is valid too and
// gives 5 samples.
TEST(ConfigMap, OneStrayByteMakesTheMemoryLoadedAndItsInvalidFieldsReplaced) {
  board_host::FlashArea area;
  area.fill(0x00);
  area[500] = 0x12;
  Device d;
  d.set_flash(area);
  d.start_and_settle();
  const auto& cfg = d.fw<volatile stconfig_impacto>("config_impacto");
  EXPECT_EQ(d.fw<uint8_t>("cmuestras_filtro"), 5);
  EXPECT_EQ(cfg.ceje, 0);
  EXPECT_EQ(cfg.cenable_leve, 0);
  EXPECT_EQ(cfg.cenable_grave, 0);
  EXPECT_EQ(cfg.iretardo_impacto_leve, 0);
  EXPECT_EQ(cfg.iretardo_impacto_grave, 0);
  EXPECT_EQ(cfg.ctiempo_alarma_impacto_leve, 0);
  EXPECT_EQ(cfg.fumbral_impacto_leve, 3.0f);
  EXPECT_EQ(cfg.fumbral_impacto_grave, 5.0f);
  EXPECT_EQ(cfg.ctiempo_alarma_impacto_grave, 10);
  // Thresholds are stored in tenths, so 3.0 becomes 30 and 5.0 becomes 50. The three substitutes
  // go out in a single commit, as the erase count below shows.
  Bytes expected(21, 0);
  expected[3] = 30;
  expected[9] = 50;
  expected[12] = 10;
  EXPECT_EQ(data_bytes(d, 0, 21), expected);
  EXPECT_EQ(d.board().flash_area()[500], 0x12);
  EXPECT_EQ(d.board().flash_row_erases(), kCommitRowErases);
}

// Each row changes one byte of an otherwise factory image that already looks committed, so a
// rewrite at start-up can come only from that byte.
TEST(ConfigMap, FieldBoundariesOnLoad) {
  struct Case {
    size_t address;
    uint8_t value;
    bool kept;  // false: replaced and the map rewritten
    std::string field;
    // Compared exactly: 15.9f widens to the same double as the float field that holds it, whereas
    // the literal 15.9 would differ.
    double loaded;
  };
  const std::vector<Case> cases = {
      {0, 2, true, "muestras", 15},
      {0, 3, false, "muestras", 10},
      {1, 4, false, "eje", 3},
      {2, 2, false, "enable_leve", 1},
      {3, 159, true, "umbral_leve", 15.9f},
      {3, 160, false, "umbral_leve", 3.0},
      {3, 1, true, "umbral_leve", 0.1f},
      {3, 0, false, "umbral_leve", 3.0},
      {9, 21, true, "umbral_grave", 2.1f},
      {9, 20, false, "umbral_grave", 5.0},
      {9, 160, false, "umbral_grave", 5.0},
      {6, 0, true, "tiempo_leve", 0},
      {6, 2, false, "tiempo_leve", 10},
      {6, 99, true, "tiempo_leve", 99},
      {6, 100, false, "tiempo_leve", 10},
      {12, 0, false, "tiempo_grave", 10},
      {12, 1, true, "tiempo_grave", 1},
      {12, 99, true, "tiempo_grave", 99},
      {7, 2, false, "invertir_leve", 0},
      {13, 2, false, "invertir_grave", 0},
      {8, 2, false, "enable_grave", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "byte " << c.address << " = " << int(c.value));
    Device d;
    d.set_flash(committed_area(factory_with(c.address, c.value)));
    d.start_and_settle();
    const auto& cfg = d.fw<volatile stconfig_impacto>("config_impacto");
    const std::map<std::string, double> loaded = {
        {"muestras", d.fw<uint8_t>("cmuestras_filtro")},
        {"eje", cfg.ceje},
        {"enable_leve", cfg.cenable_leve},
        {"umbral_leve", cfg.fumbral_impacto_leve},
        {"tiempo_leve", cfg.ctiempo_alarma_impacto_leve},
        {"invertir_leve", cfg.cinvertir_leve},
        {"enable_grave", cfg.cenable_grave},
        {"umbral_grave", cfg.fumbral_impacto_grave},
        {"tiempo_grave", cfg.ctiempo_alarma_impacto_grave},
        {"invertir_grave", cfg.cinvertir_grave},
    };
    // at() throws on a name missing from the map, so a misspelt field fails the test.
    EXPECT_EQ(loaded.at(c.field), c.loaded);
    EXPECT_EQ(d.board().flash_row_erases(), c.kept ? 0u : kCommitRowErases);
    if (!c.kept) {
      // Rewritten with the substitute; the filter code 3 becomes 1.
      const uint8_t stored = d.board().flash_area()[c.address];
      EXPECT_NE(stored, c.value);
      if (c.address == 0) {
        EXPECT_EQ(stored, 1);
      }
    }
  }
  // Delays, both bytes: 9999 stays, 10000 is replaced by 100.
  for (const size_t at : {size_t{4}, size_t{10}}) {
    for (const uint16_t delay : {uint16_t{9999}, uint16_t{10000}}) {
      SCOPED_TRACE(testing::Message() << "delay at " << at << " = " << delay);
      Bytes config = kFactoryConfig;
      // High byte first: 9999 is 0x270F and 10000 is 0x2710, so the two cases differ only in the
      // low byte.
      config[at] = static_cast<uint8_t>(delay >> 8);
      config[at + 1] = static_cast<uint8_t>(delay & 0xFF);
      Device d;
      d.set_flash(committed_area(config));
      d.start_and_settle();
      const auto& cfg = d.fw<volatile stconfig_impacto>("config_impacto");
      const uint16_t loaded = at == 4 ? cfg.iretardo_impacto_leve : cfg.iretardo_impacto_grave;
      EXPECT_EQ(loaded, delay == 9999 ? 9999 : 100);
      EXPECT_EQ(d.board().flash_row_erases(), delay == 9999 ? 0u : kCommitRowErases);
    }
  }
}

// Bytes 14 to 20 are accepted and read back as written, but a save puts the factory values over
// them. The bad axis serves to trigger that save, after which the whole map, axis included, equals
// the factory one.
TEST(ConfigMap, TiltBytesAreRewrittenOnlyByASave) {
  Device d;
  d.attach_accelerometer();
  d.start_and_settle();  // blank: the factory tilt values are in memory
  const Bytes seven(7, 7);
  ASSERT_EQ(d.request(frames::write_request(0, 14, seven))->result, 1);
  EXPECT_EQ(d.request(frames::read_request(0, 14, 7))->data, seven);  // nothing substituted

  ASSERT_EQ(d.request(frames::write_request(0, 1, {9}))->result, 1);  // axis 9: substituted
  // The substitution's save follows the response and holds the CPU: a request sent meanwhile
  // would lose bytes in the receiver, so wait for it as a PC would for a silent device.
  d.run_ms(300);
  const auto r = d.request(frames::read_request(0, 0, 21));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, kFactoryConfig);
}

}  // namespace
}  // namespace impact_test
