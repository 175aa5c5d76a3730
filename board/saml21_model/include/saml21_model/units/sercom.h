// SERCOM1 as the USART on the board's serial line and SERCOM5 as the I2C master of the
// accelerometer's bus, at register level. They drive the chip's wires and check their pads
// against PORT's multiplexing. The PC board's firmware reaches the same wires through its
// Serial and Wire services instead, so these stay idle there.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>

#include "board/chip_map.h"
#include "saml21_model/table_unit.h"
#include "saml21_model/uart_line.h"

namespace board_host {

class Gclk;
class I2cBus;
class Port;

// What both modes of a SERCOM share: the control, baud, interrupt and status registers, the
// software reset and the synchronisation of SWRST and ENABLE.
class Sercom : public TableUnit {
 public:
  int irq_line() const override { return board::chip_map::block(id_).irq; }
  bool irq_level() const override { return (intflag_ & inten_) != 0; }
  // The channel's clock may have moved: an enabled unit checks its bit rate again.
  void clock_changed() {
    if (enabled()) {
      check_rate();
    }
  }
  // PORT's multiplexing changed: an enabled unit checks the pads it uses again.
  void pins_changed() {
    if (enabled()) {
      check_pads();
    }
  }

 protected:
  Sercom(board::chip_map::Id id, const RegInfo* regs, unsigned count, Port& port, Gclk& gclk);
  ~Sercom() = default;
  bool enabled() const override { return (ctrla_ & 0x02) != 0; }
  // The shared registers to their reset values.
  void reset_shared();
  // Each mode's own registers, and its part of CTRLA and CTRLB, after the shared ones: CTRLA,
  // CTRLB, BAUD, the interrupt registers and STATUS read alike, the interrupt registers and
  // SWRST (which resets the unit and starts its synchronisation) written alike.
  virtual uint32_t mode_read(const RegInfo& r, Cycles now) = 0;
  virtual void mode_write(const RegInfo& r, uint32_t v, Cycles now) = 0;
  // The bit rate and the pads against what the line or the bus allows; false (a mistake
  // reported) when they do not.
  virtual bool check_rate() = 0;
  virtual bool check_pads() = 0;
  void update_irq();
  Port& port_;
  Gclk& gclk_;
  uint32_t ctrla_ = 0;
  uint32_t ctrlb_ = 0;
  uint32_t baud_ = 0;
  uint8_t inten_ = 0;
  uint8_t intflag_ = 0;
  uint16_t status_ = 0;
  Cycles busy_until_ = 0;  // SWRST, ENABLE (and the USART's CTRLB)

 private:
  uint32_t reg_read(const RegInfo& r) final;
  void reg_write(const RegInfo& r, uint32_t v) final;
  board::chip_map::Id id_;
};

class SercomUsart final : public Sercom, public UartReceiver, public UartTransmitter {
 public:
  SercomUsart(UartLine& line, Port& port, Gclk& gclk);
  void reset() override;
  double baud() const;
  // Whether the chip has power (a receiver without it hears nothing); unset, it has.
  void set_supply(std::function<bool()> powered) { powered_ = std::move(powered); }
  // The line's side.
  bool rx_ready() const override;
  void rx_byte(const SerialByte& s) override;
  int tx_next() override;

 private:
  uint32_t mode_read(const RegInfo& r, Cycles now) override;
  void mode_write(const RegInfo& r, uint32_t v, Cycles now) override;
  bool check_enable();
  bool check_pads() override;
  bool line_pad_ok(const char* role, const char* field, unsigned value, unsigned pad,
                   unsigned line_pad);
  bool check_rate() override;  // the baud rate
  UartLine& line_;
  std::function<bool()> powered_;
  bool buffered_ = false;  // DATA holds a byte the shift register has not taken yet
  uint8_t buffer_ = 0;
  std::deque<uint8_t> rx_;
};

class SercomI2cm final : public Sercom {
 public:
  SercomI2cm(I2cBus& bus, Port& port, Gclk& gclk);
  void reset() override;
  // SCL's rate as BAUD and the channel's clock give it (0 while disabled or unclocked).
  double scl_hz() const;

 private:
  uint32_t mode_read(const RegInfo& r, Cycles now) override;
  void mode_write(const RegInfo& r, uint32_t v, Cycles now) override;
  Cycles bit_time() const;
  double scl_period() const;  // seconds
  bool check_rate() override;
  void bus_command(unsigned cmd);
  void start_address(uint32_t addr);
  void read_byte_after(Cycles delay);
  void after(Cycles delay, std::function<void()> fn);
  void stop();
  bool check_pads() override;
  void acknowledge(bool ack);
  I2cBus& bus_;
  uint32_t addr_ = 0;
  uint8_t data_ = 0;
  Cycles sysop_until_ = 0;
  bool reading_ = false;
  bool owner_ = false;    // the master holds the bus (between START and STOP)
  bool acked_ = false;    // the address was acknowledged
  bool hung_ = false;     // the bus fault took this transaction
  bool unacked_ = false;  // a byte read whose acknowledge the master has not sent yet
  uint64_t event_ = 0;
  Cycles bus_free_ = 0;
};

}  // namespace board_host
