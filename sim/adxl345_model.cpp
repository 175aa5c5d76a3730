#include "sim/adxl345_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace sim {

using namespace adxl345;

namespace {
constexpr uint8_t kMeasure = 0x08;
constexpr uint8_t kFullRes = 0x08;
constexpr uint8_t kJustify = 0x04;
constexpr uint8_t kIntInvert = 0x20;
constexpr uint8_t kTriggerInt2 = 0x20;
constexpr uint8_t kSamplesMask = 0x1F;
constexpr double kCountG = 0.0039;  // full resolution, every range
constexpr double kOffsetG = 0.0156;

// std::lround without the library call: half away from zero, exact for |x| < 2^52, which every
// count and sample time here is.
int64_t round_half_away(double x) {
  const auto i = static_cast<int64_t>(x);          // towards zero
  const double frac = x - static_cast<double>(i);  // exact
  return frac >= 0.5 ? i + 1 : frac <= -0.5 ? i - 1 : i;
}
}  // namespace

Adxl345Model::Adxl345Model(board_host::Board& board) : board_(board) {
  reset_registers();
}

Adxl345Model::~Adxl345Model() {
  if (self_) {
    *self_ = nullptr;
  }
  if (event_pending_) {
    board_.cancel(event_);
  }
  if (absent_at_set_) {
    board_.cancel(absent_event_);
  }
  if (attached_) {
    detach();
  }
}

void Adxl345Model::attach() {
  board_.attach_i2c(kAddress, this);
  attached_ = true;
  driven_ = -2;
  if (present()) {
    catch_up();
    update_int();
    plan_int1_event();
  } else {
    drive(-1);
  }
}

void Adxl345Model::detach() {
  drive(-1);
  board_.detach_i2c(kAddress);
  attached_ = false;
}

void Adxl345Model::set_acceleration(Acceleration accel) {
  accel_ = std::move(accel);
}

void Adxl345Model::set_time_origin(Cycles origin) {
  origin_ = origin;
}

void Adxl345Model::set_odr_factor(double factor) {
  catch_up();
  odr_factor_ = factor;
  update_period();
  if (clock_running_) {
    restart_grid();
  }
  plan_int1_event();
}

void Adxl345Model::power_off() {
  stop_clock();
  powered_ = false;
  reset_registers();
  drive(-1);
}

void Adxl345Model::power_on() {
  if (powered_) {
    return;
  }
  powered_ = true;
  reset_registers();
  update_int();
}

void Adxl345Model::follow_board_power() {
  if (!self_) {
    self_ = std::make_shared<Adxl345Model*>(this);
  }
  std::shared_ptr<Adxl345Model*> self = self_;
  board_.on_power_cut([self] {
    if (*self != nullptr) {
      (*self)->power_off();
    }
  });
  board_.on_reset([self](board_host::ResetCause cause) {
    if (*self != nullptr && cause == board_host::ResetCause::PowerOn) {
      (*self)->power_off();
      (*self)->power_on();
    }
  });
}

void Adxl345Model::set_absent(bool absent) {
  if (absent) {
    go_absent();
    return;
  }
  absent_ = false;
  if (powered_ && (regs_[POWER_CTL] & kMeasure) != 0 && !clock_running_) {
    start_clock();
  }
  update_int();
  plan_int1_event();
}

void Adxl345Model::set_absent_from(Cycles t) {
  if (absent_at_set_) {
    board_.cancel(absent_event_);
    absent_at_set_ = false;
  }
  if (t <= board_.now()) {
    go_absent();
    return;
  }
  absent_at_set_ = true;
  absent_event_ = board_.schedule(t, [this] {
    absent_at_set_ = false;
    go_absent();
  });
}

void Adxl345Model::go_absent() {
  stop_clock();
  absent_ = true;
  drive(-1);
}

void Adxl345Model::set_burst_fault(std::function<int(uint64_t)> fault) {
  burst_fault_ = std::move(fault);
}

void Adxl345Model::abort_bursts(int bytes, uint64_t count) {
  const uint64_t first = stats_.bursts;
  set_burst_fault(
      [bytes, first, count](uint64_t index) { return index - first < count ? bytes : -1; });
}

bool Adxl345Model::present() const {
  return powered_ && !absent_;
}

void Adxl345Model::reset_registers() {
  std::fill(std::begin(regs_), std::end(regs_), uint8_t{0});
  regs_[DEVID] = 0xE5;
  regs_[BW_RATE] = 0x0A;
  update_period();
  latest_ = Sample{};
  data_ready_ = false;
  overrun_ = false;
  triggered_ = false;
  fifo_head_ = 0;
  fifo_count_ = 0;
  pointer_ = 0;
}

double Adxl345Model::odr_hz() const {
  const int code = regs_[BW_RATE] & 0x0F;
  return 3200.0 / static_cast<double>(1u << (15 - code)) * odr_factor_;
}

void Adxl345Model::update_period() {
  period_ = static_cast<double>(board_host::kCpuHz) / odr_hz();
}

Adxl345Model::Cycles Adxl345Model::grid_time(uint64_t n) const {
  return grid_base_ + static_cast<Cycles>(round_half_away(static_cast<double>(n) * period_));
}

bool Adxl345Model::stops_when_full() const {
  return mode() == Mode::Fifo || (mode() == Mode::Trigger && triggered_);
}

uint8_t Adxl345Model::int_source() const {
  // DATA_READY, watermark and overrun run whatever INT_ENABLE says; they are levels of the
  // FIFO state (bypass: of the unread output registers), not latched events.
  return regs_[INT_SOURCE] | fifo_levels(fifo_count_, data_ready_, overrun_);
}

uint8_t Adxl345Model::fifo_levels(size_t count, bool data_ready, bool overrun) const {
  const size_t samples = regs_[FIFO_CTL] & kSamplesMask;
  uint8_t src = count >= samples ? WATERMARK : 0;
  if (mode() == Mode::Bypass) {
    src |= (data_ready ? DATA_READY : 0) | (overrun ? OVERRUN : 0);
  } else {
    src |= (count > 0 ? DATA_READY : 0) | (count == kFifoDepth ? OVERRUN : 0);
  }
  return src;
}

int16_t Adxl345Model::encode(double g, uint8_t ofs) const {
  const uint8_t fmt = regs_[DATA_FORMAT];
  const bool full = (fmt & kFullRes) != 0;
  const int range = fmt & 0x03;
  const int bits = full ? 10 + range : 10;
  const double lsb = full ? kCountG : kCountG * (1 << range);
  const double hi = (1 << (bits - 1)) - 1;
  const double lo = -(1 << (bits - 1));
  double c = (g + static_cast<int8_t>(ofs) * kOffsetG) / lsb;
  if (std::isnan(c)) {
    c = 0;
  }
  long count = static_cast<long>(round_half_away(std::clamp(c, lo, hi)));
  // At 1600 and 3200 Hz the converter has one bit less in these modes.
  if ((regs_[BW_RATE] & 0x0F) >= 0x0E && (full || range == 0)) {
    count &= ~1L;
  }
  if ((fmt & kJustify) != 0) {
    count *= 1L << (16 - bits);
  }
  return static_cast<int16_t>(count);
}

Adxl345Model::Sample Adxl345Model::take(Cycles t) const {
  const Vec3 g = accel_.at_cycles(t >= origin_ ? t - origin_ : 0);
  EncodeKey key;
  std::memcpy(&key.g[0], &g.x, sizeof(double));
  std::memcpy(&key.g[1], &g.y, sizeof(double));
  std::memcpy(&key.g[2], &g.z, sizeof(double));
  key.ofs[0] = regs_[OFSX];
  key.ofs[1] = regs_[OFSY];
  key.ofs[2] = regs_[OFSZ];
  key.format = regs_[DATA_FORMAT];
  key.rate = regs_[BW_RATE];
  key.valid = true;
  const EncodeKey& last = encode_key_;
  const bool same = last.valid && key.g[0] == last.g[0] && key.g[1] == last.g[1] &&
                    key.g[2] == last.g[2] && key.ofs[0] == last.ofs[0] &&
                    key.ofs[1] == last.ofs[1] && key.ofs[2] == last.ofs[2] &&
                    key.format == last.format && key.rate == last.rate;
  if (!same) {
    encoded_[0] = encode(g.x, key.ofs[0]);
    encoded_[1] = encode(g.y, key.ofs[1]);
    encoded_[2] = encode(g.z, key.ofs[2]);
    encode_key_ = key;
  }
  Sample s;
  s.v[0] = encoded_[0];
  s.v[1] = encoded_[1];
  s.v[2] = encoded_[2];
  s.t = t;
  return s;
}

void Adxl345Model::push(const Sample& s) {
  if (fifo_count_ == kFifoDepth) {
    ++stats_.dropped;
    if (stops_when_full()) {
      return;
    }
    fifo_head_ = (fifo_head_ + 1) % kFifoDepth;  // stream: the oldest goes
    --fifo_count_;
  }
  fifo_[(fifo_head_ + fifo_count_) % kFifoDepth] = s;
  ++fifo_count_;
  ++stats_.stored;
}

// The sample already due keeps its time; a new period applies after it.
void Adxl345Model::restart_grid() {
  grid_base_ = grid_time(next_n_);
  next_n_ = 0;
  next_at_ = grid_base_;
}

// Samples whose time is not after `now` and not taken yet.
uint64_t Adxl345Model::pending_samples(Cycles now) const {
  if (!clock_running_ || next_at_ > now) {
    return 0;
  }
  uint64_t m = static_cast<uint64_t>(static_cast<double>(now - grid_base_) / period_);
  m = std::max(m, next_n_);
  while (m > next_n_ && grid_time(m - 1) > now) {
    --m;
  }
  while (grid_time(m) <= now) {
    ++m;
  }
  return m - next_n_;
}

// Takes every sample due by now, in order, as the chip did meanwhile. None of them changes
// INT1 (the event waits for the one that does), so their order with the bus is all there is.
bool Adxl345Model::take_due(Cycles now) {
  Cycles last = 0;
  bool last_kept = false;
  Sample kept;
  while (next_at_ <= now) {
    if (mode() != Mode::Bypass && fifo_count_ == kFifoDepth && stops_when_full()) {
      // The full FIFO refuses all the rest; the output registers hold the last one.
      const uint64_t n = pending_samples(now);
      stats_.samples += n;
      stats_.dropped += n;
      next_n_ += n;
      next_at_ = grid_time(next_n_);
      last = grid_time(next_n_ - 1);
      last_kept = false;
      break;
    }
    last = next_at_;
    ++next_n_;
    next_at_ = grid_time(next_n_);
    ++stats_.samples;
    if (mode() == Mode::Bypass) {
      overrun_ = overrun_ || data_ready_;
      data_ready_ = true;
      last_kept = false;
    } else {
      kept = take(last);
      push(kept);
      last_kept = true;
    }
    update_int();
  }
  latest_ = last_kept ? kept : take(last);
  return true;
}

int Adxl345Model::int1_for(uint8_t source) const {
  const bool active = (source & regs_[INT_ENABLE] & ~regs_[INT_MAP]) != 0;
  return active != ((regs_[DATA_FORMAT] & kIntInvert) != 0) ? 1 : 0;
}

// The source bits that coming samples may still change before a bus access; INT1 cannot
// change while none of them goes to INT1. That is the usual case, so it is worth the check.
uint8_t Adxl345Model::int1_sources_to_come() const {
  // Until a read the levels only rise: towards those of a full FIFO (bypass: of unread and
  // overwritten data).
  const uint8_t current = fifo_levels(fifo_count_, data_ready_, overrun_);
  const uint8_t most = mode() == Mode::Bypass ? fifo_levels(fifo_count_, true, true)
                                              : fifo_levels(kFifoDepth, true, true);
  return most & ~current;
}

// Schedules the event for the first coming sample that changes INT1, if one would without a
// bus access. The sources are levels of the FIFO count, which only grows until a read: INT1
// can change only where the count reaches 1, the watermark or 32.
void Adxl345Model::plan_int1_event() {
  Cycles at = UINT64_MAX;
  if (clock_running_ && present()) {
    uint64_t k = 0;  // samples from next_n_ on, the one that changes INT1 included
    if (mode() == Mode::Trigger && !triggered_) {
      k = 1;  // the trigger is looked for at every sample
    } else if ((regs_[INT_ENABLE] & ~regs_[INT_MAP] & int1_sources_to_come()) != 0) {
      const int level = int1_for(int_source());
      const uint8_t base = regs_[INT_SOURCE];
      const uint64_t samples = regs_[FIFO_CTL] & kSamplesMask;
      uint64_t candidates[4] = {1, 2, 1, 1};
      if (mode() != Mode::Bypass) {
        const uint64_t c = fifo_count_;
        candidates[1] = 1 > c ? 1 - c : 1;
        candidates[2] = samples > c ? samples - c : 1;
        candidates[3] = kFifoDepth > c ? kFifoDepth - c : 1;
      }
      // INT1 is constant between candidates: the first change is the least one that differs.
      for (uint64_t n : candidates) {
        // The state after n more samples.
        const bool over = overrun_ || data_ready_ || n >= 2;
        const size_t count =
            mode() == Mode::Bypass
                ? fifo_count_
                : static_cast<size_t>(std::min<uint64_t>(kFifoDepth, fifo_count_ + n));
        const uint8_t src = base | fifo_levels(count, true, over);
        if (int1_for(src) != level && (k == 0 || n < k)) {
          k = n;
        }
      }
    }
    if (k > 0) {
      at = grid_time(next_n_ + k - 1);
    }
  }
  if (event_pending_ && event_at_ == at) {
    return;
  }
  if (event_pending_) {
    board_.cancel(event_);
    event_pending_ = false;
  }
  if (at != UINT64_MAX) {
    event_pending_ = true;
    event_at_ = at;
    event_ = board_.schedule(at, [this] {
      event_pending_ = false;
      catch_up();
      plan_int1_event();
    });
  }
}

void Adxl345Model::start_clock() {
  clock_running_ = true;
  next_n_ = 0;
  grid_base_ = board_.now() + kTurnOn + static_cast<Cycles>(std::llround(period_));
  next_at_ = grid_base_;
  plan_int1_event();
}

void Adxl345Model::stop_clock() {
  catch_up();
  if (event_pending_) {
    board_.cancel(event_);
    event_pending_ = false;
  }
  clock_running_ = false;
}

void Adxl345Model::update_int() {
  if (!present()) {
    return;
  }
  const uint8_t map = regs_[INT_MAP];
  if (mode() == Mode::Trigger && !triggered_) {
    const uint8_t enabled = int_source() & regs_[INT_ENABLE];
    const bool line =
        (regs_[FIFO_CTL] & kTriggerInt2) != 0 ? (enabled & map) != 0 : (enabled & ~map) != 0;
    if (line) {
      // Keep the last `samples` entries, then behave as FIFO mode.
      triggered_ = true;
      const size_t keep = regs_[FIFO_CTL] & kSamplesMask;
      while (fifo_count_ > keep) {
        fifo_head_ = (fifo_head_ + 1) % kFifoDepth;
        --fifo_count_;
      }
    }
  }
  const bool active = (int_source() & regs_[INT_ENABLE] & ~map) != 0;
  int1_level_ = active != ((regs_[DATA_FORMAT] & kIntInvert) != 0) ? 1 : 0;
  drive(int1_level_);
}

void Adxl345Model::drive(int level) {
  if (!attached_ || level == driven_) {
    return;
  }
  driven_ = level;
  board_.drive_pin(kInt1Pin, level);
  if (on_int1_) {
    on_int1_(level);
  }
}

void Adxl345Model::write_register(uint8_t reg, uint8_t value) {
  switch (reg) {
    case BW_RATE: {
      const uint8_t old = regs_[BW_RATE];
      regs_[BW_RATE] = value & 0x1F;
      update_period();
      if (((old ^ value) & 0x0F) != 0 && clock_running_) {
        restart_grid();
      }
      break;
    }
    case POWER_CTL:
      regs_[POWER_CTL] = value & 0x3F;
      if ((value & kMeasure) != 0 && !clock_running_) {
        start_clock();
      } else if ((value & kMeasure) == 0 && clock_running_) {
        stop_clock();  // standby keeps the FIFO
      }
      break;
    case DATA_FORMAT:
      regs_[DATA_FORMAT] = value & 0xEF;
      break;
    case FIFO_CTL:
      regs_[FIFO_CTL] = value;
      if (mode() == Mode::Bypass) {
        fifo_head_ = 0;
        fifo_count_ = 0;
        triggered_ = false;
      }
      break;
    default:
      if ((reg >= THRESH_TAP && reg <= TAP_AXES) || reg == INT_ENABLE || reg == INT_MAP) {
        regs_[reg] = value;
      }
      break;  // read-only and reserved registers ignore writes
  }
  update_int();
}

// The observers take the samples already due first: that changes nothing anyone could see.
size_t Adxl345Model::fifo_entries() const {
  const_cast<Adxl345Model*>(this)->catch_up();
  return fifo_count_;
}

uint8_t Adxl345Model::peek(uint8_t reg) const {
  const_cast<Adxl345Model*>(this)->catch_up();
  if (reg >= DATAX0 && reg <= DATAZ1) {
    const Sample& s = mode() != Mode::Bypass && fifo_count_ > 0 ? fifo_[fifo_head_] : latest_;
    const unsigned i = reg - DATAX0;
    const auto v = static_cast<uint16_t>(s.v[i / 2]);
    return static_cast<uint8_t>(i % 2 != 0 ? v >> 8 : v);
  }
  switch (reg) {
    case INT_SOURCE:
      return int_source();
    case FIFO_STATUS:
      return static_cast<uint8_t>((mode() == Mode::Trigger && triggered_ ? 0x80 : 0) | fifo_count_);
    default:
      return reg < sizeof regs_ ? regs_[reg] : 0;
  }
}

uint8_t Adxl345Model::read_register(uint8_t reg) {
  if (reg >= DATAX0 && reg <= DATAZ1 && !data_latched_) {
    // One sample for the whole burst: the rest of it is lost if the read stops early.
    data_latched_ = true;
    pop_pending_ = mode() != Mode::Bypass && fifo_count_ > 0;
    burst_ = pop_pending_ ? fifo_[fifo_head_] : latest_;
  }
  if (reg >= DATAX0 && reg <= DATAZ1) {
    const unsigned i = reg - DATAX0;
    const auto v = static_cast<uint16_t>(burst_.v[i / 2]);
    return static_cast<uint8_t>(i % 2 != 0 ? v >> 8 : v);
  }
  // INT_SOURCE would clear the latched event bits here; none of those sources is modelled.
  return peek(reg);
}

bool Adxl345Model::finish_data_read() {
  if (!data_latched_) {
    return false;
  }
  data_latched_ = false;
  if (pop_pending_) {
    pop_pending_ = false;
    const Cycles t = fifo_[fifo_head_].t;
    fifo_head_ = (fifo_head_ + 1) % kFifoDepth;
    --fifo_count_;
    ++stats_.popped;
    if (on_pop_) {
      on_pop_(t);
    }
  } else if (mode() == Mode::Bypass) {
    // A sample that landed during the read is still unread.
    data_ready_ = latest_.t != burst_.t;
    overrun_ = false;
  }
  update_int();
  return true;
}

Adxl345Model::Stats Adxl345Model::stats() const {
  const_cast<Adxl345Model*>(this)->catch_up();
  return stats_;
}

bool Adxl345Model::i2c_start(bool read) {
  if (!present()) {
    return false;
  }
  const bool took = catch_up();
  holding_sda_ = false;
  in_tx_ = true;
  in_read_ = read;
  expect_pointer_ = !read;
  data_latched_ = false;
  pop_pending_ = false;
  burst_limit_ = -1;
  burst_bytes_ = 0;
  if (read && pointer_ >= DATAX0 && pointer_ <= DATAZ1) {
    const uint64_t index = stats_.bursts++;
    if (burst_fault_) {
      burst_limit_ = burst_fault_(index);
    }
  }
  if (took) {
    plan_int1_event();
  }
  return true;
}

bool Adxl345Model::i2c_write(uint8_t byte) {
  if (!present() || in_read_) {
    return false;
  }
  if (expect_pointer_) {
    pointer_ = byte;
    expect_pointer_ = false;
    return true;
  }
  catch_up();
  write_register(pointer_++, byte);
  plan_int1_event();
  return true;
}

uint8_t Adxl345Model::next_byte() const {
  const uint8_t reg = pointer_;
  if (reg >= DATAX0 && reg <= DATAZ1 && data_latched_) {
    const unsigned i = reg - DATAX0;
    const auto v = static_cast<uint16_t>(burst_.v[i / 2]);
    return static_cast<uint8_t>(i % 2 != 0 ? v >> 8 : v);
  }
  return peek(reg);
}

void Adxl345Model::i2c_ack(bool ack) {
  holding_sda_ = false;
  if (!present() || !in_read_ || !ack) {
    return;
  }
  if (catch_up()) {
    plan_int1_event();
  }
  holding_sda_ = (next_byte() & 0x80u) == 0;
}

int Adxl345Model::i2c_read() {
  holding_sda_ = false;
  if (!present() || !in_read_) {
    return -1;
  }
  if (burst_limit_ >= 0 && burst_bytes_ >= burst_limit_) {
    return -1;
  }
  ++burst_bytes_;
  const uint8_t reg = pointer_++;
  // The rest of a latched burst comes from its snapshot: samples due meanwhile can wait for the
  // byte that pops the entry (or the stop), which takes them all the same.
  const bool from_snapshot = data_latched_ && reg >= DATAX0 && reg < DATAZ1;
  bool changed = !from_snapshot && catch_up();
  const uint8_t value = read_register(reg);
  if (reg == DATAZ1) {
    finish_data_read();  // the pointer leaving 0x37 ends the data read
    changed = true;
  }
  if (changed) {
    plan_int1_event();
  }
  return value;
}

void Adxl345Model::i2c_stop() {
  if (present()) {
    const bool took = catch_up();
    if (finish_data_read() || took) {
      plan_int1_event();
    }
  }
  data_latched_ = false;
  pop_pending_ = false;
  in_tx_ = false;
  in_read_ = false;
  expect_pointer_ = false;
  holding_sda_ = false;  // the bus has taken note: it stays held
}

}  // namespace sim
