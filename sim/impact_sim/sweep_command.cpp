// The sweep command: the grid, the runs in worker processes forked from this one, the outputs.
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cmath>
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

// The number of the signal that asked for a stop, 0 until then. The event loop and the workers
// poll it between steps, and the exit status depends on which signal it was. It is volatile
// sig_atomic_t because a signal handler writes it while ordinary code reads it.
volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int signal_number) {
  g_stop = signal_number;
  request_stop(signal_number);  // a run in progress in this process
}

// The raw field counts tenths, so a raw 25 becomes 2.5. The division is done in float and the
// result widened afterwards, so a raw 31 gives the float nearest to 3.1. The name must be a field
// of the map, since the lookup's result is dereferenced unchecked.
double threshold_g(const config::Map& m, const char* field) {
  return static_cast<float>(config::get_raw(*config::find_field(field), m)) / 10.0f;
}

// Monotonic, so setting the system clock during a sweep does not disturb the elapsed times. Its
// zero is arbitrary: use differences of two calls, not a value on its own.
double wall_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Returns the bytes unchanged, and an empty string when the file cannot be opened. Its caller has
// already loaded the same path as a recording, where a failure is reported.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A result on its way from a worker to the parent: one write of at most PIPE_BUF bytes, so
// that the writes of several workers on one pipe never interleave.
struct MessageHead {
  uint32_t length;  // of the row
  // The run's number in the whole sweep, not its position in the shard. The parent files the row
  // under this key, so the order in which workers finish does not matter.
  uint64_t index;
};
// With Linux's PIPE_BUF of 4096 and a head padded to 16 bytes, this leaves 4080 bytes of row.
constexpr size_t kMaxRow = PIPE_BUF - sizeof(MessageHead);
constexpr size_t kMaxError = 1000;  // an error text longer than this is cut

// What every run of one process needs; built once in the parent, shared by the workers.
struct Runner {
  // Borrowed, not owned: it must be set before run() and outlive the runner. A forked worker reads
  // its own copy of the sweep through the same address.
  const Sweep* sweep = nullptr;
  // Same order as the sweep's recordings, since run() indexes it with the recording number of the
  // run.
  std::vector<sim::Acceleration> motion;  // per recording, parsed once
  std::string image;
  Cycles settle = 0, run_for = 0;
  int flash_fd = -1, report_fd = -1;  // in memory: nothing of a run is written to disk

  // Call it in the worker, after the fork. Descriptors opened in the parent would be inherited by
  // all workers, which would then overwrite one another's flash image and report. The files are
  // reused from run to run and disappear when the worker exits.
  bool open_files() {
    flash_fd = memfd_create("impact-sweep-flash", 0);
    report_fd = memfd_create("impact-sweep-report", 0);
    return flash_fd >= 0 && report_fd >= 0;
  }

  // One run as the simulator's own command line would run it; its CSV row.
  std::string run(size_t index) const {
    const Sweep& s = *sweep;
    SweepRun r = run_at(s, index);
    const config::Map m = config_map(s, r.config);
    const std::vector<uint8_t> image_bytes = flash_image(m);
    std::string error;
    // Truncating first keeps the tail of a longer earlier image out of this one. The report is
    // emptied too, so a run that ends without writing one yields a parse error instead of the
    // previous run's result. pwrite at offset 0 works wherever the last run left the file
    // position.
    if (ftruncate(flash_fd, 0) != 0 ||
        pwrite(flash_fd, image_bytes.data(), image_bytes.size(), 0) !=
            static_cast<ssize_t>(image_bytes.size()) ||
        ftruncate(report_fd, 0) != 0) {
      // A run on a missing image would silently use the factory configuration.
      error = "cannot write its flash image in memory";
    } else {
      // The options take file names, and these paths give the two in-memory files a name within
      // this process.
      const std::string fd_dir = "/proc/self/fd/";
      // Times are passed in whole microseconds. With a settle time of 1 s and a phase offset of
      // 1525 us, the motion starts at "1001525us".
      std::vector<std::string> args = {
          "impact-sim",
          "--flash",
          fd_dir + std::to_string(flash_fd),
          "--motion-at",
          std::to_string(settle / kCyclesPerUs + static_cast<Cycles>(r.offset_us)) + "us",
          "--for",
          std::to_string(run_for / kCyclesPerUs) + "us",
          "--report-json",
          fd_dir + std::to_string(report_fd)};
      if (!image.empty()) {
        args.emplace_back("--image");
        args.push_back(image);
      }
      // argv points into the strings of args, so args must not change from here until the options
      // are parsed. The closing null pointer is not counted in the argument count.
      std::vector<char*> argv;
      argv.reserve(args.size() + 1);
      for (std::string& a : args) {
        argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      Options o;
      int status = parse_options(static_cast<int>(args.size()), argv.data(), &o, &error);
      // A negative status means the options were accepted and the run can start; any other value
      // is already the exit status. The motion is handed over as the parsed table, so no recording
      // is read from disk for each run.
      if (status < 0) {
        o.accel = motion[r.recording];
        status = run_simulation(o, &error);
      }
      // A zero status discards any text left in error, but the run still counts as failed if its
      // report cannot be read. A nonzero status without a text gets one here, so that the row has
      // a reason in it.
      if (status == 0) {
        error.clear();
        read_report(m, &r, &error);
      } else if (error.empty()) {
        error = "exit status " + std::to_string(status);
      }
    }
    r.error = error.substr(0, kMaxError);
    std::ostringstream row;
    write_sweep_csv_row(row, s, r);
    // Cutting the row here keeps head and row together within PIPE_BUF, which is what makes the
    // worker's single write atomic.
    return row.str().substr(0, kMaxRow);
  }

  void read_report(const config::Map& m, SweepRun* r, std::string* error) const {
    std::string text;
    char buf[8192];
    ssize_t n = 0;
    // Reading at explicit offsets from 0 ignores the descriptor's own position. The loop ends at
    // the end of the file or on an error; a truncated text then fails in the parser below.
    for (off_t at = 0; (n = pread(report_fd, buf, sizeof buf, at)) > 0; at += n) {
      text.append(buf, static_cast<size_t>(n));
    }
    try {
      const json report = json::parse(text);
      // The thresholds come from this run's own configuration, because they may be an axis of the
      // grid and differ from run to run.
      r->light = outcome_of(report, "light", threshold_g(m, "light.threshold"));
      r->severe = outcome_of(report, "severe", threshold_g(m, "severe.threshold"));
      r->clipped = report.at("clipped").at("samples").get<uint64_t>();
      // Set last: a field that is absent or of the wrong type throws before this line, so a
      // half-filled result stays marked as not ok and carries the error text.
      r->ok = true;
    } catch (const json::exception& e) {
      *error = std::string("unreadable report: ") + e.what();
    }
  }
};

// The runs still to do, handed out one at a time from memory shared by the workers, so that
// they end in about the order of their numbers whatever each one costs.
struct Queue {
  // A position in the shard, not a run number. Because the increment is atomic, two workers cannot
  // draw the same position.
  std::atomic<size_t> next{0};
};

// A worker: takes the next position of the shard not done yet, runs it, sends its row.
// The runs of this process: its shard's positions but those a resumed CSV holds.
struct Todo {
  std::vector<bool> kept;  // by position in the shard: one bit a run
  unsigned shard = 0, shards = 1;
  size_t count = 0;  // positions not kept
  // Turns a position into a run number. For shard 1 of 4, counted from 0, positions 0, 1, 2 are
  // runs 1, 5, 9.
  size_t index(size_t position) const { return shard + position * shards; }
};

// A worker: takes the next position below `end` not done yet, runs it, sends its row.
void work(Runner& runner, const Todo& todo, size_t end, Queue* queue, int results) {
  // Nothing is sent on this path. The parent notices that the rows did not arrive and writes them
  // as not run.
  if (!runner.open_files()) {
    return;
  }
  // The device's console text is not wanted here.
  const int null = open("/dev/null", O_RDWR);
  // Standard input is replaced as well as output, so a worker does not compete with the parent for
  // the terminal. Standard error stays as it is, and rows travel on their own pipe.
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    close(null);
  }
  for (;;) {
    // Each worker draws one number past the end before it stops, so the counter finishes above
    // `end`; the comparison allows for that. With `end` one above the starting value, exactly one
    // run is done, which is how the first run is timed.
    const size_t k = queue->next.fetch_add(1);
    if (k >= end || g_stop) {
      return;
    }
    if (todo.kept[k]) {
      continue;
    }
    const std::string row = runner.run(todo.index(k));
    if (g_stop) {
      return;  // stopped in its middle: not run
    }
    // Head and row are joined in one buffer so that they go out in one write. Two writes would let
    // another worker's message land between them, and the parent could no longer find where the
    // next head begins.
    std::string message(sizeof(MessageHead), '\0');
    const MessageHead head{static_cast<uint32_t>(row.size()), todo.index(k)};
    memcpy(message.data(), &head, sizeof head);
    message += row;
    if (write(results, message.data(), message.size()) != static_cast<ssize_t>(message.size())) {
      return;
    }
  }
}

// "45 ms", "12.5 s", "3 min 20 s", "1 h 05 min".
std::string span_text(double seconds) {
  char buf[48];
  if (seconds < 1) {
    snprintf(buf, sizeof buf, "%.0f ms", seconds * 1000);
  } else if (seconds < 60) {
    snprintf(buf, sizeof buf, "%.1f s", seconds);
  } else if (seconds < 3600) {
    snprintf(buf, sizeof buf, "%d min %02d s", static_cast<int>(seconds) / 60,
             static_cast<int>(seconds) % 60);
  } else {
    // Whole minutes, the rest dropped: 3900 s gives 3900 / 3600 = 1 h and 65 % 60 = 5, printed as
    // "1 h 05 min".
    snprintf(buf, sizeof buf, "%d h %02d min", static_cast<int>(seconds) / 3600,
             static_cast<int>(seconds) / 60 % 60);
  }
  return buf;
}

// The wall clock's time of day in UTC, seconds from now.
std::string clock_text(double from_now) {
  const time_t t = time(nullptr) + static_cast<time_t>(from_now);
  tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  strftime(buf, sizeof buf, "%H:%M:%S UTC", &utc);
  return buf;
}

// The sweep and shard lines a CSV starts with (after its engine line), its header, its rows.
struct CsvParts {
  std::vector<std::string> comments;
  std::string header;
  std::vector<std::string> rows;  // only when asked for
  size_t row_count = 0;
};

// An empty line is not a comment, so at the top of a file it would be taken as the header.
bool is_comment(const std::string& line) {
  return !line.empty() && line[0] == '#';
}

// The comment lines and the header of a sweep's CSV; `in` left at its first row.
bool read_csv_head(std::istream& in, CsvParts* out) {
  std::string line;
  // The first line that is not a comment is consumed as the header. A stream that ends before one
  // gives false, with the comments found so far left in `out`.
  while (std::getline(in, line)) {
    if (!is_comment(line)) {
      out->header = line;
      return true;
    }
    out->comments.push_back(line);
  }
  return false;
}

// An output never empties an input or the other output: the refusal, or "". Inputs are
// named by their label (their path, or the option that gave them).
std::string same_file_error(const std::vector<std::pair<std::string, std::string>>& inputs,
                            const std::string& html_path, const std::string& csv_path) {
  std::vector<std::pair<std::string, std::string>> seen;  // label, identity
  seen.reserve(inputs.size() + 2);
  for (const auto& [label, path] : inputs) {
    seen.emplace_back(label, impact::files::identity(path, false));
  }
  // The page is checked before the CSV, and each joins the list once it has passed. Giving both
  // options the same path is therefore reported against --csv: "--csv a: the same file as --html".
  for (const auto& [option, path] :
       {std::pair<const char*, const std::string&>{"--html", html_path}, {"--csv", csv_path}}) {
    if (path.empty()) {
      continue;
    }
    std::string id = impact::files::identity(path, true);
    for (const auto& [other, other_id] : seen) {
      if (id == other_id) {
        // NOLINTNEXTLINE(performance-inefficient-string-concatenation): the message, once
        return std::string(option) + " " + path + ": the same file as " + other;
      }
    }
    seen.emplace_back(option, std::move(id));
  }
  return "";
}

// Reads a command line: -1 to go on, otherwise the exit status (after --help: 0).
int parse_command(CLI::App& app, int argc, char** argv) {
  try {
    // The help exception derives from ParseError in CLI11, so its handler has to come first;
    // otherwise --help would be reported as an error with status 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << '\n';
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << app.get_name() << ": " << e.what() << "\nRun with --help for the options.\n";
    return 2;
  }
  return -1;
}

// Opens the page and the CSV that are asked for; the reason of a failure.
std::string open_outputs(const std::string& html_path, const std::string& csv_path,
                         impact::files::Output* html, impact::files::Output* csv) {
  std::string why;
  if (!html_path.empty() && !html->open(html_path, &why)) {
    return "--html: cannot write " + why;
  }
  if (!csv_path.empty() && !csv->open(csv_path, &why)) {
    return "--csv: cannot write " + why;
  }
  return "";
}

}  // namespace

int sweep_merge(int argc, char** argv);

// Runs in stages: check the whole command line, time the first run in a worker, ask or refuse if
// the sweep is too big, then fork the workers and write their rows in run order. Returns 2 if
// refused before the workers start, 0 if every run succeeded, 1 if a run or an output failed, and
// 130 or 143 after a stop signal.
int sweep_main(int argc, char** argv) {
  // The arguments are shifted by one, so the merge sees its own name in argv[0] as an ordinary
  // program would.
  if (argc > 1 && std::string(argv[1]) == "merge") {
    return sweep_merge(argc - 1, argv + 1);
  }
  CLI::App app{
      "impact-sim sweep: recorded motion played to the device under every combination of "
      "configuration values, one run each, all cores at once.\n"
      "Example: impact-sim sweep examples/recordings/*.csv --set light.threshold=2.5..4.0/0.5 "
      "--set light.delay=0ms,20ms,50ms --html sweep.html --csv sweep.csv\n"
      "The shards of a sweep (--shard I/N) joined: impact-sim sweep merge PART.csv... --csv "
      "ALL.csv --html ALL.html",
      "impact-sim sweep"};
  std::vector<std::string> recordings, sets, expects;
  std::string html_path, csv_path, settle_text = "1s", run_for_text, image;
  // hardware_concurrency may return 0 when the count is unknown; one worker is then the default.
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  unsigned phases = 8;
  std::string resume_path, shard_text, max_wall_text = "1h", progress_every_text = "10s";
  size_t max_runs = 100000;
  bool yes = false, progress_json = false;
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
  app.add_option("--max-runs", max_runs,
                 "Runs above which the sweep asks before it starts (on a terminal) or refuses "
                 "(otherwise) unless --yes is given (default 100000)")
      ->type_name("N");
  app.add_option("--max-wall", max_wall_text,
                 "The same for the estimated wall time (default 1h; the estimate comes from the "
                 "first run, timed before the others start)")
      ->type_name("DURATION");
  app.add_flag("--yes", yes, "Start whatever the size and the estimate");
  app.add_option("--progress-every", progress_every_text,
                 "When standard error is not a terminal: a progress line this often (runs done, "
                 "rate, estimated end; default 10s; 0s: one line per finished run)")
      ->type_name("DURATION");
  app.add_flag("--progress-json", progress_json,
               "Progress lines as JSON objects, one a line, even on a terminal: done, total, "
               "runs_per_s, elapsed_s, remaining_s");
  app.add_option("--resume", resume_path,
                 "A partial CSV of this same sweep (or shard): the runs it holds are kept and not "
                 "run again; the others run (e.g. --resume part.csv --csv whole.csv)")
      ->type_name("FILE.csv");
  app.add_option("--shard", shard_text,
                 "Run only the I-th of N disjoint shares of the runs (run numbers I-1, I-1+N, "
                 "...), for a job array; `impact-sim sweep merge` joins the shards' CSVs "
                 "(e.g. --shard 2/4)")
      ->type_name("I/N");
  if (const int status = parse_command(app, argc, argv); status >= 0) {
    return status;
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
    // Two axes on the same field would both claim to set its value in a run. Comparing pointers is
    // enough here, because a field is identified by its descriptor.
    for (const GridAxis& b : s.axes) {
      if (b.field == a.field) {
        return fail(std::string("--set: ") + a.field->name + " is swept twice");
      }
    }
    s.axes.push_back(std::move(a));
  }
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
  Runner runner;
  std::vector<std::string> hashes;
  for (const std::string& path : recordings) {
    // Parsed once here: the workers share its pages with this process.
    sim::Recording r;
    if (!sim::load_csv(path, &r, &why)) {
      return fail(why);
    }
    // The last row's time counts as the recording's length. It has to be read before the rows are
    // moved into the table on the next line.
    longest_ms = std::max(longest_ms, r.rows.back().t_ms);
    runner.motion.push_back(sim::Acceleration::table(std::move(r.rows)));
    // Hashes of the contents, not the names, go into the sweep's identity: a recording edited
    // under the same name makes it another sweep for --resume and merge.
    hashes.push_back(fnv1a64_hex(read_file(path)));
  }
  s.recordings = recordings;
  // A pattern that matches nothing is refused, so that a mistyped name does not silently leave a
  // recording unchecked. Patterns are tried on both the bare file name and the path as given;
  // without flags, fnmatch lets '*' match a '/' too.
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
    // There is no break, because the last match wins. After 'drop*=both' and then
    // 'drop-1.csv=none', drop-1.csv expects none and the other drop files expect both. A recording
    // that nothing matches stays unset.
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
  // The offset depends on the configuration, as the main-loop pass grows with the samples
  // averaged, so the maximum is taken over the whole grid. For a 12.2 ms pass and 8 phases the
  // last one starts 7/8 of a pass late, about 10.7 ms. With one phase it is 0.
  for (size_t c = 0; c < config_count(s); ++c) {
    last_offset_us =
        std::max(last_offset_us, phase_offset_us(config_map(s, c), phases - 1, phases));
  }
  // The shortest run in which each recording plays to its end in its latest phase. A 1 s settle, a
  // 5 s recording and an offset of 10 ms need 6.01 s.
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
    // An alarm may be raised a full delay after the recording ends, so the default adds the
    // longest delay of either alarm in the grid and half a second more. With delays up to 200 ms
    // that is 0.7 s on top of the minimum.
    uint16_t delay = 0;
    for (size_t c = 0; c < config_count(s); ++c) {
      const config::Map m = config_map(s, c);
      for (const char* f : {"light.delay", "severe.delay"}) {
        delay = std::max(delay, config::get_raw(*config::find_field(f), m));
      }
    }
    run_for = least + static_cast<Cycles>(delay) * kCyclesPerMs + kCyclesPerSecond / 2;
  }
  if (csv_path.empty() && html_path.empty()) {
    csv_path = "-";
  }
  {
    // Done before any output is opened, so a clash is refused while the input is still intact.
    std::vector<std::pair<std::string, std::string>> inputs;
    inputs.reserve(recordings.size() + 1);
    for (const std::string& r : recordings) {
      inputs.emplace_back(r, r);
    }
    if (!resume_path.empty()) {
      inputs.emplace_back("--resume", resume_path);
    }
    const std::string clash = same_file_error(inputs, html_path, csv_path);
    if (!clash.empty()) {
      return fail(clash);
    }
  }
  // Wall times, but parsed into the same cycle unit as device time; they are divided by
  // kCyclesPerSecond where they are used.
  Cycles max_wall = 0, progress_every = 0;
  if (!parse_duration(max_wall_text, impact::BareNumber::kRefused, &max_wall, &why)) {
    return fail("--max-wall: " + why);
  }
  if (!parse_duration(progress_every_text, impact::BareNumber::kRefused, &progress_every, &why)) {
    return fail("--progress-every: " + why);
  }
  if (!shard_text.empty()) {
    unsigned i = 0, n = 0;
    char end = 0;
    // The trailing %c catches leftovers: "2/4" converts two items, "2/4x" three, and anything but
    // two is refused. The text counts from 1 and the fields from 0, so "2/4" becomes shard 1 of 4.
    if (sscanf(shard_text.c_str(), "%u/%u%c", &i, &n, &end) != 2 || n == 0 || i == 0 || i > n) {
      return fail("--shard: expected I/N with 1 <= I <= N, e.g. 2/4: \"" + shard_text + "\"");
    }
    s.shard = i - 1;
    s.shards = n;
  }
  // The identity covers the recordings' hashes and both times, so it has to wait until the settle
  // and run times have their final values.
  s.id = sweep_id(s, hashes, static_cast<int64_t>(settle / kCyclesPerUs),
                  static_cast<int64_t>(run_for / kCyclesPerUs));
  const size_t total = run_count(s);
  // This process's share: positions 0.. of run numbers shard, shard + shards, ...
  const size_t share = total > s.shard ? (total - s.shard - 1) / s.shards + 1 : 0;
  auto index_of = [&](size_t position) { return s.shard + position * s.shards; };

  // A partial CSV of this very sweep: its finished rows are kept, in place.
  std::ifstream resume;
  std::vector<bool> kept(share, false);
  size_t resume_rows = 0;
  if (!resume_path.empty()) {
    // This command's own head is written to a string and read back by the same reader, so the two
    // are compared exactly as they would stand in a file.
    std::ostringstream mine;
    write_sweep_csv_header(mine, s);
    std::istringstream want(mine.str());
    CsvParts ours, theirs;
    read_csv_head(want, &ours);
    resume.open(resume_path);
    if (!resume || !read_csv_head(resume, &theirs)) {
      return fail("--resume " + resume_path + ": cannot read a sweep's CSV in it");
    }
    if (theirs.comments != ours.comments || theirs.header != ours.header) {
      return fail("--resume " + resume_path +
                  ": the CSV of another sweep or shard (its engine, grid, recordings, phases, "
                  "times or shard differ from this command's)");
    }
    std::string line;
    // getline sets eof when the last line has no newline, which is how a file cut off in mid-row
    // looks. Such a line is not counted and its run is done again.
    for (size_t k = 0; k < share && std::getline(resume, line) && !resume.eof(); ++k) {
      SweepRun r;
      // Row k has to describe this shard's k-th run: a resumed CSV is accepted in run order,
      // without gaps.
      if (!read_sweep_csv_row(s, index_of(k), line, &r)) {
        return fail("--resume " + resume_path + ": row " + std::to_string(k + 1) +
                    " is not a row of this sweep");
      }
      // A row that says its run was not done is counted as read but not kept, so the run is
      // repeated. Rows of runs that did take place are kept, failed ones included.
      kept[k] = !is_not_run(r);
      ++resume_rows;
    }
    // The rows are read a second time while the output is written, so they need not be held in
    // memory. The end-of-file state has to be cleared before seeking; skipping the head leaves the
    // stream at its first row.
    resume.clear();
    resume.seekg(0);
    CsvParts skip;
    read_csv_head(resume, &skip);
  }
  Todo todo;
  todo.shard = s.shard;
  todo.shards = s.shards;
  todo.count = static_cast<size_t>(std::count(kept.begin(), kept.end(), false));
  const size_t first =
      static_cast<size_t>(std::find(kept.begin(), kept.end(), false) - kept.begin());
  todo.kept = std::move(kept);
  runner.sweep = &s;
  runner.image = image;
  runner.settle = settle;
  runner.run_for = run_for;
  // Results waiting for an earlier run before they join the CSV, by run number.
  std::map<size_t, std::string> waiting;
  const double started = wall_seconds();
  // The first run, timed here: the estimate of the whole.
  double per_run_s = 0;
  if (todo.count > 0) {
    // In a worker of its own, as every run: the simulated board keeps threads that a fork
    // would not carry over.
    int calibration[2];
    if (pipe(calibration) != 0) {
      return fail("cannot make a pipe for the workers");
    }
    // A fork copies unwritten stream buffers, and the same text could then be printed by both
    // processes.
    std::cout.flush();
    const pid_t pid = fork();
    if (pid == 0) {
      close(calibration[0]);
      // An ordinary local queue is enough, as just one process draws from it. The worker leaves
      // through _exit so that the parent's destructors and exit handlers do not run a second time
      // in the child.
      Queue one;
      one.next = first;
      work(runner, todo, first + 1, &one, calibration[1]);
      _exit(0);
    }
    // The parent's copy of the write end has to go before the loop below, which ends when no
    // writer is left. If the fork failed, there is none at all and the loop ends at once with an
    // empty message.
    close(calibration[1]);
    std::string message;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = read(calibration[0], chunk, sizeof chunk)) != 0) {
      if (n > 0) {
        message.append(chunk, static_cast<size_t>(n));
      } else if (errno != EINTR) {
        break;
      }
    }
    close(calibration[0]);
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Without a row, this run is treated like one whose worker ended, and gets its error row at
    // the end. The head can be dropped because the run's number is known here.
    if (message.size() > sizeof(MessageHead)) {
      waiting[todo.index(first)] = message.substr(sizeof(MessageHead));
    }
    per_run_s = wall_seconds() - started;
  }
  // No more workers than runs, and at least one to divide by: 8 jobs with 3 runs left become 3. At
  // 0.5 s for the first run, 1000 runs on 8 jobs are estimated at 62.5 s.
  jobs = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(jobs, todo.count)));
  const double estimate_s = per_run_s * static_cast<double>(todo.count) / static_cast<double>(jobs);
  const std::string size_text =
      std::to_string(total) + " runs of " + format_time(run_for) + " device time" +
      (s.shards > 1 ? ", shard " + shard_text + ": " + std::to_string(share) : std::string()) +
      (resume_rows ? ", " + std::to_string(share - todo.count) + " kept from " + resume_path
                   : std::string()) +
      ", " + std::to_string(todo.count) + " to run: about " + span_text(estimate_s) +
      " of wall time on " + std::to_string(jobs) + " jobs (the first run took " +
      span_text(per_run_s) + ")";
  fprintf(stderr, "sweep: %s; %s\n", size_text.c_str(), s.engine.c_str());
  const bool big =
      todo.count > max_runs || estimate_s > static_cast<double>(max_wall) / kCyclesPerSecond;
  if (big && !yes) {
    const std::string limit = "above the limit of " + std::to_string(max_runs) + " runs or " +
                              max_wall_text + " of wall time";
    // The question goes to standard error and the answer comes from standard input, so both have
    // to be a terminal. A script or job gets a refusal instead of waiting for an answer.
    if (isatty(0) && isatty(2)) {
      fprintf(stderr, "sweep: %s. Start it? [y/N] ", limit.c_str());
      std::string answer;
      std::getline(std::cin, answer);
      if (answer != "y" && answer != "yes") {
        return fail("not started");
      }
    } else {
      return fail("not started: " + size_text + ", " + limit +
                  "; give --yes to start it anyway, or raise --max-runs N or --max-wall "
                  "DURATION");
    }
  }
  impact::files::Output html_file, csv_file;
  // The outputs are opened after the checks of the command and the question of size, so a sweep
  // refused there leaves earlier results untouched.
  if (const std::string bad = open_outputs(html_path, csv_path, &html_file, &csv_file);
      !bad.empty()) {
    return fail(bad);
  }
  if (html_file.is_open()) {
    s.configs = grid_maps(s.axes, config::factory_map());
  }
  if (csv_file.is_open()) {
    // Flushed at once, so that even a sweep killed before its first row leaves a head that
    // --resume can match, and the forks below copy an empty buffer.
    write_sweep_csv_header(csv_file.stream(), s);
    csv_file.stream().flush();
  }

  const bool terminal = isatty(2) != 0 && !progress_json;
  int results[2];
  if (pipe(results) != 0) {
    return fail("cannot make a pipe for the workers");
  }
  // Installed before the workers are forked, so they inherit the handler. SA_RESTART is not set:
  // an interrupted read returns with EINTR, and the loops go round and look at the stop flag.
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // The mapping has to exist before the forks and be shared; in ordinary memory each worker would
  // count in its own copy and they would all do the same runs.
  void* shared =
      mmap(nullptr, sizeof(Queue), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    return fail("cannot share the queue of runs with the workers");
  }
  auto* queue = new (shared) Queue;
  queue->next = first + 1;  // the first has run
  std::cout.flush();
  std::vector<pid_t> workers;
  // Nothing is started if the timed run was the last one left. A failed fork leaves the sweep with
  // fewer workers; with none at all, the pipe reports its end at once and the remaining rows are
  // written as not run.
  for (unsigned k = 0; k < jobs && todo.count > 1; ++k) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(results[0]);
      work(runner, todo, share, queue, results[1]);
      _exit(0);
    }
    if (pid > 0) {
      workers.push_back(pid);
    }
  }
  // As long as the parent held this end, the pipe would never report its end, and the loop would
  // keep waiting after the last worker exits.
  close(results[1]);

  // The CSV grows in the order of the runs as they end; the page needs every run.
  size_t next = 0, done = todo.count > 0 ? 1 : 0, failed = 0;
  std::string line;
  // Takes rows strictly in order, because each is parsed as the run at `next`. The CSV gets the
  // text unchanged, so kept rows stay byte for byte the same. Parsed runs are stored just for the
  // page, which keeps a sweep without one small in memory.
  auto emit = [&](const std::string& row) {
    SweepRun r;
    if (read_sweep_csv_row(s, index_of(next), row, &r) && !r.ok) {
      ++failed;
    }
    if (csv_file.is_open()) {
      csv_file.stream() << row;
    }
    if (html_file.is_open()) {
      s.runs.push_back(std::move(r));
    }
    ++next;
  };
  bool have_line = false;  // the resumed CSV's row at `next` has been read into `line`
  // Writes as far as the rows go without a gap. If the rows at positions 0, 1 and 3 are there, it
  // writes two and stops at 2; once 2 arrives, 2 and 3 follow. At the end, a gap is filled with an
  // error row giving `missing` as the reason, so the CSV has one row per run.
  auto write_ready = [&](bool at_end, const char* missing) {
    while (next < share) {
      // A resumed row that is to be replaced is read too, to keep the stream in step with `next`.
      // The flag remembers it when the loop breaks there to wait for the new row, so that the next
      // call does not read one row too many.
      if (next < resume_rows && !have_line) {
        std::getline(resume, line);
        line += '\n';
        have_line = true;
      }
      if (next < resume_rows && todo.kept[next]) {
        have_line = false;
        emit(line);
        continue;
      }
      const size_t index = index_of(next);
      std::string row;
      const auto it = waiting.find(index);
      if (it != waiting.end()) {
        row = std::move(it->second);
        waiting.erase(it);
      } else if (at_end) {
        SweepRun r = run_at(s, index);
        r.error = missing;
        std::ostringstream text;
        write_sweep_csv_row(text, s, r);
        row = text.str();
      } else {
        break;
      }
      have_line = false;
      emit(row);
    }
    if (csv_file.is_open()) {
      csv_file.stream().flush();
    }
  };
  // With 40 of 100 runs done in 20 s the rate is 2 a second and 30 s remain. Before anything is
  // done there is no rate, and the first estimate stands in. `final` matters just for plain lines,
  // which are skipped at the end because the summary follows.
  auto progress_line = [&](bool final) {
    const double elapsed = wall_seconds() - started;
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    const double remaining = rate > 0 ? static_cast<double>(todo.count - done) / rate : estimate_s;
    if (progress_json) {
      fprintf(stderr,
              "{\"done\":%zu,\"total\":%zu,\"runs_per_s\":%.2f,\"elapsed_s\":%.1f,"
              "\"remaining_s\":%.1f}\n",
              done, todo.count, rate, elapsed, remaining);
    } else if (terminal) {
      fprintf(stderr, "\rsweep: %zu of %zu runs done on %u workers, %.1f s", done, todo.count, jobs,
              elapsed);
    } else if (!final) {
      fprintf(stderr, "sweep: %zu of %zu runs done, %.1f runs/s, ends in about %s (%s)\n", done,
              todo.count, rate, span_text(remaining).c_str(), clock_text(remaining).c_str());
    }
    fflush(stderr);
  };
  const double every_s = static_cast<double>(progress_every) / kCyclesPerSecond;
  double next_line = started + every_s;
  if (done > 0 && (terminal || every_s <= 0)) {
    progress_line(false);  // the first run's
  }
  // Writes the kept rows at the front and the timed run before any waiting starts.
  write_ready(false, "");
  bool stopping = false;
  std::string buffer;
  for (;;) {
    // Done once. The loop then goes on reading until the pipe is empty; a message is written whole
    // or not at all, so killing a worker leaves no half row behind.
    if (g_stop && !stopping) {
      // Nothing of an unfinished run is worth waiting for: what has ended is in the pipe.
      stopping = true;
      for (pid_t w : workers) {
        kill(w, SIGKILL);
      }
    }
    pollfd p{results[0], POLLIN, 0};
    const double now = wall_seconds();
    // A stop signal that comes just before poll() waits no longer than this.
    constexpr double kStopCheckS = 0.2;
    const double wait_s =
        terminal || every_s <= 0 ? kStopCheckS : std::min(kStopCheckS, next_line - now);
    // Clamped at 0 because poll takes a negative timeout as waiting without limit, and the next
    // line may already be due.
    const int wait_ms = static_cast<int>(std::max(0.0, wait_s) * 1000);
    const int ready = poll(&p, 1, wait_ms);
    if (!terminal && every_s > 0 && wall_seconds() >= next_line) {
      progress_line(false);
      // Moves on by whole intervals past those missed. With 10 s between lines and 23 s of
      // lateness, ceil(2.3) = 3 adds 30 s, and the next line is due in 7 s. The small addend makes
      // it step by one interval when the lateness is exactly 0.
      next_line += every_s * std::ceil((wall_seconds() - next_line) / every_s + 1e-9);
    }
    if (ready <= 0) {
      if (ready < 0 && errno != EINTR) {
        break;
      }
      continue;
    }
    char chunk[65536];
    const ssize_t n = read(results[0], chunk, sizeof chunk);
    // A read of 0 means that all workers have exited and everything they sent has been taken. It
    // ends a normal sweep and a stopped one alike.
    if (n == 0 || (n < 0 && errno != EINTR)) {
      break;
    }
    if (n < 0) {
      continue;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    size_t at = 0;
    MessageHead head{};
    // A read can end in the middle of a message. If the head announces 100 bytes and 60 are there,
    // the loop stops and the bytes stay in the buffer for the next read. The head is copied out
    // because it may lie at an unaligned address.
    while (buffer.size() - at >= sizeof head) {
      memcpy(&head, buffer.data() + at, sizeof head);
      if (buffer.size() - at - sizeof head < head.length) {
        break;
      }
      waiting[head.index] = buffer.substr(at + sizeof head, head.length);
      at += sizeof head + head.length;
      ++done;
      if (terminal || every_s <= 0) {
        progress_line(false);
      }
    }
    buffer.erase(0, at);
    write_ready(false, "");
  }
  close(results[0]);
  for (pid_t w : workers) {
    int status = 0;
    while (waitpid(w, &status, 0) < 0 && errno == EINTR) {
    }
  }
  munmap(shared, sizeof(Queue));
  write_ready(true, stopping ? "not run: the sweep was stopped" : "not run: its worker ended");
  if (terminal || progress_json) {
    progress_line(true);
  }
  // After a stop, the count covers the runs that did not take place as well as those that failed,
  // hence the other wording.
  const std::string failures = !failed    ? ""
                               : stopping ? ", stopped: " + std::to_string(failed) + " not done"
                                          : ", " + std::to_string(failed) + " failed";
  fprintf(stderr, "%ssweep: %zu runs of %s device time on %u jobs in %.1f s wall time%s; %s\n",
          terminal ? "\r\x1b[K" : "", todo.count, format_time(run_for).c_str(), jobs,
          wall_seconds() - started, failures.c_str(), s.engine.c_str());
  if (html_file.is_open()) {
    write_sweep_html(html_file.stream(), s);
    if (!html_file.flush()) {
      // A failed write counts as a failure even if all runs succeeded, so the exit status becomes
      // 1.
      fprintf(stderr, "impact-sim sweep: --html: a write failed, the file is incomplete\n");
      failed = std::max<size_t>(failed, 1);
    }
  }
  if (csv_file.is_open() && !csv_file.flush()) {
    fprintf(stderr, "impact-sim sweep: --csv: a write failed, the file is incomplete\n");
    failed = std::max<size_t>(failed, 1);
  }
  if (stopping) {
    // The shell's convention of 128 plus the signal number: 2 for SIGINT gives 130, 15 for SIGTERM
    // gives 143.
    return g_stop == SIGINT ? 130 : 143;
  }
  return failed ? 1 : 0;
}

// Checks the heads of all parts first, then takes the rows in run order from whichever part holds
// each one, so nothing needs sorting. The rows are held in memory just for the page. Returns 2 if
// the parts do not fit together or an output fails, 1 if a joined row carries an error, and
// otherwise 0.
int sweep_merge(int argc, char** argv) {
  CLI::App app{
      "impact-sim sweep merge: the CSVs of the shards of one sweep (--shard I/N) joined into "
      "the CSV one machine would write, byte for byte, and its page.\n"
      "Example: impact-sim sweep merge part-*.csv --csv sweep.csv --html sweep.html",
      "impact-sim sweep merge"};
  std::vector<std::string> parts;
  std::string html_path, csv_path;
  app.add_option("parts", parts, "The shards' CSVs, in any order")
      ->required()
      ->type_name("PART.csv");
  app.add_option("--html", html_path, "The matrix as an HTML page")->type_name("FILE");
  app.add_option("--csv", csv_path,
                 "The joined CSV, '-' for standard output (the default "
                 "when no --html is given)")
      ->type_name("FILE");
  if (const int status = parse_command(app, argc, argv); status >= 0) {
    return status;
  }
  auto fail = [](const std::string& why) {
    std::cerr << "impact-sim sweep merge: " << why << '\n';
    return 2;
  };
  if (csv_path.empty() && html_path.empty()) {
    csv_path = "-";
  }
  // Each shard's head: the same engine and sweep lines and header, and its own share.
  std::vector<std::ifstream> in(parts.size());
  std::vector<CsvParts> heads(parts.size());
  unsigned shards = 0;
  std::vector<int> part_of_shard;
  size_t total = 0;
  for (size_t k = 0; k < parts.size(); ++k) {
    in[k].open(parts[k]);
    CsvParts& h = heads[k];
    // A shard's CSV starts with exactly three comment lines: engine, sweep and shard. A file
    // without a shard line is refused here.
    if (!in[k] || !read_csv_head(in[k], &h) || h.comments.size() != 3 ||
        h.comments[0].rfind("# engine: ", 0) != 0 || h.comments[1].rfind("# sweep: ", 0) != 0 ||
        h.comments[2].rfind("# shard: ", 0) != 0) {
      return fail(parts[k] + ": not the CSV of a shard (impact-sim sweep --shard I/N)");
    }
    unsigned i = 0, n = 0;
    // Requiring 1 <= i <= n also rules out n = 0, so the division by the number of shards further
    // down is defined.
    if (sscanf(h.comments[2].c_str(), "# shard: %u/%u", &i, &n) != 2 || i == 0 || i > n) {
      return fail(parts[k] + ": unreadable shard line \"" + h.comments[2] + "\"");
    }
    if (k == 0) {
      shards = n;
      part_of_shard.assign(n, -1);
      // The starred conversion reads the identifier without storing it, so a return of 1 means the
      // run count was read. Later parts need no such parsing, since their sweep line has to equal
      // this one.
      if (sscanf(h.comments[1].c_str(), "# sweep: %*[0-9a-f], %zu runs", &total) != 1) {
        return fail(parts[k] + ": unreadable sweep line \"" + h.comments[1] + "\"");
      }
    } else if (h.comments[0] != heads[0].comments[0] || h.comments[1] != heads[0].comments[1] ||
               h.header != heads[0].header || n != shards) {
      return fail("shards of different sweeps: " + parts[0] + " (" +
                  heads[0].comments[1].substr(2) + ", shard " + heads[0].comments[2].substr(9) +
                  ") and " + parts[k] + " (" + h.comments[1].substr(2) + ", shard " +
                  h.comments[2].substr(9) + ")");
    }
    if (part_of_shard[i - 1] >= 0) {
      return fail("shard " + std::to_string(i) + "/" + std::to_string(n) + " given twice: " +
                  parts[static_cast<size_t>(part_of_shard[i - 1])] + " and " + parts[k]);
    }
    part_of_shard[i - 1] = static_cast<int>(k);
  }
  // After this check each shard has a part, so the lookups by shard below cannot meet a -1.
  for (unsigned i = 0; i < shards; ++i) {
    if (part_of_shard[i] < 0) {
      return fail("shard " + std::to_string(i + 1) + "/" + std::to_string(shards) + " is missing");
    }
  }
  {
    std::vector<std::pair<std::string, std::string>> inputs;
    inputs.reserve(parts.size());
    for (const std::string& p : parts) {
      inputs.emplace_back(p, p);
    }
    const std::string clash = same_file_error(inputs, html_path, csv_path);
    if (!clash.empty()) {
      return fail(clash);
    }
  }
  // The sweep as far as the page needs it, from the rows: each axis takes its values in the
  // order of their first row, the recordings theirs.
  Sweep s;
  s.engine = heads[0].comments[0].substr(10);
  s.command_line = "impact-sim sweep merge";
  for (const std::string& p : parts) {
    s.command_line += ' ' + shell_quoted(p);
  }
  std::vector<std::string> names;
  if (!csv_cells(heads[0].header, &names)) {
    return fail(parts[0] + ": unreadable header");
  }
  // The columns before "recording" are the swept fields. Their values are not in the head and are
  // gathered from the rows.
  for (const std::string& name : names) {
    if (name == "recording") {
      break;
    }
    GridAxis a;
    a.field = config::find_field(name);
    if (a.field == nullptr) {
      return fail(parts[0] + ": unknown field \"" + name + "\" in its header");
    }
    s.axes.push_back(a);
  }
  impact::files::Output html_file, csv_file;
  if (const std::string bad = open_outputs(html_path, csv_path, &html_file, &csv_file);
      !bad.empty()) {
    return fail(bad);
  }
  if (csv_file.is_open()) {
    // The shard line is left out, as the joined file stands for the whole sweep.
    csv_file.stream() << heads[0].comments[0] << '\n'
                      << heads[0].comments[1] << '\n'
                      << heads[0].header << '\n';
  }
  // Run i is row i / N of shard i % N.
  std::vector<std::string> rows;  // for the page
  std::string line;
  size_t failed = 0;
  unsigned max_phase = 0;
  for (size_t i = 0; i < total; ++i) {
    const size_t k = static_cast<size_t>(part_of_shard[i % shards]);
    // An unterminated last line sets eof and counts as cut off, as it does for --resume.
    if (!std::getline(in[k], line) || in[k].eof() || is_comment(line)) {
      return fail(parts[k] + ": ends before its share of the " + std::to_string(total) +
                  " runs (an unfinished shard: --resume it)");
    }
    if (csv_file.is_open()) {
      csv_file.stream() << line << '\n';
    }
    std::vector<std::string> c;
    if (!csv_cells(line, &c) || c.size() != s.axes.size() + 15) {
      return fail(parts[k] + ": a row of " + std::to_string(c.size()) + " cells");
    }
    // The last cell is the run's error text; an empty one means that the run succeeded.
    failed += c.back().empty() ? 0 : 1;
    if (html_file.is_open()) {
      for (size_t a = 0; a < s.axes.size(); ++a) {
        uint16_t raw = 0;
        std::string bad;
        if (!config::parse_value(*s.axes[a].field, c[a], raw, bad)) {
          return fail(parts[k] + ": " + bad);
        }
        // Values are listed once each, in order of appearance: a column reading 2.5, 2.5, 3.0, 2.5
        // gives the axis 2.5, 3.0.
        std::vector<uint16_t>& raws = s.axes[a].raws;
        if (std::find(raws.begin(), raws.end(), raw) == raws.end()) {
          raws.push_back(raw);
        }
      }
      const std::string& rec = c[s.axes.size()];
      if (std::find(s.recordings.begin(), s.recordings.end(), rec) == s.recordings.end()) {
        s.recordings.push_back(rec);
        Expect e = Expect::kUnset;
        // Turns the cell's text back into the expectation by comparing it with each name; a text
        // that matches none leaves it unset.
        for (Expect x : {Expect::kNone, Expect::kLight, Expect::kSevere, Expect::kBoth}) {
          e = c[s.axes.size() + 3] == expect_name(x) ? x : e;
        }
        s.expected.push_back(e);
      }
      max_phase = std::max(max_phase, static_cast<unsigned>(atoi(c[s.axes.size() + 1].c_str())));
      // Kept as text for now, because a row can be checked against the grid only when all axis
      // values are known.
      rows.push_back(line);
    }
  }
  // Each part has now given its full share, so a further line means that it does not fit the run
  // count in its own head.
  for (size_t k = 0; k < parts.size(); ++k) {
    if (std::getline(in[k], line)) {
      return fail(parts[k] + ": holds more rows than its share of " + std::to_string(total) +
                  " runs");
    }
  }
  if (html_file.is_open()) {
    // Phases are numbered from 0, so the highest number found is one less than their count.
    s.phases = max_phase + 1;
    s.configs = grid_maps(s.axes, config::factory_map());
    for (size_t i = 0; i < rows.size(); ++i) {
      SweepRun r;
      // Row i has to be run i of the grid rebuilt from the rows, so parts whose rows are out of
      // order or do not form a full grid are refused before the page is written.
      if (!read_sweep_csv_row(s, i, rows[i], &r)) {
        return fail("row " + std::to_string(i + 1) + " does not fit the grid of the header");
      }
      s.runs.push_back(std::move(r));
    }
    write_sweep_html(html_file.stream(), s);
    if (!html_file.flush()) {
      return fail("--html: a write failed, the file is incomplete");
    }
  }
  if (csv_file.is_open() && !csv_file.flush()) {
    return fail("--csv: a write failed, the file is incomplete");
  }
  fprintf(stderr, "sweep merge: %zu runs from %u shards%s; %s\n", total, shards,
          failed ? (", " + std::to_string(failed) + " failed or not run").c_str() : "",
          s.engine.c_str());
  return failed ? 1 : 0;
}

}  // namespace impact_sim
