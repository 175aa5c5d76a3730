/*
 * Sends one command at a time over the serial port, waits for its answer and retries after a
 * silence. Input is read only in pump(), which runs it through the parser and sorts it into
 * console text (text_) and responses (responses_), so text that comes in during an exchange is
 * kept for monitor() or take_text(). send() stamps last_sent_, from which answer timeouts and the
 * silence before a retry are counted. A stop request seen in pump() sets interrupted_, which
 * nothing clears; lost() uses it to tell a stop from a failed port.
 */
#include "link.h"

#include <thread>

namespace impact::cfg {
namespace {

std::string ms_text(Millis d) {
  return std::to_string(d.count()) + " ms";
}

}  // namespace

bool Link::send(const std::vector<uint8_t>& bytes, std::string& error) {
  const bool ok = port_.write_all(bytes.data(), bytes.size(), error);
  last_sent_ = Clock::now();
  return ok;
}

// True means either that the deadline passed or that `done` was satisfied, so callers keep a flag
// of their own to tell which. `done` is asked only after new bytes, once everything from that read
// is sorted.
bool Link::pump(Clock::time_point deadline, const std::function<bool()>& done) {
  uint8_t buf[512];
  for (;;) {
    if (opt_.stop && opt_.stop()) {
      interrupted_ = true;
      return false;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      return true;
    }
    // Short waits, so that a stop request is seen promptly.
    const auto left = std::chrono::duration_cast<Millis>(deadline - now).count() + 1;
    // `left` was rounded down and then raised by 1: with 0.4 ms to go this waits 1 ms, where 0
    // would make the loop spin.
    const long n =
        port_.read_some(buf, sizeof buf, static_cast<int>(std::min<long long>(left, 100)));
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      continue;
    }
    parser_.feed(buf, static_cast<size_t>(n));
    while (auto e = parser_.pop_event()) {
      if (e->kind == frames::StreamParser::Event::kText) {
        text_ += e->text;
      } else if (e->kind == frames::StreamParser::Event::kResponse) {
        responses_.push_back(std::move(e->response));
      }
    }
    if (done && done()) {
      return true;
    }
  }
}

// The silence counts from the last send: with the default 3300 ms, an attempt that used its 1000
// ms timeout leaves 2300 ms to wait. Responses that arrive meanwhile belong to an earlier attempt
// and are dropped. The result of pump() is not passed on, so the retry loops test interrupted_
// afterwards.
void Link::wait_quiet() {
  // Keep reading while silent ourselves, so console text is not lost meanwhile.
  pump(last_sent_ + opt_.quiet, nullptr);
  parser_.expire_partial();
  responses_.clear();
}

void Link::note_retry(int attempt, const std::string& why) {
  if (!opt_.note) {
    return;
  }
  // The part of the silence that wait_quiet() still has to wait; when it has already passed, the
  // note does not mention it.
  const auto silence = std::chrono::duration_cast<Millis>(last_sent_ + opt_.quiet - Clock::now());
  std::string text =
      "retry " + std::to_string(attempt) + " of " + std::to_string(opt_.retries) + " after " + why;
  if (silence.count() > 0) {
    text += " (first " + ms_text(silence) + " of silence, so that the device drops what it holds)";
  }
  opt_.note(text);
}

std::string Link::lost() const {
  return interrupted_ ? "interrupted" : "the port " + port_.path() + " went away";
}

bool Link::exchange(const std::vector<uint8_t>& frame, frames::Response& out, std::string& error) {
  // The key of the expected answer is taken from the request itself, which must be at least 10
  // bytes long. The position has its high byte first: 0x00, 0x02, 0x58 give 0x258.
  const uint8_t cmd = frame[5];
  const uint8_t sub = frame[6];
  const uint32_t pos =
      static_cast<uint32_t>(frame[7]) << 16 | static_cast<uint32_t>(frame[8]) << 8 | frame[9];
  std::string why;
  for (int attempt = 0; attempt <= opt_.retries; ++attempt) {
    if (attempt > 0) {
      note_retry(attempt, why);
      wait_quiet();
      if (interrupted_) {
        error = lost();
        return false;
      }
    }
    ++attempts_;
    responses_.clear();
    // Both counts are taken before sending, so a rise during this attempt ends the wait early
    // instead of using up the timeout.
    const size_t checks_before = parser_.check_failures();
    bad_seen_ = parser_.bad_frames();
    if (!send(frame, error)) {
      return false;
    }
    bool matched = false;
    auto done = [&] {
      for (auto& r : responses_) {
        if (r.command == cmd && r.subcommand == sub && r.position == pos) {
          out = r;
          matched = true;
        }
      }
      // Anything else is stale: a late answer to an earlier request.
      responses_.clear();
      return matched || parser_.check_failures() != checks_before ||
             parser_.bad_frames() != bad_seen_;
    };
    if (!pump(last_sent_ + opt_.timeout, done)) {
      error = lost();
      return false;
    }
    // A matching response wins even if a damaged frame was counted in the same read.
    if (matched) {
      return true;
    }
    if (parser_.check_failures() != checks_before) {
      why = "the device reported a CRC failure (\"fallo check:\")";
    } else if (parser_.bad_frames() != bad_seen_) {
      why = "a response with a bad CRC";
    } else {
      why = "no response within " + ms_text(opt_.timeout);
    }
  }
  error = "no working link on " + port_.path() + ": " + std::to_string(opt_.retries + 1) +
          " attempts, the last ended with " + why;
  return false;
}

int Link::toggle_debug(std::string& error) {
  static const std::vector<uint8_t> kDbg = {'@', 'D', 'B', 'G', '\r', '\n'};
  static const std::string kOn = " - Debug ON - ";
  static const std::string kOff = " - Debug OFF - ";
  for (int attempt = 0; attempt <= opt_.retries; ++attempt) {
    if (attempt > 0) {
      note_retry(attempt, "no answer to \"@DBG\"");
      wait_quiet();
      if (interrupted_) {
        error = lost();
        return -1;
      }
    }
    ++attempts_;
    // Only text from here on is searched, so an older report still held in text_ is not taken for
    // the answer.
    const size_t from = text_.size();
    if (!send(kDbg, error)) {
      return -1;
    }
    int state = -1;
    auto done = [&] {
      // The line end is part of the search, so a report received in part does not count yet. If
      // both reports are there, the earlier decides: on at 40 and off at 12 give state 0.
      const size_t on = text_.find(kOn + "\r\n", from);
      const size_t off = text_.find(kOff + "\r\n", from);
      if (on != std::string::npos) {
        state = 1;
      }
      if (off != std::string::npos && (on == std::string::npos || off < on)) {
        state = 0;
      }
      return state >= 0;
    };
    if (!pump(last_sent_ + opt_.timeout, done)) {
      error = lost();
      return -1;
    }
    if (state >= 0) {
      // "@DBG" stays in the device's buffer and any further byte toggles again.
      wait_quiet();
      return state;
    }
  }
  error = "no working link on " + port_.path() + ": " + std::to_string(opt_.retries + 1) +
          " attempts of \"@DBG\" without an answer";
  return -1;
}

bool Link::monitor(Millis duration, const std::function<bool()>& stop,
                   const std::function<void(const std::string&)>& sink, std::string& error) {
  const auto end = duration.count() < 0 ? Clock::time_point::max() : Clock::now() + duration;
  while (!(stop && stop())) {
    // Slices of at most 100 ms bring the loop back to `stop` and also hand over text left from
    // before this call.
    const auto slice = std::min(end, Clock::now() + Millis(100));
    if (!pump(slice, [&] { return !text_.empty(); })) {
      if (interrupted_) {
        break;  // a stop request ends a monitor like its time running out
      }
      error = lost();
      return false;
    }
    // Comes before the time check, so text from the last slice still reaches the sink.
    if (!text_.empty()) {
      sink(text_);
      text_.clear();
    }
    if (Clock::now() >= end) {
      break;
    }
  }
  return true;
}

// Any byte restarts the full period, even one that completes no event: with 500 ms asked for, a
// byte at 400 ms moves the end to 900 ms.
bool Link::wait_silence(Millis silence, std::string& error) {
  for (;;) {
    const auto deadline = Clock::now() + silence;
    bool heard = false;
    if (!pump(deadline, [&] {
          heard = true;
          return true;
        })) {
      error = lost();
      return false;
    }
    if (!heard) {
      return true;
    }
  }
}

std::string Link::take_text() {
  std::string t = std::move(text_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  text_.clear();
  return t;
}

}  // namespace impact::cfg
