// The device's frames and configuration rules for the page, over the table that
// impact-web-table generates from tools/frames: the same field names, units, ranges and
// substitutes as impact-cfg, and the same messages. tests/web runs one set of vectors through
// this file and through the C++ library and requires identical output.
// Bytes are arrays of numbers 0..255; console text is kept as a string of char codes 0..255.
"use strict";

function makeProtocol(T) {
  const REQUEST_HEADER = [0x40, 0x49, 0x4d, 0x50]; // "@IMP"
  const RESPONSE_HEADER = [0x23, 0x49, 0x4d, 0x50]; // "#IMP"
  const CMD = { read: 0, write: 1, test: 3 };

  const CRC_TABLE = (() => {
    const t = new Array(256);
    for (let i = 0; i < 256; ++i) {
      let c = i;
      for (let b = 0; b < 8; ++b) c = c & 1 ? (c >>> 1) ^ 0xa001 : c >>> 1;
      t[i] = c;
    }
    return t;
  })();

  // CRC-16/MODBUS: reflected polynomial 0xA001, initial 0xFFFF, no final XOR.
  function crc16(bytes, n = bytes.length) {
    let crc = 0xffff;
    for (let i = 0; i < n; ++i) crc = (crc >>> 8) ^ CRC_TABLE[(crc ^ bytes[i]) & 0xff];
    return crc;
  }

  function withCrc(frame) {
    const crc = crc16(frame);
    return frame.concat([crc >> 8, crc & 0xff]);
  }

  function request(command, subcommand, position, ndatos, data) {
    return withCrc(
      REQUEST_HEADER.concat(
        [(T.overhead + data.length) & 0xff, command, subcommand],
        [(position >>> 16) & 0xff, (position >>> 8) & 0xff, position & 0xff, ndatos],
        data,
      ),
    );
  }
  const readRequest = (sub, pos, count) => request(CMD.read, sub, pos, count, []);
  const writeRequest = (sub, pos, data) => request(CMD.write, sub, pos, data.length & 0xff, data);
  const testRequest = (action, value) => request(CMD.test, action, 0, 1, [value]);

  function startsWith(b, at, header, n = 4) {
    for (let i = 0; i < n; ++i) if (b[at + i] !== header[i]) return false;
    return true;
  }

  // One complete response frame, or null when header, length or CRC is wrong.
  function parseResponse(f) {
    const n = f.length;
    if (n < T.overhead || n > T.maxResponse || !startsWith(f, 0, RESPONSE_HEADER) || f[4] !== n) {
      return null;
    }
    if (crc16(f, n - 2) !== ((f[n - 2] << 8) | f[n - 1])) return null;
    return {
      command: f[5],
      subcommand: f[6],
      position: (f[7] << 16) | (f[8] << 8) | f[9],
      result: f[10],
      data: f.slice(11, n - 2),
    };
  }

  // Splits the device's byte stream into response frames and console text, exactly as
  // frames::StreamParser does: text is never taken for a frame, a frame with a bad CRC is
  // dropped (resuming at a "#IMP" inside the span it claimed), text goes out at once.
  class StreamParser {
    constructor() {
      this.buf = [];
      this.events = [];
      this.line = "";
      this.checkFailures = 0;
      this.badFrames = 0;
    }
    feed(bytes) {
      for (const b of bytes) this.buf.push(b);
      this.parse();
    }
    findHeader(from, to) {
      for (let k = from; k < to && k + 4 <= this.buf.length; ++k) {
        if (startsWith(this.buf, k, RESPONSE_HEADER)) return k;
      }
      return to;
    }
    parse() {
      const b = this.buf;
      while (b.length > 0) {
        let lead = b.indexOf(0x23);
        if (lead < 0) lead = b.length;
        if (lead > 0) {
          this.emitText(b.splice(0, lead));
          continue;
        }
        if (!startsWith(b, 0, RESPONSE_HEADER, Math.min(b.length, 4))) {
          this.emitText(b.splice(0, 1));
          continue;
        }
        if (b.length < 5) return;
        const len = b[4];
        if (len < T.overhead || len > T.maxResponse) {
          this.emitText(b.splice(0, 1));
          continue;
        }
        if (b.length < len) return;
        const r = parseResponse(b.slice(0, len));
        if (r) {
          b.splice(0, len);
          this.events.push({ kind: "response", response: r });
          continue;
        }
        this.emitBad(b.splice(0, this.findHeader(1, len)));
      }
    }
    // The line is silent: an incomplete frame will not be completed.
    expirePartial() {
      let any = false;
      while (this.buf.length > 0) {
        if (this.buf.length < 5) {
          this.emitText(this.buf.splice(0, this.buf.length));
          break;
        }
        this.emitBad(this.buf.splice(0, this.findHeader(1, this.buf.length)));
        any = true;
        this.parse();
      }
      return any;
    }
    emitText(bytes) {
      const last = this.events[this.events.length - 1];
      const text = String.fromCharCode.apply(null, bytes);
      if (last && last.kind === "text") last.text += text;
      else this.events.push({ kind: "text", text });
      for (const c of bytes) {
        if (c === 0x0a) {
          if (this.line.includes("fallo check:")) ++this.checkFailures;
          this.line = "";
        } else if (this.line.length < 256) {
          this.line += String.fromCharCode(c);
        }
      }
    }
    emitBad(raw) {
      this.events.push({ kind: "bad", raw });
      ++this.badFrames;
    }
    popEvent() {
      return this.events.shift() || null;
    }
    get pending() {
      return this.buf.length;
    }
  }

  // ---- the configuration map ----

  const AXIS_NAMES = ["x", "y", "z", "modulus"];
  const SAMPLES_BY_CODE = [5, 10, 15];
  const fields = T.fields;

  const findField = (name) => fields.find((f) => f.name === name) || null;
  const getRaw = (f, m) => (f.width === 2 ? (m[f.address] << 8) | m[f.address + 1] : m[f.address]);
  function setRaw(f, raw, m) {
    if (f.width === 2) {
      m[f.address] = (raw >> 8) & 0xff;
      m[f.address + 1] = raw & 0xff;
    } else {
      m[f.address] = raw & 0xff;
    }
  }
  const validOnLoad = (f, raw) => !f.checked || (raw >= f.min && raw <= f.max && raw !== f.excluded);
  const loadedRaw = (f, raw) => (validOnLoad(f, raw) ? raw : f.substitute);
  // Whether the device's load after a write of `m` replaces a field, and so saves again.
  const loadReplacesAny = (m) => fields.some((f) => !validOnLoad(f, getRaw(f, m)));
  const tenths = (raw) => Math.floor(raw / 10) + "." + (raw % 10);

  // As the user reads it: "10", "modulus", "4.5 g", "100 ms", "invalid code 3".
  function formatValue(f, raw) {
    switch (f.kind) {
      case "samples":
        return raw <= 2 ? String(SAMPLES_BY_CODE[raw]) : "invalid code " + raw;
      case "axis":
        return raw <= 3 ? AXIS_NAMES[raw] : "invalid code " + raw;
      case "tenths":
        return tenths(raw) + " g";
    }
    return String(raw) + (f.unit ? " " + f.unit : "");
  }

  const isDigits = (s) => /^[0-9]*$/.test(s);
  function isDecimal(s) {
    const dot = s.indexOf(".");
    const whole = dot < 0 ? s : s.slice(0, dot);
    const frac = dot < 0 ? "" : s.slice(dot + 1);
    return whole !== "" && !(dot >= 0 && frac === "") && isDigits(whole) && isDigits(frac);
  }
  const trimBlanks = (s) => s.replace(/^[ \t]+/, "").replace(/[ \t]+$/, "");
  const lowerAscii = (s) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());

  // Durations as both PC programs read them, in nanoseconds (BigInt): null when refused.
  const DURATION_UNITS = [
    ["min", 60000000000n],
    ["ms", 1000000n],
    ["us", 1000n],
    ["h", 3600000000000n],
    ["s", 1000000000n],
  ];
  function parseDurationNs(text) {
    const t = text.replace(/^[ \t]+/, "").replace(/[ \t\r]+$/, "");
    if (t === "" || t[0] === "-") return null;
    const folded = lowerAscii(t); // units in any case
    let scale = 0n;
    let number = t;
    for (const [name, ns] of DURATION_UNITS) {
      if (folded.endsWith(name)) {
        number = t.slice(0, t.length - name.length);
        scale = ns;
        break;
      }
    }
    if (scale === 0n) return null;
    const dot = number.indexOf(".");
    const whole = dot < 0 ? number : number.slice(0, dot);
    const frac = dot < 0 ? "" : number.slice(dot + 1);
    if ((whole === "" && frac === "") || !isDigits(whole) || !isDigits(frac)) return null;
    const limit = BigInt(T.maxDurationHours) * 3600000000000n;
    let ns = 0n;
    for (const c of whole) {
      ns = ns * 10n + BigInt(c.charCodeAt(0) - 48);
      if (ns > limit) return null;
    }
    ns *= scale;
    let f = 0n;
    let tens = 1n;
    for (let i = 0; i < frac.length && i < 20; ++i) {
      f = f * 10n + BigInt(frac.charCodeAt(i) - 48);
      tens *= 10n;
    }
    ns += (f * scale + tens / 2n) / tens;
    return ns > limit ? null : ns;
  }

  const timeUnitNs = (unit) => (unit === "ms" ? 1000000n : unit === "s" ? 1000000000n : 0n);

  // Spellings of metres per second squared, compared in lower case; 1 g in m/s².
  const METRES_PER_SECOND_SQUARED = ["m/s2", "m/s^2", "m/s\u00b2"];
  const STANDARD_GRAVITY = 9.80665;
  const isWord = (s) => /^[A-Za-z]+$/.test(s);

  // A user's value for field `f` as impact-cfg set reads it: {raw} (with a `note` when a value
  // in m/s² was taken to the nearest step) or {error} with the same message; everything the
  // device would replace is refused.
  function parseValue(f, text) {
    const t = trimBlanks(text);
    const given = text;
    const takes = " (" + f.name + " takes " + f.allowed + ")";
    if (f.kind === "axis" || f.kind === "flag") {
      const w = lowerAscii(t);
      let r = -1;
      if (f.kind === "axis") r = AXIS_NAMES.indexOf(w);
      else if (["1", "on", "yes", "true"].includes(w)) r = 1;
      else if (["0", "off", "no", "false"].includes(w)) r = 0;
      if (r < 0) return { error: f.name + "=" + given + ": expected " + f.allowed };
      return { raw: r };
    }
    if (t[0] === "-") {
      return { error: f.name + "=" + given + " is negative: allowed " + f.allowed };
    }
    let end = 0;
    while (end < t.length && /[0-9.]/.test(t[end])) ++end;
    const number = t.slice(0, end);
    const unit = lowerAscii(trimBlanks(t.slice(end)));
    const fieldNs = timeUnitNs(f.unit);
    const metric = f.kind === "tenths" && METRES_PER_SECOND_SQUARED.includes(unit);
    if (!isDecimal(number) || (unit !== "" && !metric && !isWord(unit))) {
      return { error: "not a number: " + given + takes };
    }
    let value = 0n;
    let step;
    let whole = true;
    let note;
    if (fieldNs !== 0n) {
      const ns = parseDurationNs(number + (unit === "" ? f.unit : unit));
      if (ns === null) {
        return {
          error: f.name + "=" + given + ": " + f.name + " is a duration in " + f.unit +
            " (" + T.durationForms + ")",
        };
      }
      value = ns / fieldNs;
      whole = ns % fieldNs === 0n;
      step = "1 " + f.unit;
    } else if (metric) {
      const g = Number(number) / STANDARD_GRAVITY;
      value = g < 100000 ? BigInt(Math.round(g * 10)) : 1000000n;
      note = f.name + "=" + given + " is " + g.toFixed(3) + " g, taken as " +
        tenths(Number(value < 9999n ? value : 9999n)) + " g";
    } else {
      if (unit !== "" && unit !== f.unit) {
        return { error: f.name + "=" + given + ": unknown unit " + unit + takes };
      }
      const dot = number.indexOf(".");
      const digits = dot < 0 ? number : number.slice(0, dot);
      const frac = (dot < 0 ? "" : number.slice(dot + 1)).replace(/0+$/, "");
      const decimals = f.kind === "tenths" ? 1 : 0;
      if (digits.length > 6) {
        value = 1000000n; // far out of every range
      } else {
        value = BigInt(digits);
        if (decimals === 1) value = value * 10n + BigInt(frac === "" ? 0 : frac.charCodeAt(0) - 48);
      }
      whole = frac.length <= decimals;
      step = decimals === 1 ? "0.1 g" : "1";
    }
    if (!whole) return { error: given + ": " + f.name + " has steps of " + step };
    let ok = value <= 0xffffn;
    let r = 0;
    if (ok && f.kind === "samples") {
      r = SAMPLES_BY_CODE.indexOf(Number(value));
      ok = r >= 0;
    } else if (ok) {
      r = Number(value);
    }
    if (ok) ok = r >= f.min && r <= f.max && r !== f.excluded;
    if (!ok) return { error: f.name + "=" + given + " is out of range: allowed " + f.allowed };
    return note === undefined ? { raw: r } : { raw: r, note };
  }

  // ---- the configuration as text: "name = value" lines, '#' comments ----

  const NAME_COLUMN = 22;
  const VALUE_COLUMN = 16;
  const isSpace = (c) => c === " " || c === "\t" || c === "\r";
  function trimSpace(s) {
    let a = 0;
    let b = s.length;
    while (a < b && isSpace(s[a])) ++a;
    while (b > a && isSpace(s[b - 1])) --b;
    return s.slice(a, b);
  }
  const padded = (s, width) => s + " ".repeat(Math.max(1, width - s.length));

  // The value of a line as `impact-cfg show` prints it: from after the name up to "raw".
  function showValue(rest) {
    for (let at = rest.indexOf("raw"); at >= 0; at = rest.indexOf("raw", at + 1)) {
      const starts = at === 0 || isSpace(rest[at - 1]);
      const ends = at + 3 === rest.length || isSpace(rest[at + 3]);
      if (starts && ends) return trimSpace(rest.slice(0, at));
    }
    return trimSpace(rest);
  }

  // {assignment: {field, raw, line, note}} or {error}.
  function parseNamed(name, value) {
    const f = findField(name);
    if (!f) return { error: "unknown field " + name };
    const r = parseValue(f, value);
    if (r.error !== undefined) return { error: r.error };
    return { assignment: { field: f, raw: r.raw, line: 0, note: r.note || "" } };
  }

  function parseAssignment(text) {
    const eq = text.indexOf("=");
    const name = trimSpace(eq < 0 ? text : text.slice(0, eq));
    if (eq < 0 || name === "") return { error: "expected NAME=VALUE, got " + text };
    return parseNamed(name, trimSpace(text.slice(eq + 1)));
  }

  // Adds `a` unless its field is there already: then the error names both places.
  function addAssignment(list, a) {
    for (const earlier of list) {
      if (earlier.field === a.field) {
        let error = a.field.name + " is named twice";
        if (a.line !== 0) error += " (lines " + earlier.line + " and " + a.line + ")";
        return error;
      }
    }
    list.push(a);
    return null;
  }

  function renderText(m, title = "") {
    let out = title ? "# " + title + "\n" : "";
    out += "# name = value, as impact-cfg show prints them; '#' starts a comment.\n" +
      "# A field left out keeps the value the device holds.\n";
    let unusedSaid = false;
    for (const f of fields) {
      if (!f.checked && !unusedSaid) {
        out += "# Stored by the device but not used by it:\n";
        unusedSaid = true;
      }
      const raw = getRaw(f, m);
      let comment = "";
      if (!validOnLoad(f, raw)) {
        comment = "the device replaces it with " + formatValue(f, loadedRaw(f, raw)) +
          " on its next load; takes ";
      }
      comment += f.allowed;
      out += padded(f.name, NAME_COLUMN - 1) + "= " + padded(formatValue(f, raw), VALUE_COLUMN) +
        "# " + comment + "\n";
    }
    return out;
  }

  // The assignments of a text in its order, and one error per line refused.
  function parseText(text) {
    const values = [];
    const errors = [];
    let number = 0;
    while (text.length > 0) {
      const nl = text.indexOf("\n");
      let line = nl < 0 ? text : text.slice(0, nl);
      text = nl < 0 ? "" : text.slice(nl + 1);
      ++number;
      const hash = line.indexOf("#");
      line = trimSpace(hash < 0 ? line : line.slice(0, hash));
      if (line === "") continue;
      let r;
      if (line.includes("=")) {
        r = parseAssignment(line);
      } else {
        // A line of `show`: the name, then the value up to its raw bytes.
        let end = 0;
        while (end < line.length && !isSpace(line[end])) ++end;
        const name = line.slice(0, end);
        r = findField(name) ? parseNamed(name, showValue(line.slice(end)))
          : { error: 'expected name = value, got "' + line + '"' };
      }
      if (r.assignment) {
        r.assignment.line = number;
        const error = addAssignment(values, r.assignment);
        if (error) r = { error };
      }
      if (r.error !== undefined) errors.push({ line: number, message: r.error });
    }
    return { values, errors };
  }

  function apply(values, m) {
    const out = m.slice();
    for (const a of values) setRaw(a.field, a.raw, out);
    return out;
  }

  function diffFields(have, want) {
    const out = [];
    for (const f of fields) {
      const from = getRaw(f, have);
      const to = getRaw(f, want);
      if (from !== to) out.push({ field: f, from, to });
    }
    return out;
  }

  function renderChanges(changes) {
    let out = "";
    for (const c of changes) {
      out += padded(c.field.name, NAME_COLUMN) + formatValue(c.field, c.from) + " -> " +
        formatValue(c.field, c.to);
      if (!validOnLoad(c.field, c.to)) {
        out += "   ! the device replaces it with " +
          formatValue(c.field, loadedRaw(c.field, c.to)) + " on its next load";
      }
      out += "\n";
    }
    return out;
  }

  function replacedFields(m) {
    return fields
      .filter((f) => !validOnLoad(f, getRaw(f, m)))
      .map((f) => f.name + " " + formatValue(f, getRaw(f, m)) + " (the device stores " +
        formatValue(f, loadedRaw(f, getRaw(f, m))) + ")")
      .join(", ");
  }

  // Differing stretches of `want` against `have`, merged where the gap costs less than a new
  // frame, each at most one write request long: [address, length] pairs.
  function diffSpans(have, want, base = 0) {
    const spans = [];
    const n = Math.min(have.length, want.length);
    let i = 0;
    while (i < n) {
      if (have[i] === want[i]) {
        ++i;
        continue;
      }
      const start = i;
      let last = i;
      for (let j = i + 1; j < n && j - start < T.maxWriteCount; ++j) {
        if (have[j] !== want[j]) {
          if (j - last > T.overhead) break;
          last = j;
        }
      }
      spans.push([base + start, last - start + 1]);
      i = last + 1;
    }
    return spans;
  }

  return {
    T,
    CMD,
    crc16,
    withCrc,
    request,
    readRequest,
    writeRequest,
    testRequest,
    parseResponse,
    StreamParser,
    fields,
    findField,
    getRaw,
    setRaw,
    validOnLoad,
    loadedRaw,
    loadReplacesAny,
    formatValue,
    parseValue,
    parseDurationNs,
    diffSpans,
    parseAssignment,
    renderText,
    parseText,
    apply,
    diffFields,
    renderChanges,
    replacedFields,
  };
}

if (typeof module !== "undefined") module.exports = makeProtocol;
