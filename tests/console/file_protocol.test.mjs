// The console's side of the file channel over a scripted channel: downloads
// put together from interleaved pieces, uploads paced by the channel's
// buffered amount, cancel, refusals and the close.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { createFileClient, kHighWater, kPieceBytes, makePiece, pieceNumber } from "../../web/console/file_protocol.mjs";

// A data channel as the page sees one: sends are recorded; with autoDrain
// off, binary sends stay in bufferedAmount until drain().
class ScriptedChannel extends EventTarget {
  constructor() {
    super();
    this.readyState = "open";
    this.bufferedAmount = 0;
    this.bufferedAmountLowThreshold = 0;
    this.autoDrain = true;
    this.maxBuffered = 0;
    this.sent = [];
  }
  send(d) {
    if (this.readyState !== "open") throw new Error("InvalidStateError");
    if (typeof d === "string") {
      this.sent.push(JSON.parse(d));
      return;
    }
    this.sent.push(new Uint8Array(d));
    if (!this.autoDrain) {
      this.bufferedAmount += d.byteLength;
      this.maxBuffered = Math.max(this.maxBuffered, this.bufferedAmount);
    }
  }
  receive(data) {
    this.dispatchEvent(new MessageEvent("message", { data: typeof data === "string" ? data : data.buffer }));
  }
  text(obj) {
    this.receive(JSON.stringify(obj));
  }
  drain() {
    this.bufferedAmount = 0;
    this.dispatchEvent(new Event("bufferedamountlow"));
  }
  close() {
    this.readyState = "closed";
    this.dispatchEvent(new Event("close"));
  }
  requests(t) {
    return this.sent.filter((m) => !(m instanceof Uint8Array) && (!t || m.t === t));
  }
  pieces(id) {
    return this.sent.filter((m) => m instanceof Uint8Array && pieceNumber(m.buffer) === id);
  }
}

const bytes = (n, seed) => Uint8Array.from({ length: n }, (_, i) => (i * 7 + seed + (i >> 12)) & 255);
const tick = () => new Promise((r) => setTimeout(r, 0));
async function until(cond, what, ms = 5000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) assert.fail("timed out: " + what);
    await new Promise((r) => setTimeout(r, 2));
  }
}

describe("pieces", () => {
  test("carry a big-endian number", () => {
    const p = makePiece(0x01020304, Uint8Array.of(9, 8));
    assert.deepEqual(Array.from(p), [1, 2, 3, 4, 9, 8]);
    assert.equal(pieceNumber(p.buffer), 0x01020304);
    assert.equal(pieceNumber(new ArrayBuffer(3)), -1);
  });
});

describe("downloads", () => {
  test("two at once come together from interleaved pieces", async () => {
    const ch = new ScriptedChannel();
    const updates = [];
    const fc = createFileClient(ch, { update: (t) => updates.push([t.id, t.state, t.done]) });
    const a = fc.download("/home/ana/a.bin");
    const b = fc.download("/home/ana/b.bin");
    assert.deepEqual(ch.requests("get"), [
      { t: "get", id: a, path: "/home/ana/a.bin" },
      { t: "get", id: b, path: "/home/ana/b.bin" },
    ]);
    const da = bytes(100000, 1), db = bytes(70000, 2);
    ch.text({ t: "file", id: a, name: "a.bin", size: da.length });
    ch.text({ t: "file", id: b, name: "b.bin", size: db.length });
    ch.receive(makePiece(a, da.subarray(0, 61440)));
    ch.receive(makePiece(b, db.subarray(0, 61440)));
    ch.receive(makePiece(99, Uint8Array.of(1)));  // no such transfer
    ch.receive(Uint8Array.of(0, 0, 1));           // too short
    ch.receive(makePiece(a, da.subarray(61440)));
    ch.receive(makePiece(b, db.subarray(61440)));
    assert.equal(fc.transfers.get(a).done, da.length);
    ch.text({ t: "end", id: b });
    ch.text({ t: "end", id: a });
    for (const [id, want] of [[a, da], [b, db]]) {
      const t = fc.transfers.get(id);
      assert.equal(t.state, "done");
      assert.deepEqual(new Uint8Array(await t.blob.arrayBuffer()), want);
    }
    assert.ok(updates.some(([id, st, done]) => id === a && st === "running" && done === 61440));
  });

  test("a refused or cancelled download takes no more pieces", () => {
    const ch = new ScriptedChannel();
    const fc = createFileClient(ch);
    const a = fc.download("/x");
    ch.text({ t: "err", id: a, path: "/x", e: "to je mapa, ne datoteka" });
    assert.equal(fc.transfers.get(a).state, "failed");
    assert.equal(fc.transfers.get(a).error, "to je mapa, ne datoteka");
    const b = fc.download("/y");
    ch.text({ t: "file", id: b, name: "y", size: 10 });
    ch.receive(makePiece(b, bytes(4, 0)));
    fc.cancel(b);
    assert.deepEqual(ch.requests("cancel"), [{ t: "cancel", id: b }]);
    ch.receive(makePiece(b, bytes(6, 0)));
    ch.text({ t: "end", id: b });
    assert.equal(fc.transfers.get(b).state, "cancelled");
    assert.equal(fc.transfers.get(b).blob, null);
  });
});

describe("uploads", () => {
  test("pieces follow the put, paced by the buffered amount, then end", async () => {
    const ch = new ScriptedChannel();
    ch.autoDrain = false;
    const fc = createFileClient(ch);
    const data = bytes(3 * (1 << 20) + 12345, 3);
    const id = fc.upload(new File([data], "ž.bin"), "/home/ana");
    assert.deepEqual(ch.requests()[0], { t: "put", id, name: "ž.bin", size: data.length, dir: "/home/ana" });
    // Nobody drains: it stops at the high-water mark.
    await until(() => ch.bufferedAmount > kHighWater, "the buffer filling");
    const held = ch.pieces(id).length;
    await new Promise((r) => setTimeout(r, 50));
    assert.equal(ch.pieces(id).length, held);
    while (!ch.requests("end").length) {
      ch.drain();
      await tick();
    }
    assert.ok(ch.maxBuffered <= kHighWater + kPieceBytes + 4, "buffered " + ch.maxBuffered);
    const pieces = ch.pieces(id);
    assert.ok(pieces.every((p) => p.length <= kPieceBytes + 4));
    const got = new Uint8Array(data.length);
    let off = 0;
    for (const p of pieces) {
      got.set(p.subarray(4), off);
      off += p.length - 4;
    }
    assert.equal(off, data.length);
    assert.deepEqual(got, data);
    assert.deepEqual(ch.sent[ch.sent.length - 1], { t: "end", id });
    ch.text({ t: "done", id, path: "/home/ana/ž.bin" });
    assert.equal(fc.transfers.get(id).state, "done");
    assert.equal(fc.transfers.get(id).path, "/home/ana/ž.bin");
  });

  test("an empty file is a put and an end", async () => {
    const ch = new ScriptedChannel();
    const fc = createFileClient(ch);
    const id = fc.upload(new File([], "prazno"), "");
    await until(() => ch.requests("end").length === 1, "the end");
    assert.deepEqual(ch.requests(), [{ t: "put", id, name: "prazno", size: 0, dir: "" }, { t: "end", id }]);
  });

  test("cancel, a refusal and the close stop the pieces", async () => {
    const ch = new ScriptedChannel();
    ch.autoDrain = false;
    const fc = createFileClient(ch);
    const data = new File([bytes(4 << 20, 4)], "big");
    const a = fc.upload(data, "/d");
    await until(() => ch.bufferedAmount > kHighWater, "the buffer filling");
    fc.cancel(a);
    const b = fc.upload(data, "/d");
    ch.text({ t: "err", id: b, e: "mapa /d ne postoji" });
    const c = fc.upload(data, "/d");
    await tick();
    ch.close();
    const sentBefore = ch.sent.length;
    ch.drain();
    await new Promise((r) => setTimeout(r, 20));
    assert.equal(ch.sent.length, sentBefore);
    assert.deepEqual(ch.requests("end"), []);
    assert.equal(fc.transfers.get(a).state, "cancelled");
    assert.equal(fc.transfers.get(b).state, "failed");
    assert.equal(fc.transfers.get(b).error, "mapa /d ne postoji");
    assert.equal(fc.transfers.get(c).state, "failed");
  });
});

describe("listings", () => {
  test("answers and errors without a transfer go to their handlers", () => {
    const ch = new ScriptedChannel();
    const seen = [];
    const fc = createFileClient(ch, { listing: (m) => seen.push(["ls", m.path]), error: (m) => seen.push(["err", m.e]) });
    fc.list("");
    fc.list("/root");
    assert.deepEqual(ch.requests(), [{ t: "ls", path: "" }, { t: "ls", path: "/root" }]);
    ch.text({ t: "ls", path: "", entries: [], places: [] });
    ch.text({ t: "err", path: "/root", e: "open /root: Permission denied" });
    ch.receive("not json");
    assert.deepEqual(seen, [["ls", ""], ["err", "open /root: Permission denied"]]);
  });
});
