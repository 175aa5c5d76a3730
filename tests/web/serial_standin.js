// Test-only stand-in for navigator.serial: one port whose streams carry the bytes over the
// WebSocket bridge of impact-cfg serve to the simulated device, so that the page's Web Serial
// code is what talks to the device. window.serialStandIn lets a test cut the line: with
// `cutBeforeWrite` = N the N-th write request (command 1) is not sent and the port fails, as a
// device unplugged in the middle of a restore; with `dropRequests` = N the next N requests are
// lost on the way, as on a noisy line.
(() => {
  const standIn = { opened: null, cutBeforeWrite: 0, writes: 0, cut: false, dropRequests: 0 };
  window.serialStandIn = standIn;
  let ws = null;
  let source = null;

  function fail(why) {
    standIn.cut = true;
    if (source) source.error(new TypeError(why));
    if (ws) ws.close();
  }

  const port = {
    getInfo: () => ({ usbVendorId: 0x03eb, usbProductId: 0x2404 }),
    readable: null,
    writable: null,
    open(options) {
      standIn.opened = options;
      return new Promise((resolve, reject) => {
        ws = new WebSocket("ws://" + location.host + "/ws");
        ws.binaryType = "arraybuffer";
        port.readable = new ReadableStream({ start: (c) => (source = c) });
        port.writable = new WritableStream({
          write(chunk) {
            const b = new Uint8Array(chunk);
            const isWrite = b.length > 5 && b[0] === 0x40 && b[1] === 0x49 && b[5] === 1;
            if (isWrite && ++standIn.writes === standIn.cutBeforeWrite) {
              fail("The device has been lost.");
              throw new TypeError("The device has been lost.");
            }
            if (b[0] === 0x40 && standIn.dropRequests > 0) {
              --standIn.dropRequests;
              return;
            }
            ws.send(b);
          },
        });
        ws.onmessage = (m) => {
          if (typeof m.data === "string") {
            const word = JSON.parse(m.data);
            if (word.open) resolve();
            if (word.error) reject(new Error(word.error));
          } else if (!standIn.cut) {
            source.enqueue(new Uint8Array(m.data));
          }
        };
        ws.onclose = () => {
          if (!standIn.cut) fail("The device has been lost.");
        };
      });
    },
    async close() {
      standIn.cut = true;
      if (ws) ws.close();
    },
  };
  Object.defineProperty(navigator, "serial", {
    value: { requestPort: async () => port, getPorts: async () => [port] },
  });
})();
