// The protocol vectors through the page's implementation (web/protocol.js over the table
// generated from tools/frames); prints exactly what protocol_vectors.cpp prints.
//   node protocol_vectors.js PROTOCOL.js TABLE.js VECTORS.txt
"use strict";
const fs = require("fs");
const path = require("path");
const [protocolJs, tableJs, vectors] = process.argv.slice(2);
const P = require(path.resolve(protocolJs))(require(path.resolve(tableJs)));

const fromHex = (h) => (h === "-" ? [] : h.match(/../g).map((x) => parseInt(x, 16)));
const hex = (b) => (b.length ? b.map((c) => c.toString(16).padStart(2, "0")).join("") : "-");
const textHex = (t) => hex(Array.from(t, (c) => c.charCodeAt(0)));
const responseText = (r) =>
  `${r.command} ${r.subcommand} ${r.position} ${r.result} ${hex(r.data)}`;
const parseText = (f, v) => {
  const r = P.parseValue(f, v);
  if (r.error !== undefined) return "error " + r.error;
  return "raw " + r.raw + (r.note ? " note " + r.note : "");
};
const unescape = (s) => s.replace(/\\([nrt])/g, (m, c) => ({ n: "\n", r: "\r", t: "\t" })[c]);
const escape = (s) => s.replace(/[\n\r\t]/g, (c) => ({ "\n": "\\n", "\r": "\\r", "\t": "\\t" })[c]);
const mapOf = (h) => {
  const m = new Array(P.T.mapSize).fill(0);
  fromHex(h).slice(0, m.length).forEach((b, i) => (m[i] = b));
  return m;
};
const lines = [];

function fieldTable(f) {
  const top = f.width === 2 ? 10010 : 255;
  for (let raw = 0; raw <= top || (f.width === 2 && raw === 65535); ++raw) {
    const text = P.formatValue(f, raw);
    lines.push(`${f.name} ${raw} => ${text} | ${P.validOnLoad(f, raw) ? 1 : 0} ` +
      `${P.loadedRaw(f, raw)} | ${parseText(f, text)}`);
    if (raw === top && f.width === 2) raw = 65534;
  }
}

// The file is read as bytes, as the C++ runner reads it, and values are taken as UTF-8.
for (const line of fs.readFileSync(vectors, "utf8").split("\n")) {
  if (line === "" || line[0] === "#") continue;
  const w = line.split(/\s+/).filter((s) => s !== "");
  const kind = w[0];
  let out = "";
  const n = (i) => Number(w[i]);
  if (kind === "crc") out = String(P.crc16(fromHex(w[1])));
  else if (kind === "request") out = hex(P.request(n(1), n(2), n(3), n(4), fromHex(w[5])));
  else if (kind === "read") out = hex(P.readRequest(n(1), n(2), n(3)));
  else if (kind === "write") out = hex(P.writeRequest(n(1), n(2), fromHex(w[3])));
  else if (kind === "test") out = hex(P.testRequest(n(1), n(2)));
  else if (kind === "response") {
    const r = P.parseResponse(fromHex(w[1]));
    out = r ? responseText(r) : "none";
  } else if (kind === "stream") {
    const p = new P.StreamParser();
    const drain = () => {
      for (let e; (e = p.popEvent()); ) {
        out += e.kind === "response" ? "R " + responseText(e.response)
          : e.kind === "text" ? "T " + textHex(e.text) : "B " + hex(e.raw);
        out += "; ";
      }
    };
    for (const chunk of w.slice(1)) {
      p.feed(fromHex(chunk));
      drain();
      out += "| ";
    }
    out += `pending ${p.pending} expire ${p.expirePartial() ? 1 : 0}: `;
    drain();
    out += `checks ${p.checkFailures} bad ${p.badFrames}`;
  } else if (kind === "parse") {
    const rest = line.slice(Math.min(line.length, kind.length + w[1].length + 2));
    const f = P.findField(w[1]);
    out = f ? parseText(f, rest) : "unknown field";
  } else if (kind === "spans") {
    for (const [at, len] of P.diffSpans(fromHex(w[1]), fromHex(w[2]))) out += `${at}+${len} `;
  } else if (kind === "text") {
    const { values, errors } = P.parseText(unescape(line.slice(kind.length + 1)));
    for (const a of values) {
      out += `${a.field.name}=${a.raw}@${a.line}` + (a.note ? ` (${a.note})` : "") + "; ";
    }
    for (const e of errors) out += `${e.line}: ${e.message}; `;
  } else if (kind === "render") {
    const title = line.slice(kind.length + 2 + w[1].length);
    out = escape(P.renderText(mapOf(w[1]), title));
  } else if (kind === "changes") {
    out = escape(P.renderChanges(P.diffFields(mapOf(w[1]), mapOf(w[2])))) + " | " +
      P.replacedFields(mapOf(w[2])) + " | saves again " + (P.loadReplacesAny(mapOf(w[2])) ? 1 : 0);
  } else if (kind === "fields") {
    P.fields.forEach(fieldTable);
    continue;
  } else out = "unknown vector";
  lines.push(`${line} => ${out}`);
}
process.stdout.write(lines.join("\n") + "\n");
