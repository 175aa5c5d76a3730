/*
 * Carries out a Plan by comparing the device's bytes with the wanted ones in two ways: as named
 * fields through config::Map, and byte by byte over the full length. The field view is for the
 * report; the spans from the byte view are what gets written. Nothing is sent before the report
 * and the consent, and afterwards the whole length is read back and compared. have and want must
 * be equally long when the plan arrives.
 */
#include "plan.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>

#include "impact/config_text.h"

namespace impact::cfg {
namespace {

config::Map map_of(const std::vector<uint8_t>& bytes) {
  // The map is zeroed first, so shorter input leaves zeros at the end, and bytes past the map are
  // cut off.
  config::Map m{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), m.size()), m.begin());
  return m;
}

nlohmann::ordered_json changes_json(const std::vector<config::FieldChange>& changes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& c : changes) {
    nlohmann::ordered_json j = {
        {"name", c.field->name},
        {"from", nlohmann::ordered_json::parse(config::json_value(*c.field, c.from))},
        {"to", nlohmann::ordered_json::parse(config::json_value(*c.field, c.to))}};
    if (!config::valid_on_load(*c.field, c.to)) {
      j["replaced_by"] = nlohmann::ordered_json::parse(
          config::json_value(*c.field, config::loaded_raw(*c.field, c.to)));
    }
    out.push_back(std::move(j));
  }
  return out;
}

// Asks on standard error, reads the answer from standard input.
bool confirmed(const std::string& question) {
  std::cerr << question << " [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) {
    std::cerr << "\n";
    return false;
  }
  // tolower is undefined for most negative values, so each char goes through unsigned char. YES is
  // accepted; a y followed by a space is not.
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return answer == "y" || answer == "yes";
}

}  // namespace

void add_yes_flag(CLI::App& command, bool& yes) {
  command.add_flag("--yes,-y", yes, "write without asking (needed where nothing can ask)");
}

int carry_out(Session& s, const Plan& plan, nlohmann::ordered_json head) {
  const config::Map want_map = map_of(plan.want);
  const auto changes = config::diff_fields(map_of(plan.have), want_map);
  size_t beyond = 0, differing = 0;
  size_t first_beyond = 0, last_beyond = 0;
  for (size_t i = 0; i < plan.want.size(); ++i) {
    if (plan.have[i] == plan.want[i]) {
      continue;
    }
    ++differing;
    if (i >= config::kMapSize) {
      // The count before the increment is 0 only for the first such byte. Differences at kMapSize
      // + 2, + 5 and + 9 leave beyond at 3, first_beyond at the + 2 byte and last_beyond at the +
      // 9 byte.
      first_beyond = beyond++ == 0 ? i : first_beyond;
      last_beyond = i;
    }
  }
  const auto spans = diff_spans(plan.have, plan.want);
  head["differing"] = differing;
  head["changes"] = changes_json(changes);
  head["beyond_map"] = beyond;

  // What the device would not keep is named before anything is written.
  const std::string replaced = config::replaced_fields(want_map);
  // The check looks at want alone, not at the differences, so it can name a field even when the
  // device already holds that value.
  if (!replaced.empty()) {
    std::cerr << "impact-cfg: " << plan.source
              << " holds values the device replaces on its next load: " << replaced
              << "; that load also rewrites the tilt bytes 14..20 from the device's own values\n";
  }
  if (!s.json()) {
    if (differing == 0) {
      s.text() << plan.command << ": nothing to write, the device already holds " << plan.source
               << "\n";
    } else {
      s.text() << plan.command << ": " << plan.source << " against the device:\n"
               << config::render_changes(changes);
      if (beyond > 0) {
        s.text() << plural(beyond, "raw byte") << " beyond the map differ"
                 << (beyond == 1 ? "s" : "") << " ("
                 << hex_addr(static_cast<uint32_t>(first_beyond)) << ".."
                 << hex_addr(static_cast<uint32_t>(last_beyond)) << ")\n";
      }
    }
  }
  // This comes before the consent, so a plan without changes succeeds even where nobody can be
  // asked.
  if (differing == 0) {
    head["writes"] = 0;
    head["mismatches"] = 0;
    if (s.json()) {
      s.reply(head);
    }
    return kDone;
  }
  if (!plan.yes) {
    // Asking needs a terminal on standard input that was not already used up as the data.
    const bool can_ask = !s.json() && !plan.stdin_is_data && ::isatty(STDIN_FILENO);
    if (!can_ask) {
      return s.fail(kUsage,
                    plan.command + ": nothing written; give --yes to write these changes " +
                        (s.json() ? "(--json never asks)" : "(not on a terminal, so not asked)"),
                    head);
    }
    if (!confirmed("write " + plural(differing, "byte") + " to the device?")) {
      // A signal can end the wait for an answer; that is reported as an interruption, not as a
      // refusal.
      if (g_signal != 0) {
        return s.from(Status::kNoLink, "interrupted");
      }
      return s.fail(kUsage, plan.command + ": nothing written");
    }
  }

  std::string error;
  const auto show = s.progress(plan.command + ": writing");
  size_t total = 0, done = 0;
  for (const auto& span : spans) {
    total += span.second;
  }
  for (const auto& [at, n] : spans) {
    const std::vector<uint8_t> chunk(plan.want.begin() + at,
                                     plan.want.begin() + static_cast<ptrdiff_t>(at + n));
    // A failure ends the run here: spans already written stay in the device, and no read-back
    // follows.
    if (const Status st = s.device().write(at, chunk, error); st != Status::kOk) {
      return s.from(st, error);
    }
    done += n;
    if (show) {
      show(done, total);
    }
  }
  std::vector<uint8_t> held;
  // The whole length is read, not just the spans, because the load after a write can change bytes
  // elsewhere, such as the tilt bytes.
  if (const Status st = s.device().read(0, plan.want.size(), held, error,
                                        s.progress(plan.command + ": checking"));
      st != Status::kOk) {
    return s.from(st, error);
  }
  std::string where;
  const size_t mismatches = differences(held, plan.want, 0, where);
  head["writes"] = spans.size();
  head["mismatches"] = mismatches;
  if (s.json()) {
    s.reply(head, mismatches == 0);
  } else {
    s.text() << plan.command << ": " << plural(differing, "byte") << " differed, "
             << plural(spans.size(), "write request") << "; read back: "
             << (mismatches ? plural(mismatches, "byte") + " differ" : "identical") << "\n";
  }
  if (mismatches != 0) {
    std::cerr << "impact-cfg: after the " << plan.command << " the device holds other bytes at"
              << where << (replaced.empty() ? "" : " (it replaced the values named above)") << "\n";
    return kFailed;
  }
  return kDone;
}

}  // namespace impact::cfg
