/*
 * Writes level changes of named lines as VCD text. The constructor emits the header and the levels
 * at time 0, change() adds a line for each real change, and finish() marks the end time and
 * flushes. Both go through stamp(), which writes a time mark only when the microsecond differs
 * from the last one.
 */
#include "vcd_writer.h"

namespace impact_sim {

namespace {

// Printable identifier codes from '!' on; enough for the handful of lines traced.
char code(size_t index) {
  return static_cast<char>('!' + index);
}

}  // namespace

VcdWriter::VcdWriter(std::ostream& out, const std::vector<std::string>& names,
                     const std::vector<int>& initial_levels)
    : out_(out), levels_(initial_levels) {
  // Wires without a given initial level start at 0 and surplus levels are cut off, so each level
  // has a declared wire.
  levels_.resize(names.size(), 0);
  out_ << "$date impact-sim $end\n"
       << "$version impact-sim $end\n"
       << "$timescale 1 us $end\n"
       << "$scope module board $end\n";
  for (size_t i = 0; i < names.size(); ++i) {
    out_ << "$var wire 1 " << code(i) << ' ' << names[i] << " $end\n";
  }
  out_ << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (size_t i = 0; i < levels_.size(); ++i) {
    out_ << (levels_[i] ? '1' : '0') << code(i) << '\n';
  }
  out_ << "$end\n";
}

void VcdWriter::stamp(uint64_t micros) {
  if (micros != last_stamp_) {
    out_ << '#' << micros << '\n';
    last_stamp_ = micros;
  }
}

void VcdWriter::change(Cycles t, size_t index, int level) {
  if (index >= levels_.size()) {
    return;
  }
  level = level ? 1 : 0;
  if (levels_[index] == level) {
    return;
  }
  levels_[index] = level;
  const uint64_t micros = t / kCyclesPerUs;
  // A late caller must not move the trace backwards in time.
  stamp(micros > last_stamp_ ? micros : last_stamp_);
  out_ << level << code(index) << '\n';
}

void VcdWriter::finish(Cycles t) {
  const uint64_t micros = t / kCyclesPerUs;
  if (micros > last_stamp_) {
    stamp(micros);
  }
  out_.flush();
}

}  // namespace impact_sim
