// The sweep command: the grid, the runs in worker processes forked from this one, the outputs.
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "duration.h"
#include "image_cpu.h"
#include "impact/files.h"
#include "options.h"
#include "sim/recording.h"
#include "simulation.h"
#include "sweep.h"

namespace impact_sim {

namespace config = impact::config;
using nlohmann::json;

namespace {

volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int signal_number) {
  g_stop = signal_number;
  request_stop(signal_number);  // a run in progress in a worker
}

double threshold_g(const config::Map& m, const char* field) {
  return static_cast<float>(config::get_raw(*config::find_field(field), m)) / 10.0f;
}

double wall_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A worker: every jobs-th run from `first`, one after another in this process, each as the
// simulator's own command line would run it. Its report goes to run-N.json, a failure to
// run-N.err; one byte on `ticks` says that a run has ended.
void work(const Sweep& s, const std::string& dir, const std::string& chip_image, size_t first,
          unsigned jobs, Cycles settle, Cycles run_for, int ticks) {
  // The device's console text is not wanted here.
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    close(null);
  }
  for (size_t i = first; i < s.runs.size() && !g_stop; i += jobs) {
    const std::string stem = dir + "/run-" + std::to_string(i);
    std::string error;
    const std::vector<uint8_t> image = flash_image(s.configs[s.runs[i].config]);
    std::ofstream flash(stem + ".bin", std::ios::binary);
    flash.write(reinterpret_cast<const char*>(image.data()),
                static_cast<std::streamsize>(image.size()));
    flash.close();
    if (!flash) {
      // A run on a missing image would silently use the factory configuration.
      error = "cannot write its flash image " + stem + ".bin";
    } else {
      std::vector<std::string> args = {
          "impact-sim",
          "--flash",
          stem + ".bin",
          "--accel",
          "csv:" + s.recordings[s.runs[i].recording],
          "--motion-at",
          std::to_string(settle / kCyclesPerUs + static_cast<Cycles>(s.runs[i].offset_us)) + "us",
          "--for",
          std::to_string(run_for / kCyclesPerUs) + "us",
          "--report-json",
          stem + ".json"};
      if (!chip_image.empty()) {
        args.emplace_back("--image");
        args.push_back(chip_image);
      }
      std::vector<char*> argv;
      argv.reserve(args.size() + 1);
      for (std::string& a : args) {
        argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      Options o;
      int status = parse_options(static_cast<int>(args.size()), argv.data(), &o, &error);
      if (status < 0) {
        status = run_simulation(o, &error);
      }
      if (status == 0) {
        error.clear();
      } else if (g_stop) {
        error = "stopped before its end: the sweep was stopped";
      } else if (error.empty()) {
        error = "exit status " + std::to_string(status);
      }
    }
    if (!error.empty()) {
      std::ofstream(stem + ".err") << error;
      unlink((stem + ".json").c_str());
    }
    const char tick = 1;
    if (write(ticks, &tick, 1) != 1) {
      break;
    }
  }
}

}  // namespace

int sweep_main(int argc, char** argv) {
  CLI::App app{
      "impact-sim sweep: recorded motion played to the device under every combination of "
      "configuration values, one run each, all cores at once.\n"
      "Example: impact-sim sweep examples/recordings/*.csv --set light.threshold=2.5..4.0/0.5 "
      "--set light.delay=0ms,20ms,50ms --html sweep.html --csv sweep.csv",
      "impact-sim sweep"};
  std::vector<std::string> recordings, sets, expects;
  std::string html_path, csv_path, settle_text = "1s", run_for_text, image;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  unsigned phases = 8;
  app.add_option("recordings", recordings, "Recorded motion, CSV (see the README)")
      ->required()
      ->type_name("FILE.csv");
  app.add_option("--set", sets,
                 "Repeatable: a field of the configuration map as impact-cfg names it and its "
                 "values, a list or a range A..B/STEP (e.g. --set light.threshold=2.5..4.0/0.5 "
                 "--set light.delay=50ms,100ms,200ms); other fields keep the factory values")
      ->type_name("FIELD=VALUES");
  app.add_option("--settle", settle_text,
                 "Device time from power-on to the recording's time 0 (default 1s)")
      ->type_name("DURATION");
  app.add_option("--for", run_for_text,
                 "Device time of each run, at least settle + longest recording + the latest "
                 "phase's offset (default: that + longest delay in the grid + 0.5s)")
      ->type_name("DURATION");
  app.add_option(
         "--jobs", jobs,
         "Worker processes, each running its share of the runs (default: the number of cores)")
      ->type_name("N")
      ->check(CLI::Range(1u, 1024u));
  app.add_option("--image", image,
                 "Run each combination on the chip image on the emulated SAML21 instead of the "
                 "PC build (e.g. --image build/saml21/impacto.elf)")
      ->type_name("ELF");
  app.add_option("--phases", phases,
                 "Runs of each combination, the recording started later by an even share of one "
                 "main-loop pass each time (1.22 ms per sample averaged: 12.2 ms for 10); each "
                 "cell counts the phases that raised each alarm (1 to 64, default 8; 1: one run "
                 "at the settle time)")
      ->type_name("K")
      ->check(CLI::Range(1u, 64u));
  app.add_option("--expect", expects,
                 "Repeatable: what a recording must raise, exactly: none, light, severe or both; "
                 "RECORDING is its file name or a pattern (e.g. --expect 'drop*=both' --expect "
                 "truck-ride.csv=none); the last that matches counts")
      ->type_name("RECORDING=WHAT");
  app.add_option("--html", html_path, "The matrix as an HTML page (e.g. --html sweep.html)")
      ->type_name("FILE");
  app.add_option("--csv", csv_path,
                 "The matrix as CSV, one line per run, '-' for standard output (the default "
                 "when no --html is given)")
      ->type_name("FILE");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << '\n';
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "impact-sim sweep: " << e.what() << "\nRun with --help for the options.\n";
    return 2;
  }
  auto fail = [](const std::string& why) {
    std::cerr << "impact-sim sweep: " << why << '\n';
    return 2;
  };

  Sweep s;
  s.command_line = "impact-sim";
  for (int i = 0; i < argc; ++i) {
    s.command_line += ' ' + shell_quoted(argv[i]);
  }
  for (const std::string& setting : sets) {
    GridAxis a;
    std::string why;
    if (!parse_grid_axis(setting, &a, &why)) {
      return fail("--set: " + why);
    }
    for (const GridAxis& b : s.axes) {
      if (b.field == a.field) {
        return fail(std::string("--set: ") + a.field->name + " is swept twice");
      }
    }
    s.axes.push_back(std::move(a));
  }
  s.configs = grid_maps(s.axes, config::factory_map());
  s.phases = phases;
  std::vector<Expectation> expectations;
  for (const std::string& e : expects) {
    Expectation x;
    std::string why;
    if (!parse_expectation(e, &x, &why)) {
      return fail("--expect: " + why);
    }
    expectations.push_back(x);
  }
  {
    std::string why;
    if (!engine_text(image, &s.engine, &why)) {
      return fail("--image: " + why);
    }
  }
  Cycles settle = 0, run_for = 0;
  std::string why;
  if (!parse_duration(settle_text, impact::BareNumber::kRefused, &settle, &why)) {
    return fail("--settle: " + why);
  }
  double longest_ms = 0;
  for (const std::string& path : recordings) {
    sim::Recording r;
    if (!sim::load_csv(path, &r, &why)) {
      return fail(why);
    }
    longest_ms = std::max(longest_ms, r.rows.back().t_ms);
  }
  s.recordings = recordings;
  for (const Expectation& x : expectations) {
    const bool used = std::any_of(recordings.begin(), recordings.end(), [&](const std::string& r) {
      return fnmatch(x.glob.c_str(), file_name(r).c_str(), 0) == 0 ||
             fnmatch(x.glob.c_str(), r.c_str(), 0) == 0;
    });
    if (!used) {
      return fail("--expect: " + x.glob + " matches none of the recordings");
    }
  }
  for (const std::string& r : recordings) {
    Expect e = Expect::kUnset;
    for (const Expectation& x : expectations) {
      if (fnmatch(x.glob.c_str(), file_name(r).c_str(), 0) == 0 ||
          fnmatch(x.glob.c_str(), r.c_str(), 0) == 0) {
        e = x.expect;
      }
    }
    s.expected.push_back(e);
  }
  // The latest phase starts this much after the settle time.
  int64_t last_offset_us = 0;
  for (const config::Map& m : s.configs) {
    last_offset_us = std::max(last_offset_us, phase_offset_us(m, phases - 1, phases));
  }
  const Cycles least = settle + static_cast<Cycles>(longest_ms * kCyclesPerMs) +
                       static_cast<Cycles>(last_offset_us) * kCyclesPerUs;
  if (!run_for_text.empty()) {
    if (!parse_duration(run_for_text, impact::BareNumber::kRefused, &run_for, &why)) {
      return fail("--for: " + why);
    }
    // A run that ends before the recording has played says nothing of it.
    if (run_for < least) {
      return fail("--for " + run_for_text + ": shorter than the settle time (" +
                  format_time(settle) + ") plus the longest recording (" +
                  format_time(static_cast<Cycles>(longest_ms * kCyclesPerMs)) +
                  (last_offset_us > 0
                       ? ") plus the latest phase's offset (" +
                             format_time(static_cast<Cycles>(last_offset_us) * kCyclesPerUs)
                       : std::string()) +
                  "): each run needs at least " + format_time(least));
    }
  } else {
    uint16_t delay = 0;
    for (const config::Map& m : s.configs) {
      for (const char* f : {"light.delay", "severe.delay"}) {
        delay = std::max(delay, config::get_raw(*config::find_field(f), m));
      }
    }
    run_for = least + static_cast<Cycles>(delay) * kCyclesPerMs + kCyclesPerSecond / 2;
  }
  if (csv_path.empty() && html_path.empty()) {
    csv_path = "-";
  }
  // An output never empties a recording or the other output.
  std::vector<std::pair<std::string, std::string>> seen;  // option, identity
  seen.reserve(recordings.size());
  for (const std::string& r : recordings) {
    seen.push_back({r, impact::files::identity(r, false)});
  }
  for (const auto& [option, path] :
       {std::pair<const char*, const std::string&>{"--html", html_path}, {"--csv", csv_path}}) {
    if (path.empty()) {
      continue;
    }
    const std::string id = impact::files::identity(path, true);
    for (const auto& [other, other_id] : seen) {
      if (id == other_id) {
        // NOLINTNEXTLINE(performance-inefficient-string-concatenation): the message, once
        return fail(std::string(option) + " " + path + ": the same file as " + other);
      }
    }
    seen.push_back({option, id});
  }
  impact::files::Output html_file, csv_file;
  if (!html_path.empty() && !html_file.open(html_path, &why)) {
    return fail("--html: cannot write " + why);
  }
  if (!csv_path.empty() && !csv_file.open(csv_path, &why)) {
    return fail("--csv: cannot write " + why);
  }

  const char* tmp = getenv("TMPDIR");
  std::string dir_pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/impact-sweep-XXXXXX";
  std::vector<char> dir_buf(dir_pattern.begin(), dir_pattern.end());
  dir_buf.push_back('\0');
  if (mkdtemp(dir_buf.data()) == nullptr) {
    return fail("cannot make a working directory in " + std::string(tmp ? tmp : "/tmp"));
  }
  const std::string dir = dir_buf.data();
  for (size_t c = 0; c < s.configs.size(); ++c) {
    for (size_t r = 0; r < s.recordings.size(); ++r) {
      for (unsigned k = 0; k < phases; ++k) {
        SweepRun run;
        run.config = c;
        run.recording = r;
        run.phase = k;
        run.offset_us = phase_offset_us(s.configs[c], k, phases);
        s.runs.push_back(run);
      }
    }
  }

  const bool progress = isatty(2) != 0;
  const double started = wall_seconds();
  jobs = static_cast<unsigned>(std::min<size_t>(jobs, s.runs.size()));
  int ticks[2];
  if (pipe(ticks) != 0) {
    return fail("cannot make a pipe for the workers");
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::cout.flush();
  std::vector<pid_t> workers;
  for (unsigned k = 0; k < jobs; ++k) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(ticks[0]);
      work(s, dir, image, k, jobs, settle, run_for, ticks[1]);
      _exit(0);
    }
    if (pid > 0) {
      workers.push_back(pid);
    }
  }
  close(ticks[1]);
  // One byte from a worker per run it has finished; end of file once all have ended.
  size_t done = 0;
  bool stopping = false;
  for (;;) {
    char buf[256];
    const ssize_t n = read(ticks[0], buf, sizeof buf);
    if (g_stop && !stopping) {
      // Runs in progress end as they would on their own signal; no new one starts.
      stopping = true;
      for (pid_t w : workers) {
        kill(w, SIGTERM);
      }
    }
    if (n == 0 || (n < 0 && errno != EINTR)) {
      break;
    }
    done += n > 0 ? static_cast<size_t>(n) : 0;
    if (progress && n > 0) {
      fprintf(stderr, "\rsweep: %zu of %zu runs done on %u workers, %.1f s", done, s.runs.size(),
              jobs, wall_seconds() - started);
      fflush(stderr);
    }
  }
  close(ticks[0]);
  for (pid_t w : workers) {
    int status = 0;
    while (waitpid(w, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (size_t i = 0; i < s.runs.size(); ++i) {
    SweepRun& run = s.runs[i];
    const std::string stem = dir + "/run-" + std::to_string(i);
    const std::string err = read_file(stem + ".err");
    if (!err.empty()) {
      run.error = err;
    } else if (access((stem + ".json").c_str(), F_OK) != 0) {
      run.error = stopping ? "not run: the sweep was stopped" : "not run: its worker ended";
    } else {
      try {
        const json report = json::parse(read_file(stem + ".json"));
        const config::Map& m = s.configs[run.config];
        run.light = outcome_of(report, "light", threshold_g(m, "light.threshold"));
        run.severe = outcome_of(report, "severe", threshold_g(m, "severe.threshold"));
        run.clipped = report.at("clipped").at("samples").get<uint64_t>();
        run.ok = true;
      } catch (const json::exception& e) {
        run.error = std::string("unreadable report: ") + e.what();
      }
    }
    for (const char* ext : {".bin", ".json", ".err"}) {
      unlink((stem + ext).c_str());
    }
  }
  rmdir(dir.c_str());
  size_t failed = 0;
  for (const SweepRun& r : s.runs) {
    failed += r.ok ? 0 : 1;
  }
  const std::string failures = !failed    ? ""
                               : stopping ? ", stopped: " + std::to_string(failed) + " not done"
                                          : ", " + std::to_string(failed) + " failed";
  fprintf(stderr, "%ssweep: %zu runs of %s device time on %u jobs in %.1f s wall time%s; %s\n",
          progress ? "\r\x1b[K" : "", s.runs.size(), format_time(run_for).c_str(), jobs,
          wall_seconds() - started, failures.c_str(), s.engine.c_str());
  if (html_file.is_open()) {
    write_sweep_html(html_file.stream(), s);
    if (!html_file.flush()) {
      fprintf(stderr, "impact-sim sweep: --html: a write failed, the file is incomplete\n");
      failed = std::max<size_t>(failed, 1);
    }
  }
  if (csv_file.is_open()) {
    write_sweep_csv(csv_file.stream(), s);
    if (!csv_file.flush()) {
      fprintf(stderr, "impact-sim sweep: --csv: a write failed, the file is incomplete\n");
      failed = std::max<size_t>(failed, 1);
    }
  }
  if (stopping) {
    return g_stop == SIGINT ? 130 : 143;
  }
  return failed ? 1 : 0;
}

}  // namespace impact_sim
