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
  if (end == begin || !std::isfinite(*number)) {
    return false;
  }
  *unit = std::string(end);
  return true;
}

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

std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\n") == std::string::npos) {
    return s;
  }
  std::string out = "\"";
  for (char c : s) {
    out += c == '"' ? std::string("\"\"") : std::string(1, c);
  }
  return out + "\"";
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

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
    if (std::find(axis.raws.begin(), axis.raws.end(), raw) == axis.raws.end()) {
      axis.raws.push_back(raw);
    }
  }
  *out = std::move(axis);
  return true;
}

std::vector<config::Map> grid_maps(const std::vector<GridAxis>& axes, const config::Map& base) {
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
  std::vector<uint8_t> area(kFlashAreaSize, 0x00);
  std::copy(map.begin(), map.end(), area.begin());
  area[kValidFlag] = 1;
  std::copy(kSignatureBytes, kSignatureBytes + 4, area.begin() + kSignature);
  std::fill(area.begin() + kRecordSize, area.end(), 0xFF);
  return area;
}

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

void write_sweep_csv(std::ostream& out, const Sweep& s) {
  for (const GridAxis& a : s.axes) {
    out << a.field->name << ',';
  }
  out << "recording";
  for (const char* d : {"light", "severe"}) {
    out << ',' << d << "_raised," << d << "_latency_ms," << d << "_margin_g," << d << "_why";
  }
  out << ",error\n";
  for (const SweepRun& r : s.runs) {
    for (const GridAxis& a : s.axes) {
      out << csv_field(config::json_value(*a.field, config::get_raw(*a.field, s.configs[r.config])))
          << ',';
    }
    out << csv_field(s.recordings[r.recording]);
    for (const Outcome* o : {&r.light, &r.severe}) {
      if (!r.ok) {
        out << ",,,,";
        continue;
      }
      out << ',' << (o->raised ? 1 : 0) << ',' << (o->has_latency ? fixed(o->latency_ms, 1) : "")
          << ',' << fixed(o->margin_g, 3) << ',' << csv_field(o->why);
    }
    out << ',' << csv_field(r.error) << '\n';
  }
}

void write_sweep_html(std::ostream& out, const Sweep& s) {
  std::map<std::pair<size_t, size_t>, const SweepRun*> cell;
  for (const SweepRun& r : s.runs) {
    cell[{r.config, r.recording}] = &r;
  }
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
         "<title>impact-sim sweep</title><style>\n"
         "body{font:14px/1.4 system-ui,sans-serif;margin:16px;color:#222}"
         "h1{font-size:20px} pre{font:12px ui-monospace,monospace;background:#f4f4f4;padding:6px;"
         "white-space:pre-wrap;word-break:break-all}"
         "table{border-collapse:collapse;font-size:13px}td,th{border:1px solid #ccc;padding:3px "
         "8px;text-align:left;vertical-align:top}th{background:#eee}"
         ".on{background:#fde2cf}.sev{background:#f6c9c9}.off{color:#777}.err{background:#eee}"
         "\n</style></head><body>\n<h1>Configuration sweep</h1>\n<pre>"
      << html_escape(s.command_line) << "</pre>\n<p>" << s.configs.size() << " configuration"
      << (s.configs.size() == 1 ? "" : "s") << " &times; " << s.recordings.size() << " recording"
      << (s.recordings.size() == 1 ? "" : "s") << " = " << s.runs.size()
      << " runs. Each cell: the alarms raised, the latency from the first sample of motion above "
         "the threshold to the output, and the margin (the device's highest average minus the "
         "threshold; below 0: the averages never went above it). Fields not swept keep their "
         "factory "
         "values; hover over a \"no\" for the reason.</p>\n<table><tr>";
  for (const GridAxis& a : s.axes) {
    out << "<th>" << a.field->name << "</th>";
  }
  for (const std::string& r : s.recordings) {
    out << "<th>" << html_escape(base_name(r)) << "</th>";
  }
  out << "</tr>\n";
  for (size_t c = 0; c < s.configs.size(); ++c) {
    out << "<tr>";
    for (const GridAxis& a : s.axes) {
      out << "<td>"
          << html_escape(config::format_value(*a.field, config::get_raw(*a.field, s.configs[c])))
          << "</td>";
    }
    for (size_t r = 0; r < s.recordings.size(); ++r) {
      const auto it = cell.find({c, r});
      if (it == cell.end() || !it->second->ok) {
        out << "<td class=\"err\">run failed"
            << (it == cell.end() ? "" : ": " + html_escape(it->second->error)) << "</td>";
        continue;
      }
      const SweepRun& run = *it->second;
      const char* cls = run.severe.raised ? "sev" : run.light.raised ? "on" : "off";
      out << "<td class=\"" << cls << "\">";
      const std::pair<const char*, const Outcome*> both[] = {{"light", &run.light},
                                                             {"severe", &run.severe}};
      for (const auto& [name, o] : both) {
        out << name << ": ";
        if (o->raised) {
          out << "<b>raised</b>"
              << (o->has_latency ? " " + fixed(o->latency_ms, 0) + " ms" : std::string());
        } else {
          out << "<span title=\"" << html_escape(o->why) << "\">no</span>";
        }
        out << ", " << (o->margin_g >= 0 ? "+" : "") << fixed(o->margin_g, 2) << " g<br>";
      }
      out << "</td>";
    }
    out << "</tr>\n";
  }
  out << "</table>\n</body></html>\n";
}

}  // namespace impact_sim
