#include "sim/recording.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>

#include "text.h"

namespace sim {
namespace {

using text::fail;
using text::trim;

enum class Unit { kNone, kSeconds, kMillis, kG, kMs2 };

struct Column {
  int index = -1;
  Unit unit = Unit::kNone;
};

// Lower case without spaces, quotes and brackets: "Time (s)" -> "times".
std::string key(const std::string& name) {
  std::string k;
  for (char c : trim(name)) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isspace(u) || c == '"' || c == '(' || c == ')' || c == '[' || c == ']') {
      continue;
    }
    k += static_cast<char>(std::tolower(u));
  }
  return k;
}

bool strip_suffix(std::string* s, const std::string& suffix) {
  if (s->size() >= suffix.size() &&
      s->compare(s->size() - suffix.size(), suffix.size(), suffix) == 0) {
    s->resize(s->size() - suffix.size());
    return true;
  }
  return false;
}

// A name of the time column, with the unit it states.
bool time_column(std::string k, Unit* unit) {
  if (k == "seconds" || k == "sec") {
    *unit = Unit::kSeconds;
    return true;
  }
  if (k == "ms" || k == "millis" || k == "milliseconds") {
    *unit = Unit::kMillis;
    return true;
  }
  *unit = Unit::kNone;
  for (const char* s : {"_ms", "ms", "[ms]"}) {
    if (strip_suffix(&k, s)) {
      *unit = Unit::kMillis;
      break;
    }
  }
  if (*unit == Unit::kNone) {
    for (const char* s : {"_s", "_sec", "s"}) {
      std::string t = k;
      if (strip_suffix(&t, s) && (t == "t" || t == "time" || t == "timestamp" || t == "elapsed")) {
        *unit = Unit::kSeconds;
        k = t;
        break;
      }
    }
  }
  strip_suffix(&k, "_");
  return k == "t" || k == "time" || k == "timestamp" || k == "elapsed";
}

// A name of an axis column ("x", "acc_x", "ax", "x_g", "x(m/s^2)" ...): the axis 0..2 or -1.
int axis_column(std::string k, Unit* unit) {
  *unit = Unit::kNone;
  for (const char* s : {"m/s^2", "m/s²", "m/s2", "ms^2", "ms2", "mps2", "m_s2", "m/s/s"}) {
    if (strip_suffix(&k, s)) {
      *unit = Unit::kMs2;
      break;
    }
  }
  if (*unit == Unit::kNone && k.size() > 1 && strip_suffix(&k, "g")) {
    *unit = Unit::kG;
  }
  strip_suffix(&k, "_");
  for (const char* p : {"acceleration_", "accel_", "acc_", "acc", "a_", "a"}) {
    const std::string prefix = p;
    if (k.size() == prefix.size() + 1 && k.compare(0, prefix.size(), prefix) == 0) {
      k = k.substr(prefix.size());
      break;
    }
  }
  return k == "x" ? 0 : k == "y" ? 1 : k == "z" ? 2 : -1;
}

double median(std::vector<double> v) {
  if (v.empty()) {
    return 0;
  }
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace

bool parse_csv(const std::string& text, const std::string& name, Recording* out,
               std::string* error) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  char sep = 0;
  bool header_seen = false;
  Column time, axis[3];
  size_t columns = 4;
  struct Raw {
    double t, v[3];
    int line;
  };
  std::vector<Raw> raws;
  while (std::getline(in, line)) {
    ++number;
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#') {
      continue;
    }
    const auto where = [&] { return name + ":" + std::to_string(number) + ": "; };
    if (sep == 0) {
      sep = t.find('\t') != std::string::npos ? '\t' : t.find(';') != std::string::npos ? ';' : ',';
    }
    std::vector<std::string> fields = text::split(t, sep);
    if (sep != ',') {
      for (std::string& f : fields) {
        std::replace(f.begin(), f.end(), ',', '.');
      }
    }
    double first = 0;
    if (raws.empty() && !header_seen && !text::parse_number(fields[0], &first)) {
      // The header: find the four columns by name.
      header_seen = true;
      columns = fields.size();
      for (size_t i = 0; i < fields.size(); ++i) {
        Unit u;
        const std::string k = key(fields[i]);
        if (time.index < 0 && time_column(k, &u)) {
          time = {static_cast<int>(i), u};
        } else if (const int a = axis_column(k, &u); a >= 0 && axis[a].index < 0) {
          axis[a] = {static_cast<int>(i), u};
        }
      }
      std::string missing;
      for (const auto& [c, what] : {std::pair<const Column&, const char*>{time, "time"},
                                    {axis[0], "x"},
                                    {axis[1], "y"},
                                    {axis[2], "z"}}) {
        if (c.index < 0) {
          missing += missing.empty() ? what : std::string(", ") + what;
        }
      }
      if (!missing.empty()) {
        return fail(error, where() + "no column for " + missing + " in the header \"" + t +
                               "\" (names such as time, t_ms, time (s), x, acc_x, x_g, "
                               "x (m/s^2))");
      }
      continue;
    }
    if (!header_seen && time.index < 0) {
      time.index = 0;
      time.unit = Unit::kMillis;
      for (int a = 0; a < 3; ++a) {
        axis[a] = {a + 1, Unit::kG};
      }
    }
    Raw r{};
    r.line = number;
    bool ok = fields.size() == columns && text::parse_number(fields[time.index], &r.t);
    for (int a = 0; a < 3 && ok; ++a) {
      ok = text::parse_number(fields[axis[a].index], &r.v[a]);
    }
    if (!ok) {
      return fail(error, where() + "expected " + std::to_string(columns) + " numbers" +
                             (header_seen ? " as in the header" : " t_ms,x_g,y_g,z_g") +
                             ", got \"" + t + "\"");
    }
    if (!raws.empty() && r.t < raws.back().t) {
      return fail(error,
                  where() + "time " + trim(fields[time.index]) + " is before the previous row's");
    }
    raws.push_back(r);
  }
  if (raws.empty()) {
    return fail(error, name + ": no data rows");
  }
  std::vector<double> steps, magnitudes;
  for (size_t i = 0; i < raws.size(); ++i) {
    if (i > 0 && raws[i].t > raws[i - 1].t) {
      steps.push_back(raws[i].t - raws[i - 1].t);
    }
    magnitudes.push_back(std::sqrt(raws[i].v[0] * raws[i].v[0] + raws[i].v[1] * raws[i].v[1] +
                                   raws[i].v[2] * raws[i].v[2]));
  }
  const double step = median(steps);
  Recording rec;
  rec.time_in_seconds =
      time.unit == Unit::kSeconds || (time.unit == Unit::kNone && step > 0 && step < 0.05);
  const bool axes_stated = axis[0].unit != Unit::kNone;
  rec.accel_in_ms2 = axes_stated ? axis[0].unit == Unit::kMs2 : median(magnitudes) > 4;
  const double to_ms = rec.time_in_seconds ? 1000.0 : 1.0;
  rec.rate_hz = step > 0 ? 1000.0 / (step * to_ms) : 0;
  for (const Raw& r : raws) {
    double v[3];
    for (int a = 0; a < 3; ++a) {
      const bool ms2 = axis[a].unit == Unit::kNone ? rec.accel_in_ms2 : axis[a].unit == Unit::kMs2;
      v[a] = ms2 ? r.v[a] / kStandardGravity : r.v[a];
    }
    rec.rows.push_back({r.t * to_ms, {v[0], v[1], v[2]}});
  }
  *out = std::move(rec);
  return true;
}

bool load_csv(const std::string& path, Recording* out, std::string* error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    return fail(error, path + ": cannot open");
  }
  std::ostringstream text;
  text << f.rdbuf();
  return parse_csv(text.str(), path, out, error);
}

}  // namespace sim
