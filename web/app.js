// The configurator page: connection, the configuration by field, memory files, test actions,
// the console and the live plot. Protocol and field rules come from protocol.js and link.js.
"use strict";

(() => {
  const P = makeProtocol(IMPACT_TABLE);
  const $ = (id) => document.getElementById(id);
  // The highest magnitude the device can compute on each axis (IMPACT_TABLE.reachG) comes from
  // the configuration library, as impact-cfg's warning does.
  const PLOT_SECONDS = 10;

  let link = null;
  let device = null;
  let held = null; // the map as read from the device
  let busy = false; // an operation is on the line
  let writing = null; // what a write in progress has sent: {what, total, bytes}
  const edits = new Map(); // field name -> text typed

  // ---- messages ----

  function log(text, kind = "") {
    const line = document.createElement("div");
    if (kind) line.className = kind;
    line.textContent = text;
    $("log").appendChild(line);
    $("log").scrollTop = $("log").scrollHeight;
  }
  const fail = (e) => log(e.message || String(e), "error");

  // ---- connection ----

  function setConnected(on, name) {
    $("status").textContent = on ? "connected: " + name : "not connected";
    $("disconnect").disabled = !on;
    $("connect-serial").disabled = on;
    $("connect-bridge").disabled = on;
    const controls = document.querySelectorAll("main button, main select, main input[type=file]");
    for (const el of controls) {
      if (el.id !== "console-clear") el.disabled = !on;
    }
    for (const label of document.querySelectorAll(".file-button")) {
      label.classList.toggle("disabled", label.firstElementChild.disabled);
    }
    updateEdits();
  }

  async function connect(transport) {
    try {
      await transport.open();
    } catch (e) {
      log("cannot connect: " + e.message, "error");
      return;
    }
    link = new Link(P, transport, {
      note: (t) => log(t, "warn"),
      onText: consoleText,
    });
    device = new Device(P, link);
    transport.onClose = (why) => {
      link.lost = why;
      link.wake();
      log("connection lost: " + why, "error");
      if (writing) reportPartialWrite();
      link = null;
      device = null;
      setConnected(false);
    };
    setConnected(true, transport.name);
    log("connected to " + transport.name);
    await readConfig();
  }

  async function connectSerial() {
    let port;
    try {
      port = await navigator.serial.requestPort();
    } catch (e) {
      log("no port chosen (" + e.message + ")", "warn");
      return;
    }
    await connect(new SerialTransport(port));
  }

  function connectBridge() {
    const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws";
    return connect(new BridgeTransport(url));
  }

  async function disconnect() {
    if (!link) return;
    const l = link;
    link = null;
    device = null;
    await l.close();
    setConnected(false);
    log("disconnected");
  }

  // Runs one piece of work on the line; one at a time.
  async function run(work) {
    if (!device) return;
    if (busy) {
      log("the device is busy with the previous action; try again once it is done", "warn");
      return;
    }
    busy = true;
    try {
      await work();
    } catch (e) {
      if (writing) reportPartialWrite();
      fail(e);
    } finally {
      busy = false;
    }
  }

  // ---- the configuration map ----

  function buildFieldTable() {
    const body = $("fields").tBodies[0];
    for (const f of P.fields) {
      const row = body.insertRow();
      row.dataset.field = f.name;
      row.insertCell().textContent = f.name + (f.unit ? " (" + f.unit + ")" : "");
      row.insertCell().className = "held";
      const input = document.createElement("input");
      input.name = f.name;
      input.disabled = true;
      input.addEventListener("input", () => {
        edits.set(f.name, input.value);
        updateEdits();
      });
      row.insertCell().appendChild(input);
      row.insertCell().textContent = f.checked ? f.allowed : f.allowed + " (kept, never used)";
      row.insertCell().className = "raw";
      row.insertCell().className = "note";
    }
  }

  const hexBytes = (bytes) =>
    bytes.map((b) => b.toString(16).toUpperCase().padStart(2, "0")).join(" ");

  function showHeld() {
    for (const row of $("fields").tBodies[0].rows) {
      const f = P.findField(row.dataset.field);
      const raw = P.getRaw(f, held);
      row.cells[1].textContent = P.formatValue(f, raw);
      row.cells[4].textContent = hexBytes(held.slice(f.address, f.address + f.width));
      row.cells[2].firstChild.value = edits.get(f.name) ?? P.formatValue(f, raw);
    }
    updateEdits();
  }

  // The map the edits would give, and the messages of the values refused.
  function wanted() {
    const want = held.slice();
    const errors = new Map();
    for (const [name, text] of edits) {
      const f = P.findField(name);
      const r = P.parseValue(f, text);
      if (r.error !== undefined) errors.set(name, r.error);
      else P.setRaw(f, r.raw, want);
    }
    return { want, errors };
  }

  function updateEdits() {
    if (!held) return;
    const { want, errors } = wanted();
    for (const row of $("fields").tBodies[0].rows) {
      const f = P.findField(row.dataset.field);
      const input = row.cells[2].firstChild;
      input.disabled = !device;
      const note = row.cells[5];
      const raw = P.getRaw(f, held);
      const error = errors.get(f.name);
      input.classList.toggle("bad", error !== undefined);
      note.className = "note";
      if (error !== undefined) {
        note.textContent = error;
        note.className = "note error";
      } else if (!P.validOnLoad(f, raw)) {
        note.textContent = "the device replaces it with " +
          P.formatValue(f, P.loadedRaw(f, raw)) + " on its next load";
        note.className = "note warn";
      } else {
        note.textContent = "";
      }
      row.classList.toggle("changed", P.getRaw(f, want) !== raw);
    }
    const changes = P.renderChanges(P.diffFields(held, want));
    $("diff").textContent = errors.size
      ? "refused values: nothing can be written until they are corrected\n" + changes
      : changes || "nothing to write";
    $("write").disabled = !device || errors.size > 0 || changes === "";
    $("revert").disabled = edits.size === 0;
    showWarnings(want);
  }

  // Thresholds the magnitude can never rise above (it must be strictly above to count).
  function showWarnings(m) {
    const axis = P.getRaw(P.findField("axis"), m);
    // As the device holds them, in single precision: a threshold at or above the reach never
    // counts (the magnitude must be strictly above it).
    const reach = Math.fround(IMPACT_TABLE.reachG[axis < 4 ? axis : 3]);
    const out = [];
    for (const d of ["light", "severe"]) {
      const t = P.getRaw(P.findField(d + ".threshold"), m) / 10;
      const on = P.getRaw(P.findField(d + ".enabled"), m) === 1;
      if (on && Math.fround(t) >= reach) {
        out.push(d + ".threshold " + t.toFixed(1) + " g: the sensor cannot reach it on " +
          (axis === 3 ? "the modulus" : "one axis") + " (at most " + reach.toFixed(2) +
          " g at ±8 g); this alarm never rises");
      }
    }
    $("warnings").innerHTML = "";
    for (const w of out) {
      const p = document.createElement("p");
      p.className = "warn";
      p.textContent = "! " + w;
      $("warnings").appendChild(p);
    }
  }

  async function readConfig() {
    await run(async () => {
      held = await device.read(0, P.T.mapSize);
      showHeld();
      log("read the configuration (" + P.T.mapSize + " bytes)");
    });
  }

  // As impact-cfg set: one request from the first to the last changed byte, then read back.
  async function writeConfig() {
    await run(async () => {
      const { want, errors } = wanted();
      if (errors.size) return;
      let first = -1;
      let last = -1;
      want.forEach((b, i) => {
        if (b !== held[i]) {
          if (first < 0) first = i;
          last = i;
        }
      });
      if (first < 0) return;
      writing = { what: "the configuration", total: last - first + 1, bytes: 0, spans: [] };
      await device.write(first, want.slice(first, last + 1), null, writing);
      writing = null;
      held = await device.read(0, P.T.mapSize);
      const differs = [];
      for (const name of edits.keys()) {
        const f = P.findField(name);
        if (P.getRaw(f, held) !== P.getRaw(f, want)) differs.push(name);
      }
      edits.clear();
      showHeld();
      if (differs.length) {
        log("the device does not hold the values written for " + differs.join(" "), "error");
      } else {
        log("wrote " + plural(last - first + 1, "byte") + " at " + hexAddr(first) +
          "; read back: identical");
      }
    });
    writing = null;
  }

  // What a write cut short has done, as far as the device confirmed it.
  function reportPartialWrite() {
    const w = writing;
    writing = null;
    const done = w.spans && w.spans.length ? " (" + w.spans.join(", ") + ")" : "";
    log("the write of " + w.what + " stopped: " + plural(w.bytes, "byte") + " of " + w.total +
      " confirmed by the device" + done + ", " + plural(w.total - w.bytes, "byte") +
      " not confirmed; the last request may or may not have been stored: read the memory " +
      "again once the device is back", "error");
  }

  // ---- configuration files and the factory configuration ----

  // The new values of the table, as if typed: the changes show before anything is written.
  function propose(map, fieldsToSet) {
    for (const f of fieldsToSet) edits.set(f.name, P.formatValue(f, P.getRaw(f, map)));
    showHeld();
  }

  async function exportText() {
    await run(async () => {
      held = await device.read(0, P.T.mapSize);
      showHeld();
      const text = P.renderText(held, "impact sensor configuration, read from " + link.t.name +
        " by the configurator page");
      download("impact-config.txt", Array.from(new TextEncoder().encode(text)));
      log("export: " + plural(P.fields.length, "field") + " to impact-config.txt");
    });
  }

  async function importText(file) {
    const { values, errors } = P.parseText(await file.text());
    if (errors.length) {
      // Every bad line at once: the file is fixed in one go.
      for (const e of errors) log(file.name + ":" + e.line + ": " + e.message, "error");
      log("import: " + plural(errors.length, "bad line") + " in " + file.name +
        "; nothing changed", "error");
      return;
    }
    if (!values.length) {
      log("import: " + file.name + " names no field; nothing changed", "error");
      return;
    }
    for (const v of values) if (v.note) log("note: " + v.note);
    propose(P.apply(values, held), values.map((v) => v.field));
    log("import: " + plural(values.length, "field") + " from " + file.name +
      " in the new values; check the changes, then write them");
  }

  function factoryReset() {
    propose(P.T.factory, P.fields);
    log("factory configuration (bytes 0..20) in the new values; check the changes, then " +
      "write them");
  }

  // ---- memory files ----

  function download(name, bytes) {
    const a = document.createElement("a");
    a.href = URL.createObjectURL(new Blob([new Uint8Array(bytes)],
      { type: "application/octet-stream" }));
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  }

  async function backup() {
    await run(async () => {
      const t0 = Date.now();
      const data = await device.read(0, P.T.memorySize, (done, total) => {
        $("status").textContent = "backup: " + done + " of " + total + " bytes";
      });
      const stamp = new Date().toISOString().slice(0, 19).replace(/[-:]/g, "").replace("T", "-");
      download("impact-backup-" + stamp + ".bin", data);
      log("backup: " + plural(data.length, "byte") + " in " +
        ((Date.now() - t0) / 1000).toFixed(3) + " s");
      $("status").textContent = "connected: " + link.t.name;
    });
  }

  async function restore(file) {
    const want = Array.from(new Uint8Array(await file.arrayBuffer()));
    if (want.length !== P.T.memorySize) {
      log(file.name + " holds " + plural(want.length, "byte") + ", a backup holds exactly " +
        P.T.memorySize, "error");
      return;
    }
    await run(async () => {
      const have = await device.read(0, P.T.memorySize);
      const spans = P.diffSpans(have, want);
      const differing = want.filter((b, i) => b !== have[i]).length;
      const total = spans.reduce((s, [, n]) => s + n, 0);
      writing = { what: file.name, total, bytes: 0, spans: [] };
      for (const [at, n] of spans) {
        await device.write(at, want.slice(at, at + n), null, writing);
        writing.spans.push(hexAddr(at) + ".." + hexAddr(at + n - 1));
      }
      writing = null;
      const now = await device.read(0, P.T.memorySize);
      const mismatches = now.filter((b, i) => b !== want[i]).length;
      log("restore: " + plural(differing, "byte") + " differed, " +
        plural(spans.length, "write request") + "; read back: " +
        (mismatches ? plural(mismatches, "byte") + " differ" : "identical"),
        mismatches ? "error" : "");
      held = now.slice(0, P.T.mapSize);
      edits.clear();
      showHeld();
    });
    writing = null;
  }

  // ---- test actions and the console ----

  async function testAction(action, value, what) {
    await run(async () => {
      await device.test(action, value);
      log("test " + what + ": done");
    });
  }

  async function debug(on) {
    await run(async () => {
      let state = await link.toggleDebug();
      if (state !== on) state = await link.toggleDebug();
      $("debug-state").textContent = "debug console: " + (state ? "on" : "off");
      log("debug console: " + (state ? "on" : "off"));
    });
  }

  // The console keeps its last CONSOLE_MAX characters. Text comes in small pieces (a raw
  // print fills the line), so the view is brought up to date a few times a second, not at
  // each piece.
  const CONSOLE_MAX = 50000;
  let lineBuf = "";
  let consolePending = "";
  function showConsole() {
    if (!consolePending) return;
    const c = $("console");
    c.textContent = (c.textContent + consolePending).slice(-CONSOLE_MAX);
    consolePending = "";
    c.scrollTop = c.scrollHeight;
  }
  function consoleText(text) {
    consolePending = (consolePending + text).slice(-CONSOLE_MAX);
    lineBuf += text;
    let nl;
    while ((nl = lineBuf.indexOf("\n")) >= 0) {
      consoleLine(lineBuf.slice(0, nl).replace(/\r$/, ""));
      lineBuf = lineBuf.slice(nl + 1);
    }
    if (lineBuf.length > 512) lineBuf = "";
  }

  // ---- the live plot ----

  const plot = { running: false, samples: [], marks: [], received: 0, runs: {} };
  const RAW_LINE = /^X:(-?\d+\.\d+) - Y:(-?\d+\.\d+) - Z:(-?\d+\.\d+)$/;

  function magnitude(x, y, z) {
    const axis = P.getRaw(P.findField("axis"), held);
    return axis === 0 ? Math.abs(x) : axis === 1 ? Math.abs(y) : axis === 2 ? Math.abs(z)
      : Math.sqrt(x * x + y * y + z * z);
  }

  function detector(name) {
    const get = (suffix) => P.getRaw(P.findField(name + "." + suffix), held);
    return { on: get("enabled") === 1, threshold: get("threshold") / 10, delay: get("delay") };
  }

  function consoleLine(line) {
    const m = RAW_LINE.exec(line);
    if (!m || !plot.running || !held) return;
    const t = performance.now();
    const [x, y, z] = [Number(m[1]), Number(m[2]), Number(m[3])];
    const g = magnitude(x, y, z);
    plot.samples.push({ t, g });
    ++plot.received;
    for (const name of ["light", "severe"]) {
      const det = detector(name);
      const r = plot.runs[name] || (plot.runs[name] = { since: null, marked: false });
      if (!det.on || g <= det.threshold) {
        r.since = null;
        r.marked = false;
      } else if (r.since === null) {
        r.since = t;
      }
      if (r.since !== null && !r.marked && t - r.since > det.delay) {
        r.marked = true;
        plot.marks.push({ t, label: name + " alarm", g });
      }
    }
    while (plot.samples.length && plot.samples[0].t < t - PLOT_SECONDS * 1000) {
      plot.samples.shift();
    }
  }

  function drawPlot() {
    const c = $("plot");
    const ctx = c.getContext("2d");
    const w = c.width;
    const h = c.height;
    ctx.clearRect(0, 0, w, h);
    if (!held) return;
    const light = detector("light");
    const severe = detector("severe");
    const top = Math.max(2, severe.threshold, light.threshold,
      ...plot.samples.map((s) => s.g)) * 1.15;
    const now = plot.samples.length ? plot.samples[plot.samples.length - 1].t : performance.now();
    const x = (t) => 50 + ((t - (now - PLOT_SECONDS * 1000)) / (PLOT_SECONDS * 1000)) * (w - 60);
    const y = (g) => h - 20 - (g / top) * (h - 30);
    ctx.font = "12px sans-serif";
    ctx.strokeStyle = "#e3e7eb";
    ctx.fillStyle = "#5b6670";
    for (let g = 0; g <= top; g += top > 8 ? 2 : 1) {
      ctx.beginPath();
      ctx.moveTo(50, y(g));
      ctx.lineTo(w - 10, y(g));
      ctx.stroke();
      ctx.fillText(g + " g", 8, y(g) + 4);
    }
    for (const [det, colour, name] of [[light, "#e08e00", "light"], [severe, "#c62828", "severe"]]) {
      ctx.strokeStyle = colour;
      ctx.setLineDash(det.on ? [6, 4] : [2, 6]);
      ctx.beginPath();
      ctx.moveTo(50, y(det.threshold));
      ctx.lineTo(w - 10, y(det.threshold));
      ctx.stroke();
      ctx.fillStyle = colour;
      ctx.fillText(name + " " + det.threshold.toFixed(1) + " g" + (det.on ? "" : " (off)"),
        w - 130, y(det.threshold) - 4);
    }
    ctx.setLineDash([]);
    ctx.strokeStyle = "#1f5fa8";
    ctx.beginPath();
    plot.samples.forEach((s, i) => (i ? ctx.lineTo(x(s.t), y(s.g)) : ctx.moveTo(x(s.t), y(s.g))));
    ctx.stroke();
    for (const m of plot.marks) {
      if (m.t < now - PLOT_SECONDS * 1000) continue;
      ctx.strokeStyle = m.label.includes("severe") ? "#c62828" : "#e08e00";
      ctx.beginPath();
      ctx.moveTo(x(m.t), 10);
      ctx.lineTo(x(m.t), h - 20);
      ctx.stroke();
      ctx.fillStyle = ctx.strokeStyle;
      const label = ctx.measureText(m.label).width;
      ctx.fillText(m.label, x(m.t) + 3 + label > w ? x(m.t) - 3 - label : x(m.t) + 3, 22);
    }
    $("plot-info").textContent = plot.running
      ? plot.received + " samples, " + plot.marks.length + " alarm marks" : "";
  }

  async function plotStart() {
    plot.samples = [];
    plot.marks = [];
    plot.runs = {};
    plot.received = 0;
    plot.running = true;
    await testAction(0, 100, "raw");
  }
  async function plotStop() {
    await testAction(0, 0, "normal");
    plot.running = false;
  }

  // ---- wiring ----

  buildFieldTable();
  const hasSerial = "serial" in navigator;
  const served = location.protocol === "http:" || location.protocol === "https:";
  $("connect-serial").hidden = !hasSerial;
  $("connect-bridge").hidden = !served;
  $("no-serial").hidden = hasSerial;
  $("connect-serial").onclick = connectSerial;
  $("connect-bridge").onclick = connectBridge;
  $("disconnect").onclick = disconnect;
  $("read").onclick = () => {
    edits.clear();
    readConfig();
  };
  $("write").onclick = writeConfig;
  $("revert").onclick = () => {
    edits.clear();
    showHeld();
  };
  $("backup").onclick = backup;
  $("export").onclick = exportText;
  $("import-file").onchange = (e) => {
    const file = e.target.files[0];
    e.target.value = "";
    if (file && held) importText(file);
  };
  $("factory").onclick = factoryReset;
  $("restore-file").onchange = (e) => {
    const file = e.target.files[0];
    e.target.value = "";
    if (file) restore(file);
  };
  for (const b of document.querySelectorAll("[data-test]")) {
    const [a, v] = b.dataset.test.split(" ").map(Number);
    b.onclick = () => testAction(a, v, b.textContent.toLowerCase());
  }
  $("outputs-set").onclick = () => testAction(2, Number($("outputs").value),
    "outputs " + $("outputs").value);
  $("leds-set").onclick = () => testAction(3, Number($("leds").value), "leds " + $("leds").value);
  $("debug-on").onclick = () => debug(true);
  $("debug-off").onclick = () => debug(false);
  $("console-clear").onclick = () => {
    consolePending = "";
    $("console").textContent = "";
  };
  $("plot-start").onclick = plotStart;
  $("plot-stop").onclick = plotStop;
  // Leaving the page in the middle of a write would leave part of it unconfirmed.
  window.addEventListener("beforeunload", (e) => {
    if (writing) e.preventDefault();
  });
  setConnected(false);
  setInterval(() => {
    showConsole();
    drawPlot();
  }, 200);

  // For the browser tests: the state a person sees, as data.
  window.impactPage = {
    plot,
    get connected() {
      return device !== null;
    },
    get busy() {
      return busy;
    },
  };
})();
