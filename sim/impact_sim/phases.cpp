/*
 * Repeats a run with the motion shifted, one forked child per extra phase, and gathers the figures
 * the children leave behind. The flash file is read once, before the first fork, and that one copy
 * supplies both the configuration that sets the phase offsets and the flash file given to each
 * child. A child writes its JSON report into a temporary directory; the parent waits for the
 * children in order, turns the reports into `other_phases` and removes the files. The offset is
 * computed once for the child and again for its figures, so both calls must take the same
 * arguments.
 */
#include "phases.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "simulation.h"
#include "sweep.h"

namespace impact_sim {

namespace config = impact::config;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The run as one phase of the spread: the motion later by `offset`, no console text, no file
// but its figures (and a copy of the flash file, which the run of phase 0 keeps locked).
Options phase_options(const Options& o, Cycles offset, const std::string& stem) {
  Options p = o;
  p.motion_at += offset;
  if (p.has_limit) {
    p.run_for += offset;  // the same stretch of motion after the shift
  }
  p.serial_out.clear();
  p.serial_log.clear();
  p.vcd_path.clear();
  p.vcd_bus = false;
  p.events_path.clear();
  p.report_path.clear();
  p.report_json_path = stem + ".json";
  p.stats = false;
  p.phases = 1;
  if (!o.flash_path.empty()) {
    p.flash_path = stem + ".bin";
  }
  return p;
}

}  // namespace

bool run_other_phases(Options* o, std::string* message) {
  if (o->phases <= 1) {
    return true;
  }
  // Stays empty without a flash file or when the flash is to be reset; the configuration is then
  // read from zero bytes.
  std::string flash;
  if (!o->flash_path.empty() && !o->reset_flash) {
    flash = read_file(o->flash_path);
  }
  const config::Map cfg = config_in_force(reinterpret_cast<const uint8_t*>(flash.data()),
                                          std::min<size_t>(flash.size(), 1024));
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/impact-phases-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    *message = "impact-sim: --phases: cannot make a working directory";
    return false;
  }
  const std::string dir = pattern;
  std::vector<pid_t> children;
  std::vector<std::string> stems;
  for (unsigned k = 1; k < o->phases; ++k) {
    const std::string stem = dir + "/phase-" + std::to_string(k);
    stems.push_back(stem);
    if (!o->flash_path.empty()) {
      std::ofstream(stem + ".bin", std::ios::binary) << flash;
    }
    const Cycles offset = static_cast<Cycles>(phase_offset_us(cfg, k, o->phases)) * kCyclesPerUs;
    const Options p = phase_options(*o, offset, stem);
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::cout.flush();
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
      }
      std::string why;
      // _exit skips the exit handlers and stream flushing the child inherited from the parent.
      _exit(run_simulation(p, &why));
    }
    children.push_back(pid);
  }
  bool ok = true;
  for (size_t i = 0; i < children.size(); ++i) {
    int status = 0;
    // A failed fork left -1 here, which waitpid would take as "any child", so it is tested first.
    if (children[i] < 0 || waitpid(children[i], &status, 0) < 0 || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      ok = false;
    }
    const std::string& stem = stems[i];
    // One failure stops the reading of later figures, but the loop goes on so that the remaining
    // children are waited for and their files removed before rmdir, which needs an empty
    // directory.
    if (ok) {
      try {
        const nlohmann::json j = nlohmann::json::parse(read_file(stem + ".json"));
        const Cycles offset =
            static_cast<Cycles>(phase_offset_us(cfg, static_cast<unsigned>(i + 1), o->phases)) *
            kCyclesPerUs;
        o->other_phases.push_back(phase_figures(j, static_cast<double>(offset) / kCyclesPerMs));
      } catch (const nlohmann::json::exception&) {
        ok = false;
      }
    }
    unlink((stem + ".json").c_str());
    unlink((stem + ".bin").c_str());
  }
  rmdir(dir.c_str());
  if (!ok) {
    *message =
        "impact-sim: --phases: a run of another phase failed (run it alone with "
        "--motion-at to see why)";
  }
  return ok;
}

}  // namespace impact_sim
