// The units only the chip image programs: SERCOM1 as USART, SERCOM5 as I2C master, and the
// blocks it must not touch. PORT, the clock sources (OSCCTRL, OSC32KCTRL) and PM are the model
// library's, in the chip every CPU shares; SysTick and SCB are the library's core blocks, owned
// by this CPU.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <vector>

#include "impl.h"
#include "saml21_model/i2c_bus.h"
#include "saml21_model/uart_line.h"
#include "saml21_model/units/port.h"

namespace chip_emu {

// A block the image has no business with: any access to it fails.
class Unmodelled final : public Unit {
 public:
  Unmodelled(Impl& chip, chip_map::Id id) : Unit(chip, id, nullptr, 0) {}
  void reset() override {}

 private:
  uint32_t reg_read(const RegInfo&) override { return 0; }
  void reg_write(const RegInfo&, uint32_t) override {}
};

class SercomUsart final : public Unit,
                          public board_host::UartReceiver,
                          public board_host::UartTransmitter {
 public:
  explicit SercomUsart(Impl& chip);
  void reset() override;
  int irq_line() const override { return chip_map::block(chip_map::SERCOM1).irq; }
  bool irq_level() const override { return (intflag_ & inten_) != 0; }
  double baud() const;
  void clock_changed() override;
  // PORT's multiplexing changed: the pads in use are checked again.
  void pins_changed();
  // The line's side.
  bool rx_ready() const override;
  void rx_byte(const board_host::SerialByte& s) override;
  int tx_next() override;

 private:
  uint32_t reg_read(const RegInfo& r) override;
  void reg_write(const RegInfo& r, uint32_t v) override;
  bool enabled() const override { return (ctrla_ & 0x02) != 0; }
  bool check_enable();
  bool check_pads();
  bool line_pad_ok(const char* role, const char* field, unsigned value, unsigned pad,
                   unsigned line_pad);
  bool check_baud();
  void update_irq();
  uint32_t ctrla_ = 0;
  uint32_t ctrlb_ = 0;
  uint16_t baud_ = 0;
  uint8_t inten_ = 0;
  uint8_t intflag_ = 0;
  uint16_t status_ = 0;
  Cycles busy_until_ = 0;
  bool buffered_ = false;  // DATA holds a byte the shift register has not taken yet
  uint8_t buffer_ = 0;
  std::deque<uint8_t> rx_;
};

class SercomI2cm final : public Unit {
 public:
  explicit SercomI2cm(Impl& chip);
  void reset() override;
  int irq_line() const override { return chip_map::block(chip_map::SERCOM5).irq; }
  bool irq_level() const override { return (intflag_ & inten_) != 0; }
  void clock_changed() override;
  void pins_changed();
  // SCL's rate as BAUD and the channel's clock give it (0 while disabled or unclocked).
  double scl_hz() const;

 private:
  uint32_t reg_read(const RegInfo& r) override;
  void reg_write(const RegInfo& r, uint32_t v) override;
  bool enabled() const override { return (ctrla_ & 0x02) != 0; }
  Cycles bit_time() const;
  double scl_period() const;  // seconds
  bool check_rate();
  void bus_command(unsigned cmd);
  void start_address(uint32_t addr);
  void read_byte_after(Cycles delay);
  void after(Cycles delay, std::function<void()> fn);
  void stop();
  void update_irq();
  bool check_pads();
  uint32_t ctrla_ = 0;
  uint32_t ctrlb_ = 0;
  uint32_t baud_ = 0;
  uint8_t inten_ = 0;
  uint8_t intflag_ = 0;
  uint16_t status_ = 0;
  uint32_t addr_ = 0;
  uint8_t data_ = 0;
  Cycles sysop_until_ = 0;
  Cycles busy_until_ = 0;  // SWRST, ENABLE
  bool reading_ = false;
  bool owner_ = false;    // the master holds the bus (between START and STOP)
  bool acked_ = false;    // the address was acknowledged
  bool hung_ = false;     // the bus fault took this transaction
  bool unacked_ = false;  // a byte read whose acknowledge the master has not sent yet
  void acknowledge(bool ack);
  uint64_t event_ = 0;
  Cycles bus_free_ = 0;
};

}  // namespace chip_emu
