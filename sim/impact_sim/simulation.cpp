#include "simulation.h"

#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "board_host/board.h"
#include "event_log.h"
#include "impact/frames.h"
#include "pty_port.h"
#include "serial_log.h"
#include "serial_script.h"
#include "sim/adxl345_model.h"
#include "vcd_writer.h"

namespace impact_sim {

namespace {

namespace frames = impact::frames;
using board_host::Board;
using board_host::ResetCause;

volatile sig_atomic_t g_stop = 0;

struct Line {
  uint32_t pin;
  const char* name;
  bool in_events;  // INT1 follows the FIFO watermark, too busy for a log: waveform only
};
const Line kLines[] = {
    {8, "light_out", true},      {9, "severe_out", true}, {11, "tilt_perm_out", true},
    {10, "tilt_rock_out", true}, {7, "led7", true},       {6, "led6", true},
    {17, "int1", false},
};
constexpr size_t kLineCount = sizeof kLines / sizeof kLines[0];
constexpr size_t kInt1Line = kLineCount - 1;
constexpr uint32_t kLightPin = 8;
constexpr uint32_t kSeverePin = 9;

// Where the configuration keeps the output inversions, and where the last page of a commit
// lands (the record's tail after 1024 data bytes).
constexpr size_t kInvertLight = 7;
constexpr size_t kInvertSevere = 13;
constexpr uint32_t kLastRecordPage = 1024;

// Between two run_until calls the device sits at a call boundary; slices keep signals and
// console output prompt without costing speed.
constexpr Cycles kSliceRealtime = 20 * kCyclesPerMs;
constexpr Cycles kSliceVirtual = kCyclesPerSecond;
constexpr Cycles kPtyPoll = kCyclesPerMs;
// A stop request waits at most this long for a flash commit in progress to end.
constexpr Cycles kCommitGrace = 2 * kCyclesPerSecond;

int line_index(uint32_t pin) {
  for (size_t i = 0; i < kLineCount; ++i) {
    if (kLines[i].pin == pin) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

class Run {
 public:
  explicit Run(const Options& o) : o_(o), board_(Board::instance()), adxl_(board_) {}
  // The board outlives the run: leave it holding no callback into this object.
  ~Run() {
    done_ = true;
    board_.reset_simulation();
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  int start(std::string* message);
  int loop();

 private:
  bool open_output(const std::string& path, const char* option, std::ofstream* f,
                   std::string* message, bool binary);
  void hook_board();
  void on_reset(ResetCause cause);
  void on_edge(const board_host::PinEdge& e);
  void on_tx(const board_host::SerialByte& b);
  void on_rx(const board_host::SerialByte& b);
  void on_flash(bool erase, uint32_t offset);
  void read_inversions();
  void poll_pty();
  void finish();
  void event(const std::string& text) {
    if (events_) {
      events_->line(board_.now(), text);
    }
  }

  const Options& o_;
  Board& board_;
  sim::Adxl345Model adxl_;

  std::ofstream serial_out_file_, serial_log_file_, vcd_file_, events_file_;
  std::unique_ptr<SerialLog> serial_log_;
  std::unique_ptr<VcdWriter> vcd_;
  std::unique_ptr<EventLog> events_;
  std::unique_ptr<PtyPort> pty_;
  std::vector<ScriptItem> script_;
  bool console_ = true;

  frames::StreamParser from_device_;
  RequestScanner to_device_;
  std::vector<std::vector<uint8_t>> requests_;

  bool invert_[2] = {false, false};  // light, severe
  bool alarm_[2] = {false, false};
  uint32_t commit_ops_ = 0;  // erases and page writes of the commit in progress
  bool power_cut_ = false;
  int absent_windows_ = 0;  // accel-absent faults in force
  int brownouts_ = 0;       // accel-brownout faults in force
  bool done_ = false;
  uint64_t noise_count_ = 0;
};

bool Run::open_output(const std::string& path, const char* option, std::ofstream* f,
                      std::string* message, bool binary) {
  f->open(path, binary ? std::ios::out | std::ios::binary | std::ios::trunc
                       : std::ios::out | std::ios::trunc);
  if (!*f) {
    *message = std::string("impact-sim: ") + option + ": cannot write " + path;
    return false;
  }
  return true;
}

int Run::start(std::string* message) {
  if (!o_.serial_in.empty() || !o_.serial_script.empty()) {
    std::ifstream file;
    std::istringstream text(o_.serial_script);
    std::istream* in = &text;
    if (!o_.serial_in.empty()) {
      file.open(o_.serial_in);
      if (!file) {
        *message = "impact-sim: --serial-in: cannot read " + o_.serial_in;
        return 2;
      }
      in = &file;
    }
    ScriptError error;
    if (!parse_serial_script(*in, &script_, &error)) {
      *message = "impact-sim: --serial-in " + o_.serial_in + ":" + std::to_string(error.line) +
                 ": " + error.reason;
      return 2;
    }
  }
  if (!o_.serial_out.empty() &&
      !open_output(o_.serial_out, "--serial-out", &serial_out_file_, message, true)) {
    return 2;
  }
  if (!o_.serial_log.empty()) {
    if (!open_output(o_.serial_log, "--serial-log", &serial_log_file_, message, false)) {
      return 2;
    }
    serial_log_ = std::make_unique<SerialLog>(serial_log_file_);
  }
  if (!o_.events_path.empty()) {
    if (o_.events_path == "-") {
      events_ = std::make_unique<EventLog>(std::cout);
    } else {
      if (!open_output(o_.events_path, "--events", &events_file_, message, false)) {
        return 2;
      }
      events_ = std::make_unique<EventLog>(events_file_);
    }
  }
  if (!o_.vcd_path.empty() && !open_output(o_.vcd_path, "--vcd", &vcd_file_, message, false)) {
    return 2;
  }
  if (!o_.flash_path.empty()) {
    if (o_.reset_flash) {
      std::ofstream fresh(o_.flash_path, std::ios::binary | std::ios::trunc);
      const std::vector<char> zeros(board_host::kFlashImageSize, 0);
      fresh.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
      if (!fresh) {
        *message = "impact-sim: --flash: cannot write " + o_.flash_path;
        return 2;
      }
    }
    std::string why;
    if (!board_.set_flash_file(o_.flash_path, &why)) {
      *message = "impact-sim: --flash " + o_.flash_path + ": " + why;
      return 2;
    }
  }
  console_ = o_.serial_out.empty() && !o_.pty;
  if (o_.pty) {
    pty_ = std::make_unique<PtyPort>();
    std::string why;
    if (!pty_->open(o_.pty_link, &why)) {
      *message = "impact-sim: --pty: " + why;
      return 1;
    }
  }

  adxl_.on_int1([this](int level) {
    // Released reads as low: pin 17 has a pull-down.
    if (vcd_ && !done_) {
      vcd_->change(board_.now(), kInt1Line, level == 1);
    }
  });
  adxl_.set_acceleration(o_.accel);
  adxl_.follow_board_power();
  adxl_.attach();
  if (o_.accel_absent) {
    adxl_.set_absent(true);
  }
  hook_board();

  board_.power_on();
  if (vcd_file_.is_open()) {
    std::vector<std::string> names;
    std::vector<int> levels;
    for (const Line& l : kLines) {
      names.push_back(l.name);
      levels.push_back(board_.pin_level(l.pin));
    }
    vcd_ = std::make_unique<VcdWriter>(vcd_file_, names, levels);
  }

  for (const ScriptItem& item : script_) {
    const std::vector<uint8_t>* bytes = &item.bytes;
    board_.schedule(item.at, [this, bytes] { board_.serial_send(bytes->data(), bytes->size()); });
  }
  bool noise = false;
  for (const Fault& f : o_.faults) {
    switch (f.kind) {
      case Fault::kI2cHang:
        // The board holds one hang at a time: each is armed when its time comes.
        board_.schedule(f.at, [this, at = f.at] { board_.hang_i2c_at(at); });
        break;
      case Fault::kAccelAbsent:
        // Windows may overlap: the chip answers again once none is open.
        board_.schedule(f.at, [this] {
          ++absent_windows_;
          adxl_.set_absent(true);
        });
        if (f.duration > 0) {
          board_.schedule(f.at + f.duration, [this] {
            --absent_windows_;
            adxl_.set_absent(o_.accel_absent || absent_windows_ > 0);
          });
        }
        break;
      case Fault::kAccelBrownout:
        board_.schedule(f.at, [this] {
          ++brownouts_;
          adxl_.power_off();
        });
        board_.schedule(f.at + f.duration, [this] {
          if (--brownouts_ == 0) {
            adxl_.power_on();
          }
        });
        break;
      case Fault::kPowerCut:
        // No earlier than now: the log never runs back behind the power-on.
        board_.schedule(std::max(f.at, board_.now()), [this] { board_.power_off(); });
        break;
      case Fault::kPowerCutFlash:
        board_.cut_power_after_flash_ops(f.flash_ops);
        break;
      case Fault::kLineNoise:
        noise = true;
        break;
    }
  }
  if (noise) {
    // One flipped bit per byte inside a window, chosen by seed and byte count: the same run
    // corrupts the same bytes.
    board_.set_serial_input_filter([this](board_host::Cycles t, uint8_t b) -> uint8_t {
      for (const Fault& f : o_.faults) {
        if (f.kind == Fault::kLineNoise && t >= f.at && t < f.at + f.duration) {
          return static_cast<uint8_t>(b ^ (1u << (mix64(o_.seed ^ ++noise_count_) % 8)));
        }
      }
      return b;
    });
  }
  if (pty_) {
    board_.schedule(board_.now() + kPtyPoll, [this] { poll_pty(); });
    // Once the pair exists a PC program can open it; say so only now.
    fprintf(stderr, "serial: %s\n", pty_->slave_name().c_str());
    fflush(stderr);
  }
  // Hours of device time would otherwise pile up logs that nobody here reads.
  board_.set_reg_write_logging(false);
  board_.set_i2c_logging(false);
  board_.set_realtime(o_.realtime);
  return -1;
}

void Run::hook_board() {
  // After the run has ended the board may still power down and release lines: ignore that.
  board_.on_reset([this](ResetCause c) {
    if (!done_) {
      on_reset(c);
    }
  });
  board_.on_power_cut([this] {
    if (!done_) {
      power_cut_ = true;
      event(commit_ops_ == 0 ? std::string("power cut")
                             : "power cut in a flash commit, after " + std::to_string(commit_ops_) +
                                   " erases and page writes");
    }
  });
  board_.on_pin_edge([this](const board_host::PinEdge& e) {
    if (!done_) {
      on_edge(e);
    }
  });
  board_.on_serial_output([this](const board_host::SerialByte& b) {
    if (!done_) {
      on_tx(b);
    }
  });
  board_.on_serial_input([this](const board_host::SerialByte& b) {
    if (!done_) {
      on_rx(b);
    }
  });
  board_.on_flash_op([this](bool erase, uint32_t offset) {
    if (!done_) {
      on_flash(erase, offset);
    }
  });
}

void Run::read_inversions() {
  const board_host::FlashArea& area = board_.flash_area();
  invert_[0] = area[kInvertLight] == 1;
  invert_[1] = area[kInvertSevere] == 1;
}

void Run::on_reset(ResetCause cause) {
  if (cause == ResetCause::Watchdog) {
    event("restart: watchdog time-out");
  } else {
    event(board_.restarts() > 1 ? "power-on (after a power cut)" : "power-on");
  }
  alarm_[0] = alarm_[1] = false;
  commit_ops_ = 0;
  read_inversions();
}

void Run::on_edge(const board_host::PinEdge& e) {
  const int i = line_index(e.pin);
  if (i < 0) {
    return;
  }
  if (vcd_) {
    vcd_->change(e.time, static_cast<size_t>(i), e.level);
  }
  // Lines falling as the supply goes are no device output worth a log line.
  if (!events_ || !kLines[i].in_events || !board_.powered()) {
    return;
  }
  std::string text = std::string(kLines[i].name) + (e.level ? " high" : " low");
  if (e.pin == 7 || e.pin == 6) {
    text += e.level ? " (off)" : " (lit)";
  }
  events_->line(e.time, text);
  if (e.pin == kLightPin || e.pin == kSeverePin) {
    // The alarm shows on its line, inverted when so configured.
    const int k = e.pin == kLightPin ? 0 : 1;
    const bool active = (e.level != 0) != invert_[k];
    if (active != alarm_[k]) {
      alarm_[k] = active;
      events_->line(e.time, std::string(k == 0 ? "light" : "severe") + " alarm " +
                                (active ? "raised" : "ended"));
    }
  }
}

void Run::on_tx(const board_host::SerialByte& b) {
  if (serial_out_file_.is_open()) {
    serial_out_file_.put(static_cast<char>(b.byte));
  }
  if (serial_log_) {
    serial_log_->byte(SerialLog::kTx, b.time, b.byte);
  }
  if (pty_) {
    pty_->write(&b.byte, 1);
  }
  if (!console_ && !events_) {
    return;
  }
  from_device_.feed(&b.byte, 1);
  while (auto ev = from_device_.pop_event()) {
    switch (ev->kind) {
      case frames::StreamParser::Event::kText:
        if (console_) {
          std::cout << ev->text;
        }
        break;
      case frames::StreamParser::Event::kResponse:
        if (events_) {
          events_->line(b.time, describe_response(ev->response));
        }
        break;
      case frames::StreamParser::Event::kBadFrame:
        if (events_) {
          events_->line(b.time,
                        "device: bad response frame " + hex_bytes(ev->raw.data(), ev->raw.size()));
        }
        break;
    }
  }
}

void Run::on_rx(const board_host::SerialByte& b) {
  if (serial_log_) {
    serial_log_->byte(SerialLog::kRx, b.time, b.byte);
  }
  if (!events_) {
    return;
  }
  requests_.clear();
  to_device_.feed(b.time, b.byte, &requests_);
  for (const auto& r : requests_) {
    events_->line(b.time, describe_request(r));
  }
}

void Run::on_flash(bool erase, uint32_t offset) {
  ++commit_ops_;
  // A commit ends with the primary's last page (the copy's comes before it).
  if (!erase && offset >= kLastRecordPage && offset < board_host::kFlashAreaSize) {
    event("flash commit (" + std::to_string(commit_ops_) + " erases and page writes)");
    commit_ops_ = 0;
    read_inversions();
  }
}

void Run::poll_pty() {
  uint8_t buf[256];
  const size_t n = pty_->read(buf, sizeof buf);
  if (n > 0) {
    board_.serial_send(buf, n);
  }
  board_.schedule(board_.now() + kPtyPoll, [this] { poll_pty(); });
}

int Run::loop() {
  const Cycles end = o_.has_limit ? o_.run_for : UINT64_MAX;
  Cycles stop_by = 0;
  bool stopping = false;
  while (!power_cut_ && board_.now() < end) {
    if (g_stop && !stopping) {
      stopping = true;
      stop_by = board_.now() + kCommitGrace;
    }
    // Stop between controller commands, with no commit half done in the file.
    if (stopping && (commit_ops_ == 0 || board_.now() >= stop_by)) {
      event("stopped on request");
      break;
    }
    const Cycles slice = stopping ? kCyclesPerMs : o_.realtime ? kSliceRealtime : kSliceVirtual;
    board_.run_until(end - board_.now() < slice ? end : board_.now() + slice);
    if (!board_.powered()) {
      power_cut_ = true;
    }
    std::cout.flush();
  }
  if (!power_cut_ && !stopping) {
    event("end of run");
  }
  finish();
  return 0;
}

void Run::finish() {
  done_ = true;
  if (vcd_) {
    vcd_->finish(board_.now());
  }
  if (serial_log_) {
    serial_log_->finish();
  }
  serial_out_file_.flush();
  if (events_) {
    events_->flush();
  }
  std::cout.flush();
}

}  // namespace

void request_stop() {
  g_stop = 1;
}

int run_simulation(const Options& options, std::string* message) {
  Run run(options);
  const int status = run.start(message);
  return status >= 0 ? status : run.loop();
}

}  // namespace impact_sim
