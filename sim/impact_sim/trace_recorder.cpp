#include "trace_recorder.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace impact_sim {

namespace {

namespace config = impact::config;
using board_host::Cycles;

constexpr uint8_t kIntSource = 0x30;        // read right after each average's bursts
constexpr size_t kDataBytes = 1024;         // of the flash record
constexpr uint32_t kLastRecordPage = 1024;  // the last page a commit writes
// The magnitude is stored after the INT_SOURCE read, before any other bus traffic: it is read
// at the next transaction. On the PC build the store takes no device time, so a look this
// much later already sees it and starts the counts' polling at once; on the chip image the
// root takes up to a millisecond or so, and that look may still see the previous average.
constexpr Cycles kStoreSettle = 400;
constexpr Cycles kTickCycles = 8001;  // the device's millisecond tick: one poll per count step
// Longest run of samples between two stored averages worth keeping: a FIFO's worth and more.
constexpr size_t kMaxPopped = 64;

struct Output {
  uint32_t pin;
  const char* name;
};
constexpr Output kOutputs[] = {{8, "light_out"}, {9, "severe_out"}, {7, "led7"}, {6, "led6"}};

const config::Field& field(const char* name) {
  return *config::find_field(name);
}

}  // namespace

VariableReader shared_object_variables(const board_host::Board& board) {
  return [&board](const char* name, void* out, size_t size) {
    const void* p = board.firmware_symbol(name);
    if (p == nullptr) {
      return false;
    }
    memcpy(out, p, size);
    return true;
  };
}

TraceRecorder::TraceRecorder(board_host::Board& board, sim::Adxl345Model& adxl,
                             VariableReader variables, RunTrace* trace)
    : board_(board), adxl_(adxl), read_(std::move(variables)), trace_(*trace) {}

double TraceRecorder::now_s() const {
  return static_cast<double>(board_.now()) / board_host::kCpuHz;
}

void TraceRecorder::attach() {
  board_.attach_i2c(sim::Adxl345Model::kAddress, this);
  for (const Output& o : kOutputs) {
    trace_.lines.push_back({o.name, board_.pin_level(o.pin), {}});
  }
  adxl_.on_pop([this](Cycles sample_time) {
    if (!done_ && popped_.size() < kMaxPopped) {
      popped_.push_back(sample_time);
    }
  });
  board_.on_reset([this](board_host::ResetCause cause) {
    if (!done_) {
      on_start();
      if (board_.restarts() > 1) {
        trace_.restart_causes.push_back(restart_cause(cause));
      }
    }
  });
  board_.on_pin_edge([this](const board_host::PinEdge& e) {
    if (!done_) {
      on_edge(e);
    }
  });
  board_.on_serial_output([this](const board_host::SerialByte& b) {
    if (!done_) {
      on_text_byte(b.byte);
    }
  });
  board_.on_flash_op([this](bool erase, uint32_t offset) {
    if (!done_ && !erase && offset >= kLastRecordPage) {
      read_config();
    }
  });
}

std::string restart_cause(board_host::ResetCause cause) {
  switch (cause) {
    case board_host::ResetCause::Watchdog:
      return "watchdog time-out";
    case board_host::ResetCause::System:
      return "system reset request";
    case board_host::ResetCause::PowerOn:
      break;
  }
  return "power back after a power cut";
}

std::string start_text(board_host::ResetCause cause, bool restart) {
  if (cause == board_host::ResetCause::PowerOn) {
    return restart ? "power-on (after a power cut)" : "power-on";
  }
  return "restart: " + restart_cause(cause);
}

void TraceRecorder::on_start() {
  if (board_.restarts() > 1) {
    trace_.restarts.push_back(now_s());
    // A restart starts with the debug console off.
    trace_.debug_console.push_back({now_s(), 0});
  }
  popped_.clear();
  pending_ = false;
  counts_[0] = counts_[1] = 0;
  in_read_ = expect_pointer_ = false;
  line_.clear();
  message_for_ = -1;
  read_config();
}

void TraceRecorder::read_config() {
  const config::Map m = config_in_force(board_.flash_area().data(), kDataBytes);
  if (trace_.configs.empty() || trace_.configs.back().map != m) {
    trace_.configs.push_back({now_s(), m});
  }
}

void TraceRecorder::on_edge(const board_host::PinEdge& e) {
  // Lines falling as the supply goes are no device output.
  if (!board_.powered()) {
    return;
  }
  for (size_t i = 0; i < sizeof kOutputs / sizeof kOutputs[0]; ++i) {
    if (kOutputs[i].pin == e.pin) {
      trace_.lines[i].edges.push_back(
          {static_cast<double>(e.time) / board_host::kCpuHz, static_cast<double>(e.level)});
    }
  }
}

void TraceRecorder::on_text_byte(uint8_t b) {
  if (b != '\n') {
    // A console line is short; anything longer is no line this recorder looks for.
    if (b != '\r' && line_.size() < 80) {
      line_ += static_cast<char>(b);
    }
    return;
  }
  if (message_for_ >= 0) {
    DetectionMessage m;
    m.t = now_s();
    m.detector = message_for_;
    if (sscanf(line_.c_str(), "tr:%lf - pk:%lf - al:%lf", &m.first, &m.peak, &m.alarm) == 3) {
      trace_.messages.push_back(m);
    }
    message_for_ = -1;
  }
  // The line may end a binary frame that came before it on the same line.
  if (line_.find("Detectado impacto leve:") != std::string::npos) {
    message_for_ = kLight;
  } else if (line_.find("Detectado impacto grave:") != std::string::npos) {
    message_for_ = kSevere;
  } else if (line_.find(" - Debug ON - ") != std::string::npos ||
             line_.find(" - Debug OFF - ") != std::string::npos) {
    trace_.debug_console.push_back({now_s(), line_.find("ON") != std::string::npos ? 1.0 : 0.0});
  }
  line_.clear();
}

bool TraceRecorder::i2c_start(bool read) {
  if (pending_) {
    pending_ = false;
    sample_magnitude(pending_at_);
  }
  in_read_ = read;
  expect_pointer_ = !read;
  return adxl_.i2c_start(read);
}

bool TraceRecorder::i2c_write(uint8_t byte) {
  if (expect_pointer_) {
    pointer_ = byte;
    expect_pointer_ = false;
  }
  return adxl_.i2c_write(byte);
}

int TraceRecorder::i2c_read() {
  return adxl_.i2c_read();
}

void TraceRecorder::i2c_stop() {
  adxl_.i2c_stop();
  if (!done_ && in_read_ && pointer_ == kIntSource) {
    average_stored();
  }
  in_read_ = false;
}

void TraceRecorder::average_stored() {
  const Cycles now = board_.now();
  FifoFigures& f = trace_.fifo;
  for (Cycles t : popped_) {
    const double age = static_cast<double>(now - t) / board_host::kCpuHz;
    ++f.aged;
    f.age_sum_s += age;
    f.age_worst_s = std::max(f.age_worst_s, age);
  }
  popped_.clear();
  pending_ = true;
  pending_at_ = now_s();
  board_.schedule(now + kStoreSettle, [this] {
    float m = 0;
    if (!done_ && read_("fmedida", &m, sizeof m)) {
      start_polling(m);
    }
  });
}

void TraceRecorder::sample_magnitude(double stored_at) {
  float m = 0;
  if (!read_("fmedida", &m, sizeof m)) {
    return;
  }
  trace_.magnitude.push_back({stored_at, m});
  start_polling(m);
}

void TraceRecorder::start_polling(float magnitude) {
  if (!polling_ && worth_polling(magnitude)) {
    polling_ = true;
    poll();
  }
}

// The counts move only while a magnitude is above a threshold of an enabled detector, or
// while they fall back to 0: outside that the device has nothing to count.
bool TraceRecorder::worth_polling(float magnitude) const {
  const config::Map& m = trace_.config_at(now_s());
  const char* names[kDetectors][2] = {{"light.enabled", "light.threshold"},
                                      {"severe.enabled", "severe.threshold"}};
  for (int d = 0; d < kDetectors; ++d) {
    const float threshold = static_cast<float>(config::get_raw(field(names[d][1]), m)) / 10.0f;
    if (config::get_raw(field(names[d][0]), m) == 1 && magnitude > threshold) {
      return true;
    }
  }
  return counts_[0] != 0 || counts_[1] != 0;
}

void TraceRecorder::poll() {
  const char* names[kDetectors] = {"iretardo_impacto_leve", "iretardo_impacto_grave"};
  for (int d = 0; d < kDetectors; ++d) {
    uint16_t c = 0;
    if (read_(names[d], &c, sizeof c) && c != counts_[d]) {
      if (trace_.count[d].empty() && c != 0) {
        trace_.count[d].push_back({0, 0});
      }
      counts_[d] = c;
      trace_.count[d].push_back({now_s(), static_cast<double>(c)});
    }
  }
  float m = 0;
  if (!read_("fmedida", &m, sizeof m) || !worth_polling(m)) {
    polling_ = false;
    return;
  }
  board_.schedule(board_.now() + kTickCycles, [this] {
    if (!done_) {
      poll();
    } else {
      polling_ = false;
    }
  });
}

void TraceRecorder::finish() {
  if (done_) {
    return;
  }
  if (pending_) {
    pending_ = false;
    sample_magnitude(pending_at_);
  }
  done_ = true;
  trace_.end_s = now_s();
  const sim::Adxl345Model::Stats s = adxl_.stats();
  trace_.fifo.produced = s.samples;
  trace_.fifo.read = s.popped;
  trace_.fifo.lost = s.dropped;
  if (adxl_.measuring()) {
    trace_.sample_rate_hz = adxl_.odr_hz();
  }
}

}  // namespace impact_sim
