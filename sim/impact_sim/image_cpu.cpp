/*
 * Runs the firmware image on the chip emulator, as a thin layer over chip_emu::Emulator. start()
 * builds the emulator, sets its engine, jitter and fault options, loads the image and hands the
 * emulator to the board as its CPU. The other methods query that one emulator; emu_ is null before
 * start() and after a failed load, so they test it first and then report no failure, no variable
 * and no statistics. engine_text() stands apart and needs no running emulator.
 */
#include "image_cpu.h"

#include <stdio.h>

#include <algorithm>

#include "chip_emu/chip.h"

namespace impact_sim {

bool engine_text(const std::string& image, std::string* text, std::string* error) {
  if (image.empty()) {
    *text = "the PC build of the firmware, on the simulated board";
    return true;
  }
  std::string id;
  if (!chip_emu::identify_image(image, &id, error)) {
    return false;
  }
  // Keeps the file name alone: "build/saml21/impacto.elf" becomes "impacto.elf", and a path
  // without a slash is used whole.
  const size_t slash = image.rfind('/');
  *text = "the chip image " + (slash == std::string::npos ? image : image.substr(slash + 1)) +
          " on the emulated SAML21, " + id;
  return true;
}

// Defined here because the header only forward-declares Emulator, and unique_ptr needs the
// complete type to destroy it.
ImageCpu::ImageCpu() = default;
ImageCpu::~ImageCpu() = default;

bool ImageCpu::start(board_host::Board& board, const std::string& path, const Engine& engine,
                     std::string* message) {
  emu_ = std::make_unique<chip_emu::Emulator>(board);
  emu_->set_engine(engine.name == "unicorn" ? chip_emu::Engine::kUnicorn
                                            : chip_emu::Engine::kM0plus);
  if (engine.jitter_seed != 0) {
    emu_->jitter_interrupts(engine.jitter_seed, engine.jitter_cycles);
  }
  emu_->deliver_faults(engine.fault_handler);
  std::string why;
  if (!emu_->load(path, &why)) {
    *message = "impact-sim: --image: " + why;
    // Dropping the emulator brings back the state before start(), and the board has not seen it
    // yet.
    emu_.reset();
    return false;
  }
  // The board gets a plain pointer while emu_ keeps ownership, so this object must outlive the
  // board's use of its CPU.
  board.set_cpu(emu_.get());
  return true;
}

bool ImageCpu::failed() const {
  return emu_ && emu_->failed();
}

std::string ImageCpu::failure() const {
  return emu_ ? "impact-sim: the chip image stopped: " + emu_->failure() : std::string();
}

bool ImageCpu::read_variable(const char* name, void* out, size_t size) const {
  // Address 0 stands for "no such symbol", and also covers a call before start().
  const uint32_t address = emu_ ? emu_->symbol(name) : 0;
  if (address == 0) {
    return false;
  }
  // Whole words, little-endian as the chip stores them.
  auto* bytes = static_cast<uint8_t*>(out);
  // Each byte is cut out of the aligned word that holds it, so neither the address nor the size
  // need be a multiple of 4. For address 0x20000006 the word at 0x20000004 is read and shifted
  // right by 16 bits.
  for (size_t i = 0; i < size; ++i) {
    const uint32_t a = address + static_cast<uint32_t>(i);
    bytes[i] = static_cast<uint8_t>(emu_->read_word(a & ~3u) >> (8 * (a & 3u)));
  }
  return true;
}

void ImageCpu::print_stats(std::ostream& out, double seconds) const {
  if (!emu_) {
    return;
  }
  const chip_emu::Stats s = emu_->stats();
  char line[200];
  snprintf(line, sizeof line, "stack high-water mark: %u of %u bytes\n", s.stack_bytes,
           s.stack_room);
  out << line;
  snprintf(line, sizeof line,
           "TC0 handler: %llu runs, worst %u cycles, mean %.1f cycles, worst latency %u cycles "
           "from the compare\n",
           static_cast<unsigned long long>(s.tc0_runs), s.tc0_worst_cycles, s.tc0_mean_cycles,
           s.tc0_worst_latency);
  out << line;
  std::vector<chip_emu::Stats::Handler> h = s.handlers;
  std::sort(h.begin(), h.end(), [](const auto& a, const auto& b) { return a.cycles > b.cycles; });
  for (const auto& e : h) {
    snprintf(line, sizeof line, "  %-8s %6.3f %% of the CPU (%llu runs)\n", e.name.c_str(),
             s.cpu_cycles ? 100.0 * e.cycles / s.cpu_cycles : 0.0,
             static_cast<unsigned long long>(e.runs));
    out << line;
  }
  snprintf(line, sizeof line,
           "UART bit rate as programmed: %.1f baud; I2C SCL %.0f Hz; CPU clock %u Hz\n",
           s.uart_baud, s.i2c_scl_hz, s.cpu_hz);
  out << line;
  if (seconds > 0) {
    snprintf(line, sizeof line, "CPU cycles: %llu\n",
             static_cast<unsigned long long>(s.cpu_cycles));
    // `line` still holds the cycle total here. With an instruction count it is written out and
    // replaced by the second line; without one, the write after this block prints the total
    // itself.
    if (s.instructions != 0) {  // our core counts them
      out << line;
      snprintf(line, sizeof line,
               "  %.1f %% of them leaped over in polling loops; %llu instructions\n",
               s.cpu_cycles ? 100.0 * s.leaped_cycles / s.cpu_cycles : 0.0,
               static_cast<unsigned long long>(s.instructions));
    }
    out << line;
  }
}

}  // namespace impact_sim
