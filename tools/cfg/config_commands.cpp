// The configuration map field by field: show, get, set.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <set>

#include "impact/config_map.h"
#include "impact/config_text.h"
#include "impact/frames.h"
#include "plan.h"
#include "session.h"

namespace impact::cfg {
namespace {

using Fields = std::vector<const config::Field*>;

// Reads the map into `m`; kDone, or the status of the failure (already reported).
int read_map(Session& s, config::Map& m) {
  std::vector<uint8_t> bytes;
  std::string error;
  const Status st = s.device().read(0, config::kMapSize, bytes, error);
  // On a failed read m keeps its old contents, so callers must look at the status before using it.
  if (st == Status::kOk) {
    std::copy(bytes.begin(), bytes.end(), m.begin());
  }
  return s.from(st, error);
}

// Opens the link and reads the map; kDone, or the status of the failure.
int connect_and_read(Session& s, config::Map& m) {
  int status = 0;
  // status is set by connect() only on the failing path; after a successful connection the result
  // is that of the read.
  return s.connect(status) ? read_map(s, m) : status;
}

void print_fields(Session& s, const Fields& fields, const config::Map& m, bool flag_invalid) {
  bool any_flag = false;
  for (const config::Field* f : fields) {
    const uint16_t raw = config::get_raw(*f, m);
    std::string line = f->name;
    // The name column is 22 characters wide. The value column is at least 16 but always leaves one
    // space, so a value of 20 characters takes 21 and pushes the raw bytes to the right instead of
    // being cut.
    line.resize(22, ' ');
    std::string value = config::format_value(*f, raw);
    value.resize(std::max<size_t>(value.size() + 1, 16), ' ');
    line += value + "raw " + hex_bytes(&m[f->address], f->width);
    // show asks for this check; set passes false and prints the values without it.
    if (flag_invalid && !config::valid_on_load(*f, raw)) {
      line += "   ! the device replaces it with " +
              config::format_value(*f, config::loaded_raw(*f, raw)) + " on its next load";
      any_flag = true;
    }
    s.text() << line << "\n";
  }
  // Printed once after the table, however many fields were marked, because it concerns the load as
  // a whole.
  if (any_flag) {
    s.text() << "note: that load also rewrites the tilt bytes 14..20 from the device's own "
                "values\n";
  }
}

// json_value() returns JSON text, which is parsed so that it goes in as a JSON value rather than
// as a quoted string. "raw" lists the field's bytes in map order, and "replaced_by" is present
// only for a field the device would not keep.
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

// The pointers refer to the entries of config::kFields itself, like those from find_field, so both
// kinds can be mixed in one list.
Fields all_fields() {
  Fields fields;
  for (const auto& f : config::kFields) {
    fields.push_back(&f);
  }
  return fields;
}

int show(Session& s, const std::vector<std::string>& names) {
  // No names means every field. Names are looked up before the link is opened, so a misspelt one
  // is refused without touching the device.
  Fields fields = names.empty() ? all_fields() : Fields{};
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

// How values were taken, where that is worth saying (m/s² to the nearest 0.1 g).
void say_notes(const std::vector<config::Assignment>& values) {
  for (const auto& v : values) {
    if (!v.note.empty()) {
      // Written to standard error, which keeps the notes out of a JSON reply on standard output.
      std::cerr << "impact-cfg: note: " << v.note << "\n";
    }
  }
}

int set(Session& s, const std::vector<std::string>& assignments) {
  // Every value is checked before the port is even opened: a refusal sends nothing.
  std::vector<config::Assignment> values;
  for (const auto& a : assignments) {
    config::Assignment one;
    std::string error;
    // The second check runs only on an assignment that parsed, and compares it with those already
    // collected, so error holds the message of whichever check refused.
    if (!config::parse_assignment(a, one, error) || !config::add_assignment(values, one, error)) {
      // rfind with position 0 matches only at the start of the message; the "named twice" test
      // below accepts the words anywhere in it.
      if (error.rfind("unknown field", 0) == 0) {
        error += " (see impact-cfg show)";
      } else if (error.find("named twice") != std::string::npos) {
        error += "; nothing sent";
      }
      return s.fail(kUsage, error);
    }
  }
  say_notes(values);
  config::Map now{};
  if (const int status = connect_and_read(s, now); status != kDone) {
    return status;
  }
  // The new values are laid over the map just read, so bytes of fields that were not named keep
  // what the device holds.
  const config::Map want = config::apply(values, now);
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
    // Replaces now with what the device holds after the write, so the comparison and the output
    // below show the device's state and not the intended one. When nothing was written, the first
    // read already serves.
    if (const int status = read_map(s, now); status != kDone) {
      return status;
    }
  }
  Fields fields;
  std::string differs;
  for (const auto& v : values) {
    fields.push_back(v.field);
    // Compared field by field against the requested raw value; a mismatch is collected rather than
    // returned at once, so the user sees the fields and all the names that differ.
    if (config::get_raw(*v.field, now) != v.raw) {
      differs += std::string(" ") + v.field->name;
    }
  }
  if (s.json()) {
    // The count is the length of the span sent, including unchanged bytes between two changed
    // ones, or 0 when no write was needed.
    s.reply({{"written", changed ? last - first + 1 : 0}, {"fields", fields_json(fields, now)}},
            differs.empty());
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

int export_text(Session& s, const std::string& file) {
  bool to_stdout = false;
  // The destination is checked before the link is opened, so an unusable one is reported without
  // reading the device first.
  if (const int status = s.check_output("export", file, to_stdout); status != kDone) {
    return status;
  }
  config::Map m{};
  if (const int status = connect_and_read(s, m); status != kDone) {
    return status;
  }
  const std::string text = config::render_text(
      m, "impact sensor configuration, read from " + s.port_path() + " by impact-cfg export");
  if (const int status = s.write_output("export", file, text); status != kDone) {
    return status;
  }
  if (s.json()) {
    s.reply({{"file", file}, {"fields", fields_json(all_fields(), m)}});
  } else {
    s.text() << "export: " << plural(config::kFieldCount, "field") << " to "
             << (to_stdout ? "standard output" : file) << "\n";
  }
  return kDone;
}

int import_text(Session& s, const std::string& file, bool yes) {
  std::string text;
  // The input is read, parsed and checked in full before connecting, so a bad file never reaches
  // the device.
  if (const int status = s.read_input("import", file, text); status != kDone) {
    return status;
  }
  const std::string name = file == "-" ? "standard input" : file;
  std::vector<config::TextError> errors;
  // Good lines are returned even when others fail; the test below refuses the file as a whole, so
  // it is never applied in part.
  const auto values = config::parse_text(text, errors);
  if (!errors.empty()) {
    // Every bad line at once, as a compiler lists them: the technician fixes the file in one go.
    std::string all;
    for (const auto& e : errors) {
      all += (all.empty() ? "" : "\n") + name + ":" + std::to_string(e.line) + ": " + e.message;
    }
    return s.fail(kUsage, all + "\nimport: " + plural(errors.size(), "bad line") + " in " + name +
                              "; nothing sent");
  }
  if (values.empty()) {
    return s.fail(kUsage, "import: " + name + " names no field; nothing sent");
  }
  say_notes(values);
  config::Map have{};
  if (const int status = connect_and_read(s, have); status != kDone) {
    return status;
  }
  const config::Map want = config::apply(values, have);
  // Both maps go into the plan in full, the current one and the wanted one, and carry_out() works
  // from the pair. The last member records that standard input has already been used up as the
  // file.
  Plan plan{"import",
            name,
            std::vector<uint8_t>(have.begin(), have.end()),
            std::vector<uint8_t>(want.begin(), want.end()),
            yes,
            file == "-"};
  return carry_out(s, plan, {{"file", file}});
}

int factory_reset(Session& s, bool all, bool yes) {
  int status = 0;
  // Connects without connect_and_read() because the amount to read depends on --all.
  if (!s.connect(status)) {
    return status;
  }
  // Both byte lists start empty: have is filled by the read below, want is built to the same
  // length afterwards.
  Plan plan{"factory-reset",
            all ? "the factory configuration (bytes 0..20) and 0x00 in bytes 21..1023"
                : "the factory configuration (bytes 0..20)",
            {},
            {},
            yes,
            false};
  std::string error;
  if (const Status st = s.device().read(0, all ? frames::kMemorySize : config::kMapSize, plan.have,
                                        error, s.progress("factory-reset: reading"));
      st != Status::kOk) {
    return s.from(st, error);
  }
  // Bytes 0..20 as the device's blank-memory test stores them; beyond the map, --all leaves
  // 0x00, the content of a freshly programmed device.
  plan.want.assign(plan.have.size(), 0x00);
  const config::Map factory = config::factory_map();
  std::copy(factory.begin(), factory.end(), plan.want.begin());
  return carry_out(s, plan, {{"all", all}});
}

}  // namespace

void add_config_commands(std::vector<Command>& out) {
  // The option parser writes into these strings during parsing, and the commands run after that,
  // when this function has long returned. Each lambda therefore holds a shared_ptr by value;
  // capturing a local by reference would leave it dangling.
  auto names = std::make_shared<std::vector<std::string>>();
  auto assignments = std::make_shared<std::vector<std::string>>();
  out.push_back({"show", "every field of the configuration map", [](CLI::App&) {},
                 [](Session& s) { return show(s, {}); }});
  // required() ensures at least one name; an empty list would make show() print every field.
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
  struct Args {
    std::string file;
    bool yes = false, all = false;
  };
  // Three commands share this one object. That works because the program accepts a single command
  // per run, so only the options of that command are filled in.
  auto a = std::make_shared<Args>();
  out.push_back({"export",
                 "every field with its unit to a text file of 'name = value' lines ('-': "
                 "standard output)",
                 [a](CLI::App& c) { c.add_option("FILE", a->file)->required(); },
                 [a](Session& s) { return export_text(s, a->file); }});
  out.push_back({"import",
                 "fields from a text file as export writes it (or as show prints them), checked "
                 "as set checks them; shows what changes and asks first ('-': standard input)",
                 [a](CLI::App& c) {
                   c.add_option("FILE", a->file)->required();
                   add_yes_flag(c, a->yes);
                 },
                 [a](Session& s) { return import_text(s, a->file, a->yes); }});
  out.push_back({"factory-reset",
                 "bytes 0..20 back to the factory configuration, as a blank device stores it; "
                 "the bytes beyond the map stay unless --all (then 0x00); shows what changes "
                 "and asks first",
                 [a](CLI::App& c) {
                   c.add_flag("--all", a->all, "bytes 21..1023 to 0x00 too");
                   add_yes_flag(c, a->yes);
                 },
                 [a](Session& s) { return factory_reset(s, a->all, a->yes); }});
}

}  // namespace impact::cfg
