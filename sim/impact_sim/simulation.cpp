#include "simulation.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "board_host/board.h"
#include "bus_trace.h"
#include "event_log.h"
#include "image_cpu.h"
#include "impact/files.h"
#include "impact/frames.h"
#include "pty_port.h"
#include "report.h"
#include "serial_log.h"
#include "serial_script.h"
#include "sim/adxl345_model.h"
#include "sweep.h"
#include "trace_recorder.h"
#include "vcd_writer.h"

namespace impact_sim {

namespace {

namespace frames = impact::frames;
using board_host::Board;
using board_host::ResetCause;

volatile sig_atomic_t g_stop = 0;  // the signal that asked for the stop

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
// With --vcd-bus, after the lines: the serial line both ways and the I2C bus, idle high.
const char* const kBusWires[] = {"uart_tx", "uart_rx", "i2c_scl", "i2c_sda"};
constexpr size_t kUartTx = kLineCount, kUartRx = kLineCount + 1, kScl = kLineCount + 2,
                 kSda = kLineCount + 3;
// A byte on the serial line is reported once over: its bits reach this far back, and more.
constexpr Cycles kUartByte = 2 * kByteCycles;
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

// A fault's length for the log: "500 ms", "2.5 s".
std::string format_duration(Cycles d) {
  char buf[32];
  if (d < kCyclesPerSecond) {
    snprintf(buf, sizeof buf, "%g ms", static_cast<double>(d) / kCyclesPerMs);
  } else {
    snprintf(buf, sizeof buf, "%g s", static_cast<double>(d) / kCyclesPerSecond);
  }
  return buf;
}

int line_index(uint32_t pin) {
  for (size_t i = 0; i < kLineCount; ++i) {
    if (kLines[i].pin == pin) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The flash file, checked and locked before any output is opened: a second simulator on it
// would lose this one's updates.
class FlashLock {
 public:
  ~FlashLock() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  bool take(const std::string& path, bool fresh, std::string* why) {
    // Made here when missing; an existing file is taken as it is, never emptied.
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0666);
    const bool created = fd_ >= 0;
    if (!created && errno == EEXIST) {
      fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
      *why = strerror(errno);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      *why = "not a regular file";
      return false;
    }
    if (!impact::files::try_lock(fd_)) {
      *why = "in use by another simulator";
      return false;
    }
    // Created here, or the demonstration's fresh start: as programmed, all 0x00, both areas.
    if (fresh || created) {
      const std::vector<char> zeros(board_host::kFlashImageSize, 0);
      if (ftruncate(fd_, 0) != 0 ||
          pwrite(fd_, zeros.data(), zeros.size(), 0) != static_cast<ssize_t>(zeros.size())) {
        *why = std::string("cannot write: ") + strerror(errno);
        return false;
      }
    } else if (st.st_size != static_cast<off_t>(board_host::kFlashImageSize) &&
               st.st_size != static_cast<off_t>(board_host::kFlashAreaSize)) {
      // A file of the primary alone, as older simulators wrote it, grows at the first save.
      *why = "a flash image must have " + std::to_string(board_host::kFlashImageSize) +
             " bytes (or " + std::to_string(board_host::kFlashAreaSize) +
             ", the primary area alone), this one has " + std::to_string(st.st_size);
      return false;
    }
    return true;
  }

 private:
  int fd_ = -1;
};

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
  int loop(std::string* message);

 private:
  bool open_output(const std::string& path, const char* option, impact::files::Output* f,
                   std::string* message);
  void flush_outputs();
  // Device text for the event log: a line of it with the time of its first byte.
  void console_event(const std::string& text, Cycles first_byte);
  void end_console_event();
  // An injected fault as it acts: in the event log and in the report.
  void fault_event(const std::string& text);
  void apply_settings();
  void vcd_change(Cycles t, size_t index, int level);
  // Bits of the I2C transactions that have ended; writes what no later report can precede.
  void trace_bus(bool all);
  void hook_board();
  void on_reset(ResetCause cause);
  void on_edge(const board_host::PinEdge& e);
  void on_tx(const board_host::SerialByte& b);
  void on_rx(const board_host::SerialByte& b);
  void on_flash(bool erase, uint32_t offset);
  void read_inversions();
  void poll_pty();
  bool start_report(std::string* message);
  void write_report();
  bool finish();
  void event(const std::string& text) { event(text, board_.now()); }
  void event(const std::string& text, Cycles at) {
    if (events_) {
      events_->line(at, text);
    }
  }

  const Options& o_;
  Board& board_;
  sim::Adxl345Model adxl_;

  FlashLock flash_lock_;
  impact::files::Output serial_out_file_, serial_log_file_, vcd_file_, events_file_;
  impact::files::Output report_file_, report_json_file_;
  RunTrace trace_;
  std::unique_ptr<TraceRecorder> recorder_;
  std::unique_ptr<SerialLog> serial_log_;
  std::unique_ptr<VcdWriter> vcd_;
  std::unique_ptr<VcdTimeline> timeline_;  // --vcd-bus only
  std::vector<LineChange> bits_;
  std::unique_ptr<EventLog> events_;
  std::unique_ptr<PtyPort> pty_;
  ImageCpu image_;
  std::vector<ScriptItem> script_;
  bool console_ = true;
  // The console line still open in the event log, and the time of its first byte.
  std::string console_line_;
  Cycles console_line_from_ = 0;
  Cycles held_from_ = 0;  // first byte the frame parser holds back, when it holds any
  const char* cut_by_ = "power-cut-flash";  // the fault that cuts the power

  frames::StreamParser from_device_;
  RequestScanner to_device_;
  std::vector<std::vector<uint8_t>> requests_;

  bool invert_[2] = {false, false};  // light, severe
  bool alarm_[2] = {false, false};
  uint32_t commit_ops_ = 0;  // erases and page writes of the commit in progress
  bool power_cut_ = false;
  // When the power went: the CPU may have charged a few cycles of the call it was in beyond it.
  Cycles power_cut_at_ = 0;
  int absent_windows_ = 0;  // accel-absent faults in force
  int brownouts_ = 0;       // accel-brownout faults in force
  bool done_ = false;
  uint64_t noise_count_ = 0;
};

bool Run::open_output(const std::string& path, const char* option, impact::files::Output* f,
                      std::string* message) {
  std::string why;
  if (!f->open(path, &why)) {
    *message = std::string("impact-sim: ") + option + ": cannot write " + why;
    return false;
  }
  return true;
}

int Run::start(std::string* message) {
  // Every input is read and checked before any output is opened.
  if (!o_.serial_in.empty() || !o_.serial_script.empty()) {
    std::string script = o_.serial_script;
    std::string why;
    if (!o_.serial_in.empty() && !impact::files::read_all(o_.serial_in, &script, &why)) {
      *message = "impact-sim: --serial-in: cannot read " + why;
      return 2;
    }
    std::istringstream in(script);
    ScriptError error;
    if (!parse_serial_script(in, &script_, &error)) {
      *message = "impact-sim: --serial-in " + o_.serial_in + ":" + std::to_string(error.line) +
                 ": " + error.reason;
      return 2;
    }
  }
  if (!o_.flash_path.empty()) {
    std::string why;
    if (!flash_lock_.take(o_.flash_path, o_.reset_flash, &why)) {
      *message = "impact-sim: --flash " + o_.flash_path + ": " + why;
      return 2;
    }
  }
  if (o_.pty) {
    pty_ = std::make_unique<PtyPort>();
    std::string why;
    bool link_refused = false;
    if (!pty_->open(o_.pty_link, &why, &link_refused)) {
      *message = std::string("impact-sim: ") + (link_refused ? "--pty-link: " : "--pty: ") + why;
      return link_refused ? 2 : 1;
    }
  }
  if (!o_.serial_out.empty() &&
      !open_output(o_.serial_out, "--serial-out", &serial_out_file_, message)) {
    return 2;
  }
  if (!o_.serial_log.empty()) {
    if (!open_output(o_.serial_log, "--serial-log", &serial_log_file_, message)) {
      return 2;
    }
    serial_log_ = std::make_unique<SerialLog>(serial_log_file_.stream());
  }
  if (!o_.events_path.empty()) {
    if (!open_output(o_.events_path, "--events", &events_file_, message)) {
      return 2;
    }
    events_ = std::make_unique<EventLog>(events_file_.stream());
  }
  if (!o_.vcd_path.empty() && !open_output(o_.vcd_path, "--vcd", &vcd_file_, message)) {
    return 2;
  }
  if (!o_.flash_path.empty()) {
    std::string why;
    if (!board_.set_flash_file(o_.flash_path, &why)) {
      *message = "impact-sim: --flash " + o_.flash_path + ": " + why;
      return 2;
    }
  }
  // Device text on standard output unless data goes there, or the line is served elsewhere;
  // an event log there holds it, line by line with its time.
  console_ = o_.serial_out.empty() && !o_.pty;
  for (const std::string* data :
       {&o_.vcd_path, &o_.serial_log, &o_.report_json_path, &o_.events_path}) {
    if (!data->empty() && impact::files::is_standard_output(*data)) {
      console_ = false;
    }
  }

  adxl_.on_int1([this](int level) {
    // Released reads as low: pin 17 has a pull-down.
    if (vcd_ && !done_) {
      vcd_change(board_.now(), kInt1Line, level == 1);
    }
  });
  adxl_.set_acceleration(o_.accel);
  adxl_.set_time_origin(o_.motion_at);
  adxl_.follow_board_power();
  adxl_.attach();
  if (o_.accel_absent) {
    adxl_.set_absent(true);
  }
  if (!start_report(message)) {
    return 2;
  }
  hook_board();

  if (!o_.image.empty() &&
      !image_.start(board_, o_.image,
                    {o_.cpu, o_.cpu_jitter, o_.cpu_jitter_cycles, o_.cpu_fault_handler}, message)) {
    return 2;
  }
  apply_settings();
  board_.power_on();
  if (vcd_file_.is_open()) {
    std::vector<std::string> names;
    std::vector<int> levels;
    for (const Line& l : kLines) {
      names.push_back(l.name);
      levels.push_back(board_.pin_level(l.pin));
    }
    if (o_.vcd_bus) {
      for (const char* wire : kBusWires) {
        names.push_back(wire);
        levels.push_back(1);
      }
    }
    vcd_ = std::make_unique<VcdWriter>(vcd_file_.stream(), names, levels);
    if (o_.vcd_bus) {
      timeline_ = std::make_unique<VcdTimeline>(*vcd_);
    }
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
        board_.schedule(f.at, [this, at = f.at] {
          fault_event("i2c-hang: the next I2C transaction never ends");
          board_.hang_i2c_at(at);
        });
        break;
      case Fault::kAccelAbsent:
        // Windows may overlap: the chip answers again once none is open.
        board_.schedule(f.at, [this, d = f.duration] {
          fault_event("accel-absent: the accelerometer stops answering" +
                      (d > 0 ? " for " + format_duration(d) : std::string(" for good")));
          ++absent_windows_;
          adxl_.set_absent(true);
        });
        if (f.duration > 0) {
          board_.schedule(f.at + f.duration, [this] {
            --absent_windows_;
            const bool absent = o_.accel_absent || absent_windows_ > 0;
            fault_event(absent ? "accel-absent: one window ends, another holds on"
                               : "accel-absent ends: the accelerometer answers again");
            adxl_.set_absent(absent);
          });
        }
        break;
      case Fault::kAccelBrownout:
        board_.schedule(f.at, [this, d = f.duration] {
          fault_event("accel-brownout: the accelerometer loses its supply for " +
                      format_duration(d));
          ++brownouts_;
          adxl_.power_off();
        });
        board_.schedule(f.at + f.duration, [this] {
          if (--brownouts_ == 0) {
            fault_event(
                "accel-brownout ends: the accelerometer's supply is back, its "
                "registers at their reset values");
            adxl_.power_on();
          }
        });
        break;
      case Fault::kPowerCut:
        // No earlier than now: the log never runs back behind the power-on.
        board_.schedule(std::max(f.at, board_.now()), [this] {
          cut_by_ = "power-cut";
          board_.power_off();
        });
        break;
      case Fault::kPowerCutFlash:
        board_.cut_power_after_flash_ops(f.flash_ops);
        break;
      case Fault::kLineNoise:
        noise = true;
        board_.schedule(f.at, [this, d = f.duration] {
          fault_event("line-noise: bytes from the PC damaged for " + format_duration(d));
        });
        board_.schedule(f.at + f.duration, [this] { fault_event("line-noise ends"); });
        break;
    }
  }
  if (noise) {
    // One flipped bit per byte inside a window, one of the eight data bits or the stop bit,
    // chosen by seed and byte count: the same run corrupts the same bytes. A low stop bit is a
    // framing error; the byte itself arrives as sent.
    board_.set_serial_line_damage([this](board_host::SerialByte& s) {
      for (const Fault& f : o_.faults) {
        if (f.kind == Fault::kLineNoise && s.time >= f.at && s.time < f.at + f.duration) {
          const unsigned bit = static_cast<unsigned>(sim::mix64(o_.seed ^ ++noise_count_) % 9);
          if (bit == 8) {
            s.framing_error = true;
          } else {
            s.byte = static_cast<uint8_t>(s.byte ^ (1u << bit));
          }
          return;
        }
      }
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
  board_.set_i2c_logging(o_.vcd_bus);
  board_.set_realtime(o_.realtime);
  return -1;
}

bool Run::start_report(std::string* message) {
  if (o_.report_path.empty() && o_.report_json_path.empty()) {
    return true;
  }
  // Opened now, so that a path that cannot be written fails before the run, not after it.
  if (!o_.report_path.empty() && !open_output(o_.report_path, "--report", &report_file_, message)) {
    return false;
  }
  if (!o_.report_json_path.empty() &&
      !open_output(o_.report_json_path, "--report-json", &report_json_file_, message)) {
    return false;
  }
  trace_.command_line = o_.command_line;
  if (!engine_text(o_.image, &trace_.engine, message)) {
    *message = "impact-sim: --image: " + *message;
    return false;
  }
  trace_.other_phases = o_.other_phases;
  trace_.accel = o_.accel;
  trace_.accel_origin_s = static_cast<double>(o_.motion_at) / kCyclesPerSecond;
  if (!o_.recording.empty()) {
    trace_.recording = o_.recording + ": " + o_.recording_how;
  }
  VariableReader variables = shared_object_variables(board_);
  if (!o_.image.empty()) {
    variables = [this](const char* name, void* out, size_t size) {
      return image_.read_variable(name, out, size);
    };
  }
  recorder_ = std::make_unique<TraceRecorder>(board_, adxl_, std::move(variables), &trace_);
  recorder_->attach();
  return true;
}

void Run::write_report() {
  recorder_->finish();
  const Findings findings = analyse(trace_);
  if (report_file_.is_open()) {
    write_html_report(report_file_.stream(), trace_, findings);
  }
  if (report_json_file_.is_open()) {
    report_json_file_.stream() << report_json(trace_, findings).dump(1) << '\n';
  }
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
      power_cut_at_ = board_.now();
      fault_event(std::string(cut_by_) + ": " +
                  (commit_ops_ == 0 ? std::string("power cut")
                                    : "power cut in a flash commit, after " +
                                          std::to_string(commit_ops_) + " erases and page writes"));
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
  event(start_text(cause, board_.restarts() > 1));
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
    vcd_change(e.time, static_cast<size_t>(i), e.level);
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
    serial_out_file_.stream().put(static_cast<char>(b.byte));
  }
  if (serial_log_) {
    serial_log_->byte(SerialLog::kTx, b.time, b.byte);
  }
  if (pty_) {
    pty_->write(&b.byte, 1);
  }
  if (timeline_) {
    bits_.clear();
    uart_bits(b.time, b.byte, kUartTx, &bits_);
    timeline_->add(bits_);
  }
  if (!console_ && !events_) {
    return;
  }
  // Text that comes out now may begin with bytes held back as a possible frame start. A byte
  // counts from its start bit, as in the serial log.
  const Cycles start = b.time >= kByteCycles ? b.time - kByteCycles : 0;
  const Cycles first = from_device_.pending() > 0 ? held_from_ : start;
  from_device_.feed(&b.byte, 1);
  if (from_device_.pending() == 1) {
    held_from_ = start;
  }
  while (auto ev = from_device_.pop_event()) {
    switch (ev->kind) {
      case frames::StreamParser::Event::kText:
        if (console_) {
          std::cout << ev->text;
        }
        if (events_) {
          console_event(ev->text, first);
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
  if (timeline_) {
    bits_.clear();
    uart_bits(b.time, b.byte, kUartRx, &bits_);
    timeline_->add(bits_);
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

int Run::loop(std::string* message) {
  const Cycles end = o_.has_limit ? o_.run_for : UINT64_MAX;
  Cycles stop_by = 0;
  bool stopping = false;
  while (!power_cut_ && board_.now() < end) {
    if (g_stop && !stopping) {
      stopping = true;
      stop_by = board_.now() + kCommitGrace;
    }
    // Stop with no commit half done in the file and the controller idle: the last page write
    // of a commit is still programming for a while after it is issued.
    if (stopping && ((commit_ops_ == 0 && board_.now() >= board_.chip().nvmctrl.busy_until()) ||
                     board_.now() >= stop_by)) {
      end_console_event();
      event("stopped on request");
      break;
    }
    const Cycles slice = stopping ? kCyclesPerMs : o_.realtime ? kSliceRealtime : kSliceVirtual;
    board_.run_until(end - board_.now() < slice ? end : board_.now() + slice);
    if (image_.failed()) {
      finish();
      *message = image_.failure();
      return 1;
    }
    if (!board_.powered()) {
      power_cut_ = true;
    }
    trace_bus(false);
    flush_outputs();
  }
  if (!stopping) {
    end_console_event();
    event("end of run", power_cut_ ? power_cut_at_ : board_.now());
  }
  const bool written = finish();
  if (o_.stats) {
    image_.print_stats(std::cerr, static_cast<double>(board_.now()) / kCyclesPerSecond);
  }
  return written ? (stopping ? 128 + g_stop : 0) : 1;
}

void Run::console_event(const std::string& text, Cycles first_byte) {
  for (char c : text) {
    if (console_line_.empty()) {
      console_line_from_ = first_byte;
    }
    if (c == '\n') {
      if (!console_line_.empty() && console_line_.back() == '\r') {
        console_line_.pop_back();
      }
      events_->line(console_line_from_, "console: " + console_line_);
      console_line_.clear();
      // A later line of this text starts with the byte at hand.
      first_byte = board_.now() >= kByteCycles ? board_.now() - kByteCycles : 0;
      continue;
    }
    console_line_ += c;
  }
}

void Run::end_console_event() {
  if (events_ && !console_line_.empty()) {
    events_->line(console_line_from_, "console: " + console_line_ + " (line unfinished)");
    console_line_.clear();
  }
}

void Run::fault_event(const std::string& text) {
  event("fault " + text);
  if (recorder_) {
    trace_.faults.push_back({static_cast<double>(board_.now()) / kCyclesPerSecond, text});
  }
}

// The configuration of --set, in the flash as the device leaves it after a save (the run
// starts with no flash file then).
void Run::apply_settings() {
  if (o_.settings.empty()) {
    return;
  }
  impact::config::Map map = impact::config::factory_map();
  for (const auto& [field, raw] : o_.settings) {
    impact::config::set_raw(*field, raw, map);
  }
  const std::vector<uint8_t> image = flash_image(map);
  board_host::FlashArea& area = board_.flash_area();
  std::copy_n(image.begin(), std::min(image.size(), area.size()), area.begin());
}

void Run::vcd_change(Cycles t, size_t index, int level) {
  if (timeline_) {
    timeline_->add({t, index, level});
  } else {
    vcd_->change(t, index, level);
  }
}

void Run::trace_bus(bool all) {
  if (!timeline_) {
    return;
  }
  Cycles open_from = UINT64_MAX;
  bits_.clear();
  for (const board_host::I2cTransaction& t : board_.i2c_log()) {
    if (t.end == 0) {
      open_from = std::min(open_from, t.start);  // still going, or hung for good
    } else {
      i2c_bits(t, kScl, kSda, &bits_);
    }
  }
  board_.clear_i2c_log();
  timeline_->add(bits_);
  const Cycles now = board_.now();
  timeline_->release_before(all ? UINT64_MAX
                                : std::min(open_from, now > kUartByte ? now - kUartByte : 0));
}

// After every slice, so that an interrupted run leaves whole files behind.
void Run::flush_outputs() {
  std::cout.flush();
  for (impact::files::Output* f :
       {&serial_out_file_, &serial_log_file_, &vcd_file_, &events_file_}) {
    f->flush();
  }
}

bool Run::finish() {
  done_ = true;
  if (recorder_) {
    write_report();
  }
  trace_bus(true);
  if (vcd_) {
    vcd_->finish(board_.now());
  }
  if (serial_log_) {
    serial_log_->finish();
  }
  std::cout.flush();
  bool ok = true;
  for (auto [f, option] : {std::pair{&serial_out_file_, "--serial-out"},
                           {&serial_log_file_, "--serial-log"},
                           {&vcd_file_, "--vcd"},
                           {&events_file_, "--events"},
                           {&report_file_, "--report"},
                           {&report_json_file_, "--report-json"}}) {
    if (!f->flush()) {
      fprintf(stderr, "impact-sim: %s: a write failed, the file is incomplete\n", option);
      ok = false;
    }
  }
  return ok;
}

}  // namespace

void request_stop(int signal_number) {
  g_stop = signal_number;
}

int run_simulation(const Options& options, std::string* message) {
  Run run(options);
  const int status = run.start(message);
  // A signal while the inputs were read (standard input from a terminal) is a stop as well.
  if (status >= 0 && g_stop != 0) {
    return 128 + g_stop;
  }
  return status >= 0 ? status : run.loop(message);
}

}  // namespace impact_sim
