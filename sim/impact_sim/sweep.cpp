/*
 * Turns the command line's grid and expectation texts into a numbered list of sweep runs, reads
 * each run's JSON report into alarm outcomes, and writes or rereads those outcomes as CSV.
 * Everything hangs on one numbering, in which run_at splits an index into phase, recording and
 * configuration, and axis_raw splits the configuration into one stored value per axis. Any single
 * run can therefore be rebuilt from its index and the Sweep without holding the grid. The CSV
 * header, row writer and row reader share one fixed column order and must change together. The
 * functions keep no state between calls.
 */
#include "sweep.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include "report.h"

namespace impact_sim {

namespace config = impact::config;
using nlohmann::json;

namespace {

// Offsets within the saved area. The four signature bytes end exactly at kRecordSize, and what
// follows counts as erased.
constexpr size_t kFlashAreaSize = 1280;
constexpr size_t kValidFlag = 1024;
constexpr size_t kSignature = 1028;
constexpr size_t kRecordSize = 1032;
constexpr uint8_t kSignatureBytes[4] = {0x55, 0xDA, 0xBA, 0x00};  // 0x00BADA55, little-endian

// "2.5", "50ms" -> number and unit.
bool split_unit(const std::string& text, double* number, std::string* unit) {
  const char* begin = text.c_str();
  char* end = nullptr;
  *number = strtod(begin, &end);
  // strtod leaves end at begin when it finds no number. It also accepts "inf" and "nan" and
  // overflows to infinity, hence the finite check.
  if (end == begin || !std::isfinite(*number)) {
    return false;
  }
  *unit = std::string(end);
  return true;
}

// Ten significant digits hide binary rounding noise, so 2.8000000000000003 goes to the value
// parser as "2.8".
std::string number_text(double v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

std::string field_names() {
  std::string s;
  for (const config::Field& f : config::kFields) {
    s += s.empty() ? f.name : std::string(", ") + f.name;
  }
  return s;
}

// Quotes a cell only when it holds a comma, quote or line break, doubling inner quotes: a"b
// becomes "a""b". csv_cells undoes this.
std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) {
    return s;
  }
  std::string out = "\"";
  for (char c : s) {
    out += c == '"' ? std::string("\"\"") : std::string(1, c);
  }
  return out + "\"";
}

}  // namespace

// Expands the setting into value texts, then passes each through the field's own parser. *out is
// written only on success, so a failed call leaves the caller's axis as it was.
bool parse_grid_axis(const std::string& setting, GridAxis* out, std::string* error) {
  const size_t eq = setting.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == setting.size()) {
    *error =
        "expected FIELD=VALUES, e.g. light.threshold=2.5..4.0/0.5 or "
        "light.delay=50ms,100ms: \"" +
        setting + "\"";
    return false;
  }
  const std::string name = setting.substr(0, eq);
  const std::string values = setting.substr(eq + 1);
  const config::Field* f = config::find_field(name);
  if (f == nullptr) {
    *error = "unknown field \"" + name + "\" (fields: " + field_names() + ")";
    return false;
  }
  std::vector<std::string> texts;
  const size_t range = values.find("..");
  if (range != std::string::npos) {
    // For "2.5..4.0/0.5" the dots are at 3 and the slash at 8, giving "2.5", "4.0" and "0.5". The
    // slash test comes first below because the later substr calls depend on it. STEP may omit the
    // unit, but A and B must agree.
    const size_t slash = values.find('/', range);
    double a = 0, b = 0, step = 0;
    std::string ua, ub, us;
    if (slash == std::string::npos || !split_unit(values.substr(0, range), &a, &ua) ||
        !split_unit(values.substr(range + 2, slash - range - 2), &b, &ub) ||
        !split_unit(values.substr(slash + 1), &step, &us) || ua != ub ||
        (!us.empty() && us != ua) || !(step > 0) || b < a) {
      *error = name + ": a range reads A..B/STEP with A <= B, STEP > 0 and one unit (e.g. " +
               "2.5..4.0/0.5 or 50ms..200ms/50ms): \"" + values + "\"";
      return false;
    }
    // Counted, not accumulated, so that 0.1 steps do not drift.
    const auto n = static_cast<long>(std::floor((b - a) / step + 1e-9));
    if (n > 10000) {
      *error = name + ": the range " + values + " has more than 10000 values";
      return false;
    }
    // n counts steps, so both ends are included: 2.5..4.0/0.5 gives n = 3 and four values. The
    // 1e-9 added above keeps an end point that division just misses, as 0.3 / 0.1 gives
    // 2.9999999999999996, which would floor to 2.
    for (long k = 0; k <= n; ++k) {
      texts.push_back(number_text(a + static_cast<double>(k) * step) + ua);
    }
  } else {
    std::stringstream in(values);
    std::string v;
    while (std::getline(in, v, ',')) {
      texts.push_back(v);
    }
  }
  GridAxis axis;
  axis.field = f;
  for (const std::string& t : texts) {
    uint16_t raw = 0;
    std::string why;
    if (!config::parse_value(*f, t, raw, why)) {
      *error = why;
      return false;
    }
    // Two texts can store the same raw value. Keeping the first avoids running one configuration
    // twice and preserves the order given.
    if (std::find(axis.raws.begin(), axis.raws.end(), raw) == axis.raws.end()) {
      axis.raws.push_back(raw);
    }
  }
  *out = std::move(axis);
  return true;
}

std::vector<config::Map> grid_maps(const std::vector<GridAxis>& axes, const config::Map& base) {
  // Starting from base alone means no axes yields one map. Each axis then multiplies the list, and
  // as its values form the inner loop, later axes vary faster, in the order axis_raw computes.
  std::vector<config::Map> maps{base};
  for (const GridAxis& a : axes) {
    std::vector<config::Map> next;
    for (const config::Map& m : maps) {
      for (uint16_t raw : a.raws) {
        config::Map c = m;
        config::set_raw(*a.field, raw, c);
        next.push_back(c);
      }
    }
    maps = std::move(next);
  }
  return maps;
}

std::vector<uint8_t> flash_image(const config::Map& map) {
  // Bytes not written below stay zero up to the record's end, including the three between flag and
  // signature. The configuration data must end before the flag, which is written after it.
  std::vector<uint8_t> area(kFlashAreaSize, 0x00);
  std::copy(map.begin(), map.end(), area.begin());
  area[kValidFlag] = 1;
  std::copy(kSignatureBytes, kSignatureBytes + 4, area.begin() + kSignature);
  std::fill(area.begin() + kRecordSize, area.end(), 0xFF);
  return area;
}

// The first detection by this detector decides the outcome. The threshold argument matters only
// when there is none, because a detection carries its own margin.
Outcome outcome_of(const json& report, const char* detector, double threshold) {
  Outcome o;
  for (const json& d : report.at("detections")) {
    if (d.at("detector") == detector) {
      o.raised = true;
      o.has_latency = !d.at("latency_ms").is_null();
      o.latency_ms = o.has_latency ? d.at("latency_ms").get<double>() : 0;
      o.margin_g = d.at("margin_g").get<double>();
      return o;
    }
  }
  // Without an alarm the margin comes from the whole run's peak: 2.1 g against a 3.0 g threshold
  // gives -0.9.
  o.margin_g = report.at("device_magnitude_peak_g").get<double>() - threshold;
  for (const json& m : report.at("undetected")) {
    if (m.at("detector") == detector) {
      o.why = m.at("reason").get<std::string>();
      break;
    }
  }
  if (o.why.empty()) {
    o.why = "no motion above the threshold";
  }
  return o;
}

// Code 0 reads 5 samples, 2 reads 15 and any other 10, so a pass lasts 6.1, 18.3 or 12.2 ms.
double pass_ms(const config::Map& m) {
  const uint16_t code = config::get_raw(*config::find_field("samples"), m);
  const int samples = code == 0 ? 5 : code == 2 ? 15 : 10;
  return samples * kPassMsPerSample;
}

// With 10 samples, phase 1 of 4 starts 12200 * 1 / 4 = 3050 us late, and phase 0 has no offset. A
// phase count of zero is treated as one to keep the division finite.
int64_t phase_offset_us(const config::Map& m, unsigned k, unsigned phases) {
  return static_cast<int64_t>(std::llround(pass_ms(m) * 1000.0 * k / std::max(1u, phases)));
}

bool parse_expectation(const std::string& text, Expectation* out, std::string* error) {
  // Splitting at the last '=' lets the recording's name contain one: "a=b.csv=light" expects light
  // from "a=b.csv".
  const size_t eq = text.rfind('=');
  const std::string what = eq == std::string::npos ? "" : text.substr(eq + 1);
  const std::pair<const char*, Expect> names[] = {{"none", Expect::kNone},
                                                  {"light", Expect::kLight},
                                                  {"severe", Expect::kSevere},
                                                  {"both", Expect::kBoth}};
  for (const auto& [name, e] : names) {
    if (eq != 0 && eq != std::string::npos && what == name) {
      *out = {text.substr(0, eq), e};
      return true;
    }
  }
  *error =
      "expected RECORDING=none|light|severe|both (RECORDING a file name or a pattern such "
      "as 'drop*'): \"" +
      text + "\"";
  return false;
}

const char* expect_name(Expect e) {
  switch (e) {
    case Expect::kNone:
      return "none";
    case Expect::kLight:
      return "light";
    case Expect::kSevere:
      return "severe";
    case Expect::kBoth:
      return "both";
    default:
      return "";
  }
}

namespace {

// kUnset wants neither alarm, just like kNone, so callers that must tell them apart test for
// kUnset themselves, as meets does.
bool wants_light(Expect e) {
  return e == Expect::kLight || e == Expect::kBoth;
}
bool wants_severe(Expect e) {
  return e == Expect::kSevere || e == Expect::kBoth;
}

}  // namespace

std::string plain_value(const config::Field& f, const config::Map& m) {
  const json v = json::parse(config::json_value(f, config::get_raw(f, m)));
  return v.is_string() ? v.get<std::string>() : v.dump();
}

std::string file_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool meets(const SweepRun& r, Expect e) {
  return r.ok && e != Expect::kUnset && r.light.raised == wants_light(e) &&
         r.severe.raised == wants_severe(e);
}

// Flips the sign for an alarm that must stay silent, so positive is the right side for both.
// Expecting light only, margins of +0.4 and -1.5 become 0.4 and 1.5, and the result is 0.4. This
// is a distance, not a verdict; meets gives that.
double margin_against(const SweepRun& r, Expect e) {
  const double light = wants_light(e) ? r.light.margin_g : -r.light.margin_g;
  const double severe = wants_severe(e) ? r.severe.margin_g : -r.severe.margin_g;
  return std::min(light, severe);
}

// Takes its own copy because it sorts. An even count averages the middle two, so 7.9, 8.1, 8.4 and
// 9.0 have median 8.25; no values leave n at 0, which spread_text shows as "-".
Spread spread_of(std::vector<double> values) {
  Spread s;
  s.n = values.size();
  if (values.empty()) {
    return s;
  }
  std::sort(values.begin(), values.end());
  s.min = values.front();
  s.max = values.back();
  const size_t h = values.size() / 2;
  s.median = values.size() % 2 ? values[h] : (values[h - 1] + values[h]) / 2;
  return s;
}

std::string spread_text(const Spread& s, int decimals) {
  if (s.n == 0) {
    return "-";
  }
  std::string lo = fixed(s.min, decimals);
  const std::string hi = fixed(s.max, decimals);
  // Compared after rounding, so 8.031 and 8.034 at two decimals print as a single "8.03".
  if (lo == hi) {
    return lo;
  }
  return lo + " / " + fixed(s.median, decimals) + " / " + hi;
}

PhaseFigures phase_figures(const json& report, double offset_ms) {
  PhaseFigures p;
  p.offset_ms = offset_ms;
  const json& cfg = report.at("configuration");
  const char* thresholds[kDetectors] = {"light.threshold", "severe.threshold"};
  for (int d = 0; d < kDetectors; ++d) {
    // As the device holds it: tenths divided in single precision.
    const auto tenths = static_cast<float>(std::lround(cfg.at(thresholds[d]).get<double>() * 10));
    // A threshold of 2.8 becomes 28 tenths, then the float nearest 2.8, so a silent detector's
    // margin is measured from the number the device compares with.
    const Outcome o = outcome_of(report, d == kLight ? "light" : "severe", tenths / 10.0f);
    p.raised[d] = o.raised;
    p.has_latency[d] = o.has_latency;
    p.latency_ms[d] = o.latency_ms;
    p.margin_g[d] = o.margin_g;
  }
  return p;
}

size_t config_count(const Sweep& s) {
  size_t n = 1;
  for (const GridAxis& a : s.axes) {
    n *= a.raws.size();
  }
  return n;
}

// Reads the configuration number as mixed-radix digits, the last axis being the lowest. With axes
// of 2 and 3 values, configuration 4 takes 4 / 3 = 1 on the first and 4 % 3 = 1 on the second, the
// second value of each. Each axis needs at least one value.
uint16_t axis_raw(const Sweep& s, size_t config, size_t axis) {
  size_t below = 1;  // combinations of the axes after this one
  for (size_t b = axis + 1; b < s.axes.size(); ++b) {
    below *= s.axes[b].raws.size();
  }
  const std::vector<uint16_t>& raws = s.axes[axis].raws;
  return raws[(config / below) % raws.size()];
}

config::Map config_map(const Sweep& s, size_t config) {
  config::Map m = config::factory_map();
  for (size_t a = 0; a < s.axes.size(); ++a) {
    config::set_raw(*s.axes[a].field, axis_raw(s, config, a), m);
  }
  return m;
}

size_t run_count(const Sweep& s) {
  return config_count(s) * s.recordings.size() * s.phases;
}

// Inverts the numbering: with 4 phases and 3 recordings, index 17 is phase 1, recording 4 % 3 = 1,
// configuration 1. Both counts must be nonzero. The offset needs the configuration because the
// sample setting changes the pass length.
SweepRun run_at(const Sweep& s, size_t index) {
  SweepRun r;
  r.phase = static_cast<unsigned>(index % s.phases);
  r.recording = (index / s.phases) % s.recordings.size();
  r.config = index / s.phases / s.recordings.size();
  r.offset_us = phase_offset_us(config_map(s, r.config), r.phase, s.phases);
  return r;
}

std::string fnv1a64_hex(const std::string& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (char c : bytes) {
    // The cast keeps bytes above 127 from being sign-extended into the upper bits. The
    // multiplication wraps modulo 2^64, as the hash requires.
    h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
  }
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string sweep_id(const Sweep& s, const std::vector<std::string>& recording_hashes,
                     int64_t settle_us, int64_t run_for_us) {
  // The shard numbers stay out of this text so that shards agree on the id. Changing its wording,
  // order or separators changes the id, and CSVs written earlier would no longer match.
  std::ostringstream text;
  text << s.engine << '\n'
       << s.phases << " phases, settle " << settle_us << " us, for " << run_for_us << " us\n";
  for (const GridAxis& a : s.axes) {
    text << a.field->name;
    for (uint16_t raw : a.raws) {
      text << ' ' << raw;
    }
    text << '\n';
  }
  for (size_t r = 0; r < s.recordings.size(); ++r) {
    text << s.recordings[r] << ' ' << (r < recording_hashes.size() ? recording_hashes[r] : "")
         << ' ' << expect_name(r < s.expected.size() ? s.expected[r] : Expect::kUnset) << '\n';
  }
  return fnv1a64_hex(text.str());
}

bool csv_cells(const std::string& line, std::vector<std::string>* cells) {
  // Starts with one empty cell, so an empty line yields one cell and a trailing comma adds an
  // empty last one.
  cells->assign(1, std::string());
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c != '"') {
        cells->back() += c;
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        cells->back() += '"';
        // Skips the second quote of a doubled pair, which would otherwise be taken as the closing
        // one.
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      cells->emplace_back();
    } else {
      cells->back() += c;
    }
  }
  return !quoted;
}

bool is_not_run(const SweepRun& r) {
  // Searching backwards from position 0 tests for a prefix, so text may follow kNotRun in the
  // error.
  return !r.ok && r.error.rfind(kNotRun, 0) == 0;
}

namespace {

// Cells of one detector: raised, latency, margin, why.
void read_outcome(const std::vector<std::string>& c, size_t at, Outcome* o) {
  o->raised = c[at] == "1";
  o->has_latency = !c[at + 1].empty();
  o->latency_ms = o->has_latency ? strtod(c[at + 1].c_str(), nullptr) : 0;
  o->margin_g = strtod(c[at + 2].c_str(), nullptr);
  o->why = c[at + 3];
}

}  // namespace

bool read_sweep_csv_row(const Sweep& s, size_t index, const std::string& row, SweepRun* out) {
  std::vector<std::string> c;
  const size_t a = s.axes.size();
  const size_t end = row.find_last_not_of("\r\n");
  // After the axis cells come 5 for the run's place and expectation, 4 per detector, then clipped
  // and error: 15 in all, so two axes need 17. The count check also guards the fixed positions
  // read below.
  if (!csv_cells(row.substr(0, end == std::string::npos ? 0 : end + 1), &c) || c.size() != a + 15 ||
      index >= run_count(s)) {
    return false;
  }
  SweepRun r = run_at(s, index);
  r.error = c[a + 14];
  // An empty error cell is what marks a completed run. For a failed one the figures stay at their
  // defaults, as its cells are blank.
  r.ok = r.error.empty();
  if (r.ok) {
    read_outcome(c, a + 5, &r.light);
    read_outcome(c, a + 9, &r.severe);
    r.clipped = strtoull(c[a + 13].c_str(), nullptr, 10);
  }
  *out = std::move(r);
  return true;
}

void write_sweep_csv_header(std::ostream& out, const Sweep& s) {
  out << "# engine: " << s.engine << '\n';
  if (!s.id.empty()) {
    out << "# sweep: " << s.id << ", " << run_count(s) << " runs: " << config_count(s)
        << " configurations x " << s.recordings.size() << " recordings x " << s.phases
        << " phases\n";
  }
  if (s.shards > 1) {
    // Shards count from 0 internally and from 1 here, so shard 0 of 4 prints as 1/4.
    out << "# shard: " << s.shard + 1 << '/' << s.shards << '\n';
  }
  for (const GridAxis& a : s.axes) {
    out << a.field->name << ',';
  }
  out << "recording,phase,phase_offset_ms,expected,met";
  for (const char* d : {"light", "severe"}) {
    out << ',' << d << "_raised," << d << "_latency_ms," << d << "_margin_g," << d << "_why";
  }
  out << ",clipped_samples,error\n";
}

void write_sweep_csv_row(std::ostream& out, const Sweep& s, const SweepRun& r) {
  for (size_t a = 0; a < s.axes.size(); ++a) {
    // A blank map carrying just this field is enough to print its value, without building the
    // whole configuration.
    config::Map m{};
    config::set_raw(*s.axes[a].field, axis_raw(s, r.config, a), m);
    out << csv_field(plain_value(*s.axes[a].field, m)) << ',';
  }
  const Expect e = r.recording < s.expected.size() ? s.expected[r.recording] : Expect::kUnset;
  out << csv_field(s.recordings[r.recording]) << ',' << r.phase << ','
      << fixed(static_cast<double>(r.offset_us) / 1000.0, 3) << ',' << expect_name(e) << ','
      << (e == Expect::kUnset || !r.ok ? ""
          : meets(r, e)                ? "1"
                                       : "0");
  for (const Outcome* o : {&r.light, &r.severe}) {
    // A failed run still writes four empty cells per detector, so the columns stay aligned and the
    // reader's cell count holds. Its met cell is blank too, neither 1 nor 0.
    if (!r.ok) {
      out << ",,,,";
      continue;
    }
    out << ',' << (o->raised ? 1 : 0) << ',' << (o->has_latency ? fixed(o->latency_ms, 1) : "")
        << ',' << fixed(o->margin_g, 3) << ',' << csv_field(o->why);
  }
  out << ',' << (r.ok ? std::to_string(r.clipped) : "") << ',' << csv_field(r.error) << '\n';
}

void write_sweep_csv(std::ostream& out, const Sweep& s) {
  write_sweep_csv_header(out, s);
  for (const SweepRun& r : s.runs) {
    write_sweep_csv_row(out, s, r);
  }
}

}  // namespace impact_sim
