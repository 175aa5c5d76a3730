// The configuration map field by field: show, get, set.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <set>

#include "impact/config_map.h"
#include "session.h"

namespace impact::cfg {
namespace {

using Fields = std::vector<const config::Field*>;

// Reads the map into `m`; kDone, or the status of the failure (already reported).
int read_map(Session& s, config::Map& m) {
  std::vector<uint8_t> bytes;
  std::string error;
  const Status st = s.device().read(0, config::kMapSize, bytes, error);
  if (st == Status::kOk) {
    std::copy(bytes.begin(), bytes.end(), m.begin());
  }
  return s.from(st, error);
}

// Opens the link and reads the map; kDone, or the status of the failure.
int connect_and_read(Session& s, config::Map& m) {
  int status = 0;
  return s.connect(status) ? read_map(s, m) : status;
}

void print_fields(Session& s, const Fields& fields, const config::Map& m, bool flag_invalid) {
  bool any_flag = false;
  for (const config::Field* f : fields) {
    const uint16_t raw = config::get_raw(*f, m);
    std::string line = f->name;
    line.resize(22, ' ');
    std::string value = config::format_value(*f, raw);
    value.resize(std::max<size_t>(value.size() + 1, 16), ' ');
    line += value + "raw " + hex_bytes(&m[f->address], f->width);
    if (flag_invalid && !config::valid_on_load(*f, raw)) {
      line += "   ! the device replaces it with " +
              config::format_value(*f, config::loaded_raw(*f, raw)) + " on its next load";
      any_flag = true;
    }
    s.text() << line << "\n";
  }
  if (any_flag) {
    s.text() << "note: that load also rewrites the tilt bytes 14..20 from the device's own "
                "values\n";
  }
}

nlohmann::ordered_json fields_json(const Fields& fields, const config::Map& m) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const config::Field* f : fields) {
    const uint16_t raw = config::get_raw(*f, m);
    nlohmann::ordered_json j = {
        {"name", f->name},
        {"value", nlohmann::ordered_json::parse(config::json_value(*f, raw))},
        {"text", config::format_value(*f, raw)},
        {"unit", f->unit},
        {"raw", std::vector<int>(m.begin() + f->address, m.begin() + f->address + f->width)},
        {"valid", config::valid_on_load(*f, raw)}};
    if (!config::valid_on_load(*f, raw)) {
      j["replaced_by"] =
          nlohmann::ordered_json::parse(config::json_value(*f, config::loaded_raw(*f, raw)));
    }
    out.push_back(std::move(j));
  }
  return out;
}

int show(Session& s, const std::vector<std::string>& names) {
  Fields fields;
  if (names.empty()) {
    for (const auto& f : config::kFields) {
      fields.push_back(&f);
    }
  }
  for (const auto& n : names) {
    const config::Field* f = config::find_field(n);
    if (!f) {
      return s.fail(kUsage, "unknown field " + n + " (see impact-cfg show)");
    }
    fields.push_back(f);
  }
  config::Map m{};
  if (const int status = connect_and_read(s, m); status != kDone) {
    return status;
  }
  if (s.json()) {
    s.reply({{"fields", fields_json(fields, m)}});
  } else {
    print_fields(s, fields, m, true);
  }
  return kDone;
}

// A threshold the device can never exceed on the axis in force: named when the assignment
// touched the threshold or the axis. Written all the same, as the device accepts it.
std::vector<std::string> reach_warnings(
    const std::vector<std::pair<const config::Field*, uint16_t>>& changes,
    const config::Map& want) {
  const config::Field* axis = config::find_field("axis");
  std::vector<std::string> out;
  for (const char* name : {"light.threshold", "severe.threshold"}) {
    const config::Field* t = config::find_field(name);
    const bool touched = std::any_of(changes.begin(), changes.end(), [&](const auto& c) {
      return c.first == t || c.first == axis;
    });
    const std::string w =
        config::reach_warning(*t, config::get_raw(*t, want), config::get_raw(*axis, want));
    if (touched && !w.empty()) {
      out.push_back(w);
    }
  }
  return out;
}

int set(Session& s, const std::vector<std::string>& assignments) {
  // Every value is checked before the port is even opened: a refusal sends nothing.
  std::vector<std::pair<const config::Field*, uint16_t>> changes;
  std::set<const config::Field*> named;
  for (const auto& a : assignments) {
    const size_t eq = a.find('=');
    if (eq == std::string::npos) {
      return s.fail(kUsage, "expected NAME=VALUE, got " + a);
    }
    const std::string name = a.substr(0, eq);
    const config::Field* f = config::find_field(name);
    if (!f) {
      return s.fail(kUsage, "unknown field " + name + " (see impact-cfg show)");
    }
    if (!named.insert(f).second) {
      return s.fail(kUsage, name + " is named twice; nothing sent");
    }
    uint16_t raw = 0;
    std::string error;
    if (!config::parse_value(*f, a.substr(eq + 1), raw, error)) {
      return s.fail(kUsage, error);
    }
    changes.emplace_back(f, raw);
  }
  config::Map now{};
  if (const int status = connect_and_read(s, now); status != kDone) {
    return status;
  }
  config::Map want = now;
  for (const auto& [f, raw] : changes) {
    config::set_raw(*f, raw, want);
  }
  const std::vector<std::string> warnings = reach_warnings(changes, want);
  if (!s.json()) {
    for (const std::string& w : warnings) {
      std::cerr << "impact-cfg: warning: " << w << "\n";
    }
  }
  // One request from the first to the last changed byte: the map fits a single frame.
  size_t first = config::kMapSize, last = 0;
  for (size_t i = 0; i < config::kMapSize; ++i) {
    if (want[i] != now[i]) {
      first = std::min(first, i);
      last = i;
    }
  }
  const bool changed = first < config::kMapSize;
  if (changed) {
    const std::vector<uint8_t> span(want.begin() + static_cast<ptrdiff_t>(first),
                                    want.begin() + static_cast<ptrdiff_t>(last + 1));
    std::string error;
    if (Status st = s.device().write(static_cast<uint32_t>(first), span, error);
        st != Status::kOk) {
      return s.from(st, error);
    }
    if (const int status = read_map(s, now); status != kDone) {
      return status;
    }
  }
  Fields fields;
  std::string differs;
  for (const auto& [f, raw] : changes) {
    fields.push_back(f);
    if (config::get_raw(*f, now) != raw) {
      differs += std::string(" ") + f->name;
    }
  }
  if (s.json()) {
    nlohmann::ordered_json body = {{"written", changed ? last - first + 1 : 0},
                                   {"fields", fields_json(fields, now)}};
    if (!warnings.empty()) {
      body["warnings"] = warnings;
    }
    s.reply(body, differs.empty());
  } else {
    if (!changed) {
      s.text() << "nothing to write: the device already holds these values\n";
    }
    print_fields(s, fields, now, false);
  }
  if (!differs.empty()) {
    std::cerr << "impact-cfg: the device does not hold the values written for" << differs << "\n";
    return kFailed;
  }
  return kDone;
}

}  // namespace

void add_config_commands(std::vector<Command>& out) {
  auto names = std::make_shared<std::vector<std::string>>();
  auto assignments = std::make_shared<std::vector<std::string>>();
  out.push_back({"show", "every field of the configuration map", [](CLI::App&) {},
                 [](Session& s) { return show(s, {}); }});
  out.push_back({"get", "the named fields only",
                 [names](CLI::App& c) { c.add_option("NAME", *names, "field names")->required(); },
                 [names](Session& s) { return show(s, *names); }});
  out.push_back(
      {"set",
       "checks, writes and reads back fields: NAME=VALUE, units optional (light.delay=1s, "
       "light.threshold=4.5g, light.enabled=on, axis=z)",
       [assignments](CLI::App& c) {
         c.add_option("NAME=VALUE", *assignments, "fields and values")->required();
       },
       [assignments](Session& s) { return set(s, *assignments); }});
}

}  // namespace impact::cfg
