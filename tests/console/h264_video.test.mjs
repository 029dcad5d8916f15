// The console's H.264 decoder and its drawing queue under node, with a
// stand-in VideoDecoder: access units joined from their fragments, the codec
// named from the sequence parameter set, units before the first key unit
// dropped with a key frame asked for, a key frame asked for after a decoder
// error and H.264 refused after repeated errors; and the drawing queue's
// order when decoding finishes out of order.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { createDrawQueue } from "../../web/console/draw_queue.mjs";
import {
  avcCodecString, createUnitJoiner, h264Supported, h264Video, kMaxFailures, kProbeConfig,
} from "../../web/console/h264_video.mjs";

const sps = [0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x28, 0x8c];
const pps = [0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80];
const idr = [0, 0, 1, 0x65, 0x88, 0x84];
const slice = [0, 0, 1, 0x41, 0x9a];
const fragment = (bytes, key, last) => ({ kind: "h264", key, last, data: new Uint8Array(bytes) });

describe("access units", () => {
  test("the codec comes from the first sequence parameter set", () => {
    const cases = [
      { unit: [...sps, ...pps, ...idr], want: "avc1.42C028" },
      { unit: [0, 0, 1, 0x67, 0x64, 0x00, 0x33], want: "avc1.640033" }, // three-byte start code, High 5.1
      { unit: [...idr], want: "" },
      { unit: [0, 0, 1, 0x67, 0x42], want: "" }, // cut short
      { unit: [0, 0, 1, 0x65, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f], want: "avc1.42E01F" },
    ];
    for (const c of cases) assert.equal(avcCodecString(new Uint8Array(c.unit)), c.want, JSON.stringify(c.unit));
  });

  test("fragments are joined up to the last one, key when any fragment says so", () => {
    const j = createUnitJoiner();
    assert.equal(j.push(fragment([1, 2], true, false)), null);
    assert.equal(j.push(fragment([3], true, false)), null);
    const u = j.push(fragment([4, 5], true, true));
    assert.deepEqual({ key: u.key, data: Array.from(u.data) }, { key: true, data: [1, 2, 3, 4, 5] });
    const single = fragment([9], false, true);
    const v = j.push(single);
    assert.equal(v.key, false);
    assert.equal(v.data, single.data); // no copy for a unit in one fragment
    j.push(fragment([7], true, false));
    j.reset();
    assert.deepEqual(Array.from(j.push(fragment([8], false, true)).data), [8]);
  });
});

// A stand-in VideoDecoder: records what it is given; a test makes it put
// out a picture or fail.
function fakeCodecs() {
  const made = [];
  class VideoDecoder {
    constructor({ output, error }) {
      this.output = output;
      this.error = error;
      this.state = "unconfigured";
      this.chunks = [];
      made.push(this);
    }
    configure(cfg) {
      this.config = cfg;
      this.state = "configured";
    }
    decode(chunk) {
      if (this.state !== "configured") throw new Error("not configured");
      this.chunks.push(chunk);
    }
    close() {
      this.state = "closed";
    }
    // The picture of the oldest chunk not yet put out.
    emit() {
      const c = this.chunks.shift();
      const frame = { timestamp: c.timestamp, closed: false, close() { this.closed = true; } };
      this.output(frame);
      return frame;
    }
    fail(why) {
      this.state = "closed";
      this.error(new Error(why));
    }
  }
  class EncodedVideoChunk {
    constructor({ type, timestamp, data }) {
      Object.assign(this, { type, timestamp, data });
    }
  }
  return { made, VideoDecoder, EncodedVideoChunk };
}

// A surface that draws on a recording context, through a drawing queue
// whose frames the test runs.
function fakeSurface() {
  const frames = [];
  const s = {
    drawn: [],
    fulls: 0,
    refused: [],
    ctx: { drawImage: (img, x, y) => s.drawn.push({ t: img.timestamp, x, y }) },
    requestFull: () => s.fulls++,
    refuseCodec: (c) => s.refused.push(c),
    countFrame: () => {},
    frame: async () => {
      await new Promise((r) => setImmediate(r));
      while (frames.length) frames.shift()();
    },
  };
  const q = createDrawQueue({ requestFrame: (fn) => frames.push(fn), setTimer: () => 0, clearTimer: () => {} });
  s.draw = q.add;
  return s;
}

test("H.264 is offered when the browser says it decodes Constrained Baseline", async () => {
  const asked = [];
  const answering = (answer) => ({ isConfigSupported: async (c) => (asked.push(c), answer()) });
  assert.equal(await h264Supported(answering(() => ({ supported: true }))), true);
  assert.deepEqual(asked, [kProbeConfig]);
  assert.equal(await h264Supported(answering(() => ({ supported: false }))), false);
  assert.equal(await h264Supported(answering(() => { throw new TypeError("neispravan kodek"); })), false);
  assert.equal(await h264Supported(undefined), false);
  assert.equal(await h264Supported({ isConfigSupported: () => new Promise(() => {}) }, 20), false);
});

describe("the decoder", () => {
  test("units before the first key unit are dropped and a key frame is asked for once", async () => {
    const codecs = fakeCodecs();
    const state = {};
    const v = h264Video({ state, ...codecs });
    const s = fakeSurface();
    v.handle(fragment(slice, false, true), s);
    v.handle(fragment(slice, false, true), s);
    assert.equal(codecs.made.length, 0);
    assert.equal(s.fulls, 1);

    v.handle(fragment([...sps, ...pps], true, false), s);
    v.handle(fragment(idr, true, true), s);
    assert.equal(codecs.made.length, 1);
    const d = codecs.made[0];
    assert.equal(d.config.codec, "avc1.42C028");
    assert.equal(d.config.optimizeForLatency, true);
    assert.deepEqual(d.chunks.map((c) => [c.type, c.data.length]), [["key", sps.length + pps.length + idr.length]]);
    v.handle(fragment(slice, false, true), s);
    assert.deepEqual(d.chunks.map((c) => c.type), ["key", "delta"]);

    const f1 = d.emit();
    await s.frame();
    assert.deepEqual(s.drawn.map((x) => [x.x, x.y]), [[0, 0]]);
    assert.ok(f1.closed);
    // Two pictures ready by the same frame: only the newer is drawn.
    v.handle(fragment(slice, false, true), s);
    const f2 = d.emit();
    const f3 = d.emit();
    await s.frame();
    assert.deepEqual(s.drawn.map((x) => x.t), [f1.timestamp, f3.timestamp]);
    assert.ok(f2.closed && f3.closed);
    assert.deepEqual(
      { units: state.h264.units, keys: state.h264.keys, decoded: state.h264.decoded, drawn: state.h264.drawn },
      { units: 5, keys: 1, decoded: 3, drawn: 2 },
    );
  });

  test("an error asks for a key frame; repeated errors refuse H.264; a picture in between starts the count anew", async () => {
    const codecs = fakeCodecs();
    const v = h264Video(codecs);
    const s = fakeSurface();
    const key = () => v.handle(fragment([...sps, ...idr], true, true), s);
    key();
    codecs.made[0].fail("kvar 1");
    assert.equal(s.fulls, 1);
    // Until the key frame comes, further units wait for it (no second request).
    v.handle(fragment(slice, false, true), s);
    assert.equal(s.fulls, 1);
    key();
    assert.equal(codecs.made.length, 2);
    codecs.made[1].emit(); // a picture: the errors so far no longer count
    for (let i = 0; i < kMaxFailures - 1; i++) {
      codecs.made.at(-1).fail("kvar");
      key();
    }
    assert.deepEqual(s.refused, []);
    codecs.made.at(-1).fail("kvar zadnji");
    assert.deepEqual(s.refused, ["h264"]);
    const n = codecs.made.length;
    key();
    assert.equal(codecs.made.length, n, "no decoder after H.264 was refused");
    // A new session offers it again.
    v.reset();
    key();
    assert.equal(codecs.made.length, n + 1);
  });
});

describe("the drawing queue", () => {
  test("draws in arrival order, all that is ready in one frame, skipping what failed", async () => {
    const frames = [];
    const painted = [];
    let flushes = 0;
    const q = createDrawQueue({
      onFlush: () => flushes++,
      requestFrame: (fn) => frames.push(fn),
      setTimer: () => 0,
      clearTimer: () => {},
    });
    const later = [];
    const deferred = () => new Promise((res, rej) => later.push({ res, rej }));
    q.add(deferred(), (v) => painted.push(v));
    q.add(deferred(), (v) => painted.push(v));
    q.add(deferred(), (v) => painted.push(v));
    q.add("now", (v) => painted.push(v));
    const run = async () => {
      await new Promise((r) => setImmediate(r));
      while (frames.length) frames.shift()();
    };
    later[2].res("c"); // decoded first, drawn after a and b
    await run();
    assert.deepEqual(painted, []);
    later[0].res("a");
    later[1].rej(new Error("kvar"));
    await run();
    assert.deepEqual(painted, ["a", "c", "now"]);
    assert.equal(flushes, 1);

    // clear() forgets what waits and releases what settles later.
    const dropped = [];
    q.add(deferred(), (v) => painted.push(v), (v) => dropped.push(v));
    q.clear();
    later[3].res("late");
    await run();
    assert.deepEqual(painted, ["a", "c", "now"]);
    assert.deepEqual(dropped, ["late"]);
  });

  test("a hidden page without animation frames is drawn by the timer", async () => {
    const timers = [];
    const painted = [];
    const q = createDrawQueue({ requestFrame: () => {}, setTimer: (fn) => timers.push(fn), clearTimer: () => {} });
    q.add("x", (v) => painted.push(v));
    await new Promise((r) => setImmediate(r));
    assert.equal(timers.length, 1);
    timers[0]();
    assert.deepEqual(painted, ["x"]);
  });
});
