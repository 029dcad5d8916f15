// The console's side of the "file" data channel (no DOM; tested in node).
//
// Requests are JSON text: {"t":"ls","path"}, {"t":"get","id","path"},
// {"t":"put","id","name","size","dir"}, {"t":"end","id"}, {"t":"cancel","id"}.
// Answers: "ls" (a folder's entries with "parent", or the start page's
// "places"), "file" (a download starts), "end" (all of it sent), "done" (an
// upload stored, with its path), "err" ("e", and "id" and "path" when it
// belongs to one). File contents travel both ways as binary messages: a
// 4-byte big-endian transfer number, then the next piece.
//
// Uploads read the file in blocks of 1 MiB and send pieces of 61440 bytes
// while the channel holds at most 1 MiB, then wait for its low-water event
// (256 KiB) or look again after 500 ms. Downloads collect their pieces and
// become a Blob at "end".
//
// createFileClient(channel, { listing(msg), error(msg), update(transfer) })
// returns { list(path), download(path) -> id, upload(file, dir) -> id,
// cancel(id), transfers }. A transfer: { id, kind: "download" | "upload",
// name, size, done (bytes so far), state: "waiting" | "running" | "done" |
// "failed" | "cancelled", error, path (the stored path of an upload, the
// source of a download), blob (a finished download) }.

export const kPieceBytes = 61440;
export const kHighWater = 1 << 20;
export const kLowWater = 256 << 10;
const kReadBlock = 1 << 20;
const kRecheckMs = 500;

// The transfer number of a binary message, or -1 when it is too short.
export function pieceNumber(buf) {
  if (!buf || buf.byteLength < 4) return -1;
  return new DataView(buf, 0, 4).getUint32(0, false);
}

// A binary message: number, then the bytes.
export function makePiece(id, bytes) {
  const msg = new Uint8Array(4 + bytes.length);
  new DataView(msg.buffer).setUint32(0, id, false);
  msg.set(bytes, 4);
  return msg;
}

export function createFileClient(channel, events = {}) {
  const transfers = new Map();
  let nextId = 1;
  let closed = false;
  let wakers = [];

  const update = (t) => events.update && events.update(t);

  // Sends a request object as JSON, or binary data as it is.
  function send(msg) {
    if (closed || channel.readyState !== "open") return false;
    try {
      channel.send(msg instanceof Uint8Array ? msg : JSON.stringify(msg));
      return true;
    } catch (e) {
      return false;
    }
  }

  function wake() {
    const w = wakers;
    wakers = [];
    for (const fn of w) fn();
  }

  // Resolves once the channel drained to its low-water mark, the transfer
  // ended, the channel closed, or 500 ms passed.
  function drained() {
    return new Promise((resolve) => {
      const timer = setTimeout(done, kRecheckMs);
      function done() {
        clearTimeout(timer);
        resolve();
      }
      wakers.push(done);
    });
  }

  function finish(t, state, error) {
    if (t.state === "done" || t.state === "failed" || t.state === "cancelled") return;
    t.state = state;
    if (error) t.error = error;
    t.chunks = null;
    wake();
    update(t);
  }

  function onText(data) {
    let m;
    try {
      m = JSON.parse(data);
    } catch (e) {
      return;
    }
    if (!m || typeof m !== "object") return;
    const t = transfers.get(m.id);
    switch (m.t) {
      case "ls":
        if (events.listing) events.listing(m);
        break;
      case "file":
        if (!t || t.kind !== "download" || t.state !== "waiting") return;
        t.name = m.name;
        t.size = m.size;
        t.state = "running";
        t.chunks = [];
        update(t);
        break;
      case "end":
        if (!t || t.kind !== "download" || t.state !== "running") return;
        t.blob = new Blob(t.chunks, { type: "application/octet-stream" });
        finish(t, "done");
        break;
      case "done":
        if (!t || t.kind !== "upload") return;
        t.path = m.path;
        finish(t, "done");
        break;
      case "err":
        if (t) finish(t, "failed", m.e || "greška");
        else if (events.error) events.error(m);
        break;
    }
  }

  function onBinary(buf) {
    const t = transfers.get(pieceNumber(buf));
    if (!t || t.kind !== "download" || t.state !== "running") return;
    t.chunks.push(new Uint8Array(buf, 4));
    t.done += buf.byteLength - 4;
    update(t);
  }

  channel.binaryType = "arraybuffer";
  channel.bufferedAmountLowThreshold = kLowWater;
  channel.addEventListener("message", (ev) => {
    if (typeof ev.data === "string") onText(ev.data);
    else if (ev.data instanceof ArrayBuffer) onBinary(ev.data);
  });
  channel.addEventListener("bufferedamountlow", wake);
  channel.addEventListener("close", () => {
    closed = true;
    for (const t of transfers.values()) finish(t, "failed", "kanal za datoteke je zatvoren");
  });

  function list(path) {
    return send({ t: "ls", path: path || "" });
  }

  function download(path) {
    const id = nextId++;
    const name = String(path).split(/[\\/]/).pop();
    const t = { id, kind: "download", name, size: 0, done: 0, state: "waiting", error: "", path, blob: null };
    transfers.set(id, t);
    if (!send({ t: "get", id, path })) finish(t, "failed", "kanal za datoteke nije otvoren");
    else update(t);
    return id;
  }

  function upload(file, dir) {
    const id = nextId++;
    const t = { id, kind: "upload", name: file.name, size: file.size, done: 0, state: "running", error: "", path: "", blob: null };
    transfers.set(id, t);
    if (!send({ t: "put", id, name: file.name, size: file.size, dir: dir || "" })) {
      finish(t, "failed", "kanal za datoteke nije otvoren");
      return id;
    }
    update(t);
    pump(t, file).catch((e) => {
      // The file could not be read: the agent drops what it got.
      send({ t: "cancel", id });
      finish(t, "failed", String(e));
    });
    return id;
  }

  async function pump(t, file) {
    const read = (from) => file.slice(from, Math.min(from + kReadBlock, file.size)).arrayBuffer();
    let off = 0;
    let next = file.size > 0 ? read(0) : null;
    while (off < file.size) {
      const block = new Uint8Array(await next);
      const after = off + block.length;
      next = after < file.size ? read(after) : null;  // the next block is read while this one is sent
      for (let p = 0; p < block.length; p += kPieceBytes) {
        while (t.state === "running" && !closed && channel.bufferedAmount > kHighWater) await drained();
        if (t.state !== "running") return;
        if (!send(makePiece(t.id, block.subarray(p, p + kPieceBytes)))) {
          finish(t, "failed", "kanal za datoteke je zatvoren");
          return;
        }
        t.done += Math.min(kPieceBytes, block.length - p);
        update(t);
      }
      off = after;
    }
    if (t.state === "running") send({ t: "end", id: t.id });
  }

  function cancel(id) {
    const t = transfers.get(id);
    if (!t || (t.state !== "running" && t.state !== "waiting")) return;
    send({ t: "cancel", id });
    finish(t, "cancelled");
  }

  return { list, download, upload, cancel, transfers };
}
