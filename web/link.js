// The page's side of the serial line: two transports (Web Serial, and the WebSocket bridge of
// impact-cfg serve) under one link that behaves as impact-cfg's: one request at a time, a
// response matched by command, subcommand and position, retries after a time-out, a damaged
// response or a "fallo check:" line, each retry preceded by the silence after which the device
// drops what it holds.
"use strict";

const BAUD = 38400;
const LINK_TIMEOUT_MS = 1000; // per attempt, from the last byte sent
const LINK_RETRIES = 2; // attempts after the first
const LINK_QUIET_MS = 3300; // the device drops its buffer after 3000 ms without a byte
const DBG = [0x40, 0x44, 0x42, 0x47, 0x0d, 0x0a]; // "@DBG\r\n"

class LinkLost extends Error {}

// Web Serial: the port the user picked in the browser's chooser.
class SerialTransport {
  constructor(port) {
    this.port = port;
    this.onData = () => {};
    this.onClose = () => {};
    this.closed = false;
  }
  get name() {
    const info = this.port.getInfo ? this.port.getInfo() : {};
    return info.usbVendorId !== undefined
      ? "USB " + info.usbVendorId.toString(16).padStart(4, "0") + ":" +
          (info.usbProductId || 0).toString(16).padStart(4, "0")
      : "serial port";
  }
  async open() {
    await this.port.open({ baudRate: BAUD, dataBits: 8, parity: "none", stopBits: 1,
      flowControl: "none" });
    this.writer = this.port.writable.getWriter();
    this.reading = this.readLoop();
  }
  async readLoop() {
    let why = "the port went away";
    try {
      this.reader = this.port.readable.getReader();
      for (;;) {
        const { value, done } = await this.reader.read();
        if (done) break;
        if (value && value.length) this.onData(Array.from(value));
      }
    } catch (e) {
      why = "the port went away (" + e.message + ")";
    }
    if (!this.closed) {
      this.closed = true;
      this.onClose(why);
    }
  }
  async write(bytes) {
    await this.writer.write(new Uint8Array(bytes));
  }
  async close() {
    this.closed = true;
    try {
      if (this.reader) await this.reader.cancel();
      if (this.writer) this.writer.releaseLock();
      await this.port.close();
    } catch (e) {
      // already gone
    }
  }
}

// impact-cfg serve: the serial bytes in binary messages, the bridge's own word in JSON text.
class BridgeTransport {
  constructor(url) {
    this.url = url;
    this.onData = () => {};
    this.onClose = () => {};
    this.closed = false;
    this.error = "";
  }
  get name() {
    return this.portName || "impact-cfg serve";
  }
  open() {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(this.url);
      ws.binaryType = "arraybuffer";
      this.ws = ws;
      let opened = false;
      ws.onmessage = (m) => {
        if (typeof m.data !== "string") {
          this.onData(Array.from(new Uint8Array(m.data)));
          return;
        }
        const word = JSON.parse(m.data);
        if (word.error) this.error = word.error;
        if (word.open && !opened) {
          opened = true;
          this.portName = word.port;
          resolve();
        }
      };
      ws.onclose = () => {
        const why = this.error || "the connection to impact-cfg serve closed";
        if (!opened) {
          reject(new Error(why));
        } else if (!this.closed) {
          this.closed = true;
          this.onClose(why);
        }
      };
    });
  }
  async write(bytes) {
    if (this.ws.readyState !== WebSocket.OPEN) throw new LinkLost(this.error || "the bridge closed");
    this.ws.send(new Uint8Array(bytes));
  }
  async close() {
    this.closed = true;
    this.ws.close();
  }
}

const plural = (n, word) => n + " " + word + (n === 1 ? "" : "s");
const hexAddr = (a) => "0x" + a.toString(16).toUpperCase().padStart(3, "0");

class Link {
  constructor(P, transport, options = {}) {
    this.P = P;
    this.t = transport;
    this.timeout = options.timeout || LINK_TIMEOUT_MS;
    this.retries = options.retries !== undefined ? options.retries : LINK_RETRIES;
    this.quiet = options.quiet || LINK_QUIET_MS;
    this.note = options.note || (() => {});
    this.onText = options.onText || (() => {});
    this.parser = new P.StreamParser();
    this.text = ""; // console text since the current operation began
    this.responses = [];
    this.lastSent = 0;
    this.lastHeard = 0;
    this.waiter = null;
    this.lost = null;
    this.queue = Promise.resolve();
    transport.onData = (bytes) => this.received(bytes);
    transport.onClose = (why) => {
      this.lost = why;
      this.wake();
    };
  }
  received(bytes) {
    this.lastHeard = Date.now();
    this.parser.feed(bytes);
    for (let e; (e = this.parser.popEvent()); ) {
      if (e.kind === "text") {
        this.text += e.text;
        this.onText(e.text);
      } else if (e.kind === "response") {
        this.responses.push(e.response);
      }
    }
    this.wake();
  }
  wake() {
    if (this.waiter) this.waiter();
  }
  // Waits until `done()` holds or `until` (a time) passes; false on time-out.
  waitFor(done, until) {
    return new Promise((resolve, reject) => {
      const check = () => {
        if (this.lost) {
          finish();
          reject(new LinkLost(this.lost));
        } else if (done && done()) {
          finish();
          resolve(true);
        } else if (Date.now() >= until) {
          finish();
          resolve(false);
        }
      };
      const timer = setInterval(check, 20);
      const finish = () => {
        clearInterval(timer);
        this.waiter = null;
      };
      this.waiter = check;
      check();
    });
  }
  async send(bytes) {
    if (this.lost) throw new LinkLost(this.lost);
    try {
      await this.t.write(bytes);
    } catch (e) {
      throw new LinkLost(this.lost || e.message);
    }
    this.lastSent = Date.now();
  }
  async waitQuiet() {
    await this.waitFor(null, this.lastSent + this.quiet);
    this.parser.expirePartial();
    this.responses = [];
  }
  noteRetry(attempt, why) {
    const silence = this.lastSent + this.quiet - Date.now();
    let text = "retry " + attempt + " of " + this.retries + " after " + why;
    if (silence > 0) {
      text += " (first " + silence + " ms of silence, so that the device drops what it holds)";
    }
    this.note(text);
  }
  // One operation at a time on the line, in the order asked.
  serial(work) {
    const run = this.queue.then(work, work);
    this.queue = run.catch(() => {});
    return run;
  }

  exchange(frame) {
    return this.serial(() => this.exchangeNow(frame));
  }
  async exchangeNow(frame) {
    const [cmd, sub] = [frame[5], frame[6]];
    const pos = (frame[7] << 16) | (frame[8] << 8) | frame[9];
    let why = "";
    for (let attempt = 0; attempt <= this.retries; ++attempt) {
      if (attempt > 0) {
        this.noteRetry(attempt, why);
        await this.waitQuiet();
      }
      this.responses = [];
      const checks = this.parser.checkFailures;
      const bad = this.parser.badFrames;
      await this.send(frame);
      let matched = null;
      const done = () => {
        for (const r of this.responses) {
          if (r.command === cmd && r.subcommand === sub && r.position === pos) matched = r;
        }
        this.responses = []; // anything else is a late answer to an earlier request
        return matched || this.parser.checkFailures !== checks || this.parser.badFrames !== bad;
      };
      await this.waitFor(done, this.lastSent + this.timeout);
      if (matched) return matched;
      if (this.parser.checkFailures !== checks) {
        why = 'the device reported a CRC failure ("fallo check:")';
      } else if (this.parser.badFrames !== bad) {
        why = "a response with a bad CRC";
      } else {
        why = "no response within " + this.timeout + " ms";
      }
    }
    throw new Error("no working link on " + this.t.name + ": " + (this.retries + 1) +
      " attempts, the last ended with " + why);
  }

  // "@DBG" toggles the debug console; the reply tells the new state (true on).
  toggleDebug() {
    return this.serial(async () => {
      for (let attempt = 0; attempt <= this.retries; ++attempt) {
        if (attempt > 0) {
          this.noteRetry(attempt, 'no answer to "@DBG"');
          await this.waitQuiet();
        }
        this.text = "";
        await this.send(DBG);
        let state = null;
        const done = () => {
          const on = this.text.indexOf(" - Debug ON - \r\n");
          const off = this.text.indexOf(" - Debug OFF - \r\n");
          if (on >= 0) state = true;
          if (off >= 0 && (on < 0 || off < on)) state = false;
          return state !== null;
        };
        await this.waitFor(done, this.lastSent + this.timeout);
        if (state !== null) {
          // "@DBG" stays in the device's buffer, where any further byte would toggle again.
          await this.waitQuiet();
          return state;
        }
      }
      throw new Error("no working link on " + this.t.name + ": " + (this.retries + 1) +
        ' attempts of "@DBG" without an answer');
    });
  }

  // Keeps reading until nothing has arrived for `silence` ms (console text is kept).
  waitSilence(silence) {
    const start = Date.now();
    return this.waitFor(() => Date.now() - Math.max(start, this.lastHeard) >= silence, Infinity);
  }

  close() {
    return this.t.close();
  }
}

// Memory and test operations of the device, split into requests that fit its frames.
class Device {
  constructor(P, link) {
    this.P = P;
    this.link = link;
    this.map = new Array(P.T.mapSize).fill(0); // the map as the device holds it ...
    this.known = new Array(P.T.mapSize).fill(false); // ... where this says so
  }
  learn(addr, bytes) {
    for (let i = 0; i < bytes.length && addr + i < this.map.length; ++i) {
      this.map[addr + i] = bytes[i];
      this.known[addr + i] = true;
    }
  }
  async one(frame, what) {
    const r = await this.link.exchange(frame);
    if (r.result !== 1) throw new Error("the device refused " + what + " (Resultado 0)");
    return r;
  }
  async read(addr, len, progress) {
    const out = [];
    while (out.length < len) {
      const n = Math.min(len - out.length, this.P.T.maxReadCount);
      const at = addr + out.length;
      const r = await this.one(this.P.readRequest(0, at, n),
        "the read of " + plural(n, "byte") + " at " + hexAddr(at));
      if (r.data.length !== n) {
        throw new Error("the device answered the read at " + hexAddr(at) + " with " +
          plural(r.data.length, "byte") + " instead of " + n);
      }
      out.push(...r.data);
      this.learn(at, r.data);
      if (progress) progress(out.length, len);
    }
    return out;
  }
  // Writes in requests of at most one frame, counting in `written` what the device confirmed.
  // A request that leaves a value in the map which the device's reload replaces makes it save
  // once more after its answer, deaf while it lasts: the next request waits for that save.
  async write(addr, data, progress, written = { bytes: 0 }) {
    const P = this.P;
    const checkedEnd = P.findField("tilt.axis").address;
    let done = 0;
    while (done < data.length) {
      const n = Math.min(data.length - done, P.T.maxWriteCount);
      const at = addr + done;
      const chunk = data.slice(done, done + n);
      let savesAgain = false;
      if (at < checkedEnd) {
        if (this.known.slice(0, checkedEnd).includes(false)) await this.read(0, P.T.mapSize);
        const after = this.map.slice();
        chunk.forEach((b, i) => at + i < after.length && (after[at + i] = b));
        savesAgain = P.loadReplacesAny(after);
      }
      try {
        await this.one(P.writeRequest(0, at, chunk),
          "the write of " + plural(n, "byte") + " at " + hexAddr(at));
      } catch (e) {
        this.known.fill(false); // the device may hold the write or not
        throw e;
      }
      this.learn(at, chunk);
      if (savesAgain) {
        await this.link.waitSilence(P.T.saveMilliseconds);
        for (const f of P.fields) {
          if (f.checked) P.setRaw(f, P.loadedRaw(f, P.getRaw(f, this.map)), this.map);
          else for (let b = 0; b < f.width; ++b) this.known[f.address + b] = false;
        }
      }
      done += n;
      written.bytes += n;
      if (progress) progress(done, data.length);
    }
  }
  test(action, value) {
    return this.one(this.P.testRequest(action, value),
      "test action " + action + " with value " + value);
  }
}

if (typeof module !== "undefined") module.exports = { Link, Device, LinkLost, plural, hexAddr };
