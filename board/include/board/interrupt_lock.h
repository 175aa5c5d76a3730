// Holds off every interrupt for its lifetime; the one primitive for indivisible steps.
#pragma once

class InterruptLock {
 public:
  InterruptLock();
  ~InterruptLock();
  InterruptLock(const InterruptLock&) = delete;
  InterruptLock& operator=(const InterruptLock&) = delete;

 private:
  unsigned saved_;
};
